// POSIX pseudo-terminals: posix_openpt on the controlling side, fork and exec on the terminal side.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/guardian.hpp"
#include "platform/paths.hpp"
#include "platform/process_exit.hpp"
#include "platform/pty.hpp"
#include "platform/system_text.hpp"

extern char** environ;

namespace corvel::platform {

namespace detail {

// Raised once by the session's owner when the child is gone; readers see it through a pipe that
// stays readable from then on.
struct OutputEnd {
  int pipe_read = -1;
  int pipe_write = -1;
  std::atomic<bool> raised{false};

  ~OutputEnd() {
    if (pipe_read >= 0) ::close(pipe_read);
    if (pipe_write >= 0) ::close(pipe_write);
  }
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Once the child is gone, output that is still queued arrives at once; a terminal that stays
// quiet this long has nothing more to say from the child.
constexpr std::chrono::milliseconds kFinishQuiet{200};
// Descendants that keep writing to the terminal after the child ended are cut off after this long.
constexpr std::chrono::milliseconds kFinishLimit{3000};

std::uint32_t code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 0;
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The environment of the child: the agent's own, with the command's variables set over it.
std::vector<std::string> child_environment(const PtyCommand& command) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    env.emplace_back(*entry);
  for (const auto& [name, value] : command.env) {
    std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& item) { return item.compare(0, prefix.size(), prefix) == 0; });
    env.push_back(prefix + value);
  }
  return env;
}

// The paths to try for the program: itself when it names a path, else each PATH entry in order.
std::vector<std::string> program_candidates(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  std::string path_list = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& item : env) {
    if (item.rfind("PATH=", 0) == 0) path_list = item.substr(5);
  }
  std::vector<std::string> candidates;
  std::size_t start = 0;
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string candidate = end > start ? path_list.substr(start, end - start) : ".";  // empty: the current directory
    candidate.append(1, '/').append(program);
    candidates.push_back(std::move(candidate));
    start = end + 1;
  }
  return candidates;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// What went wrong in the child before exec, sent to the parent over the close-on-exec pipe.
struct ChildFailure {
  int stage;
  int error_number;
};
enum ChildStage : int { kStageSession = 1, kStageTerminal, kStageStdio, kStageCwd, kStageExec, kStageParentDeath };

const char* stage_name(int stage) {
  switch (stage) {
    case kStageSession:
      return "setsid";
    case kStageTerminal:
      return "TIOCSCTTY";
    case kStageStdio:
      return "dup2";
    case kStageCwd:
      return "chdir";
    case kStageParentDeath:
      return "PR_SET_PDEATHSIG";
    default:
      return "exec";
  }
}

[[noreturn]] void report_and_exit(int report_fd, int stage) {
  ChildFailure failure{stage, errno};
  ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

// In the child: closes every descriptor above the standard three but the report pipe, so that the
// program holds none of the agent's files, sockets or other sessions' terminals (some may lack the
// close-on-exec flag). Async-signal-safe.
void close_inherited(int keep_fd) {
  auto close_from_to = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    // No close_range on this kernel: close one by one up to the descriptor limit.
    rlimit limit{};
    unsigned top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < top) {
      top = static_cast<unsigned>(limit.rlim_cur);
    }
    for (unsigned fd = first; fd <= last && fd < top; ++fd)
      ::close(static_cast<int>(fd));
  };
  auto keep = static_cast<unsigned>(keep_fd);
  close_from_to(3, keep - 1);
  close_from_to(keep + 1, ~0U);
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void run_child(pid_t agent, int slave_fd, int report_fd, const char* cwd,
                            const std::vector<char*>& candidates, char* const* argv, char* const* envp) {
  auto fail = [report_fd](int stage) { report_and_exit(report_fd, stage); };

  // The program dies with the agent even when the agent's own code cannot run at its end (SIGKILL,
  // a signal's default action, a crash). The signal follows the thread that forked, not the
  // process, hence the rule that spawn is called on a thread that outlives its program. Execve keeps
  // the setting (set-user-ID programs drop it). If the agent died before the setting took, our
  // parent is already someone else: end here.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(kStageParentDeath);
  if (::getppid() != agent) ::_exit(127);

  // A clean signal state: the agent's own dispositions and mask must not leak into the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): the forked child has one thread
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }

  if (::setsid() < 0) fail(kStageSession);
  // The guardian learns the new group from the program itself, before anything runs in it: an agent
  // that dies from here on leaves nothing of the group behind, whatever the program starts.
  guardian_watch(::getpid());
  if (::ioctl(slave_fd, TIOCSCTTY, 0) < 0) fail(kStageTerminal);
  for (int target = 0; target < 3; ++target) {
    if (::dup2(slave_fd, target) < 0) fail(kStageStdio);
  }
  if (slave_fd > 2) ::close(slave_fd);
  close_inherited(report_fd);
  if (cwd != nullptr && ::chdir(cwd) < 0) fail(kStageCwd);

  int exec_error = ENOENT;
  for (char* candidate : candidates) {
    if (candidate == nullptr) break;
    ::execve(candidate, argv, envp);
    // Like a shell's PATH search: a later entry may still work; a permission problem is the one
    // worth reporting when none does.
    if (errno == EACCES || exec_error != EACCES) exec_error = errno;
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) break;
  }
  errno = exec_error;
  report_and_exit(report_fd, kStageExec);
}

// For diagnostics: the program and its arguments as one line.
std::string command_line_of(const PtyCommand& command) {
  std::string line = command.program;
  for (const auto& arg : command.args) {
    line += ' ';
    line += arg;
  }
  return line;
}

}  // namespace

std::string_view pty_backend_name() {
  return "POSIX pty, posix_openpt + fork/exec";
}

std::optional<std::string> effective_cwd(const PtyCommand& command) {
  if (command.cwd && is_directory(*command.cwd)) return command.cwd;
  if (auto home = user_profile_dir(); home && is_directory(home->string())) return home->string();
  return std::nullopt;
}

// ---- open -----------------------------------------------------------------------------------------

Result<PtyPair> open_pty(TerminalSize size) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Error{"failed to open pseudo terminal: " + system_text(errno)};
  auto fail = [&](const char* what) -> Error {
    int error_number = errno;
    ::close(master);
    return Error{std::string(what) + ": " + system_text(error_number)};
  };
  if (::grantpt(master) != 0) return fail("grantpt");
  if (::unlockpt(master) != 0) return fail("unlockpt");
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) return fail("ptsname");

  // Non-blocking on the controlling side: readers wait in poll(), and a writer can give up on a
  // program that never reads its input.
  int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) < 0) return fail("fcntl");

  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master, TIOCSWINSZ, &ws) < 0) return fail("TIOCSWINSZ");

  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail("open terminal side");

  auto end = std::make_shared<detail::OutputEnd>();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int error_number = errno;
    ::close(slave);
    ::close(master);
    return Error{"pipe: " + system_text(error_number)};
  }
  end->pipe_read = pipe_fds[0];
  end->pipe_write = pipe_fds[1];
  return PtyPair{PtyMaster(master, std::move(end)), PtySlave(slave)};
}

// ---- master -----------------------------------------------------------------------------------------

Result<PtyReader> PtyMaster::clone_reader() {
  if (!fd_.valid()) return Error{"pseudo terminal is closed"};
  int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error{system_text(errno)};
  return PtyReader(fd, end_);
}

Result<PtyWriter> PtyMaster::take_writer() {
  if (!fd_.valid()) return Error{"pseudo terminal is closed"};
  if (writer_taken_) return Error{"cannot take writer more than once"};
  int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Error{system_text(errno)};
  writer_taken_ = true;
  return PtyWriter(fd);
}

Status PtyMaster::resize(TerminalSize size) {
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (!fd_.valid() || ::ioctl(fd_.get(), TIOCSWINSZ, &ws) < 0) {
    int error_number = !fd_.valid() ? EBADF : errno;
    return Error{"failed to resize pty to " + std::to_string(size.cols) + "x" + std::to_string(size.rows) + ": " +
                 system_text(error_number)};
  }
  return Ok{};
}

void PtyMaster::finish_output() {
  if (!end_ || end_->raised.exchange(true)) return;
  char byte = 1;
  ssize_t ignored = ::write(end_->pipe_write, &byte, 1);
  (void)ignored;
}

// ---- reader -----------------------------------------------------------------------------------------

PtyReader::PtyReader(int fd, std::shared_ptr<detail::OutputEnd> end) : fd_(fd), end_(std::move(end)) {}

Result<std::size_t> PtyReader::read(char* buffer, std::size_t size) {
  if (!fd_.valid()) return Error{system_text(EBADF)};
  // Once the child is gone, a descendant that keeps writing must not keep the output open for ever.
  if (!finish_deadline_ && end_ && end_->raised.load()) finish_deadline_ = Clock::now() + kFinishLimit;
  if (finish_deadline_ && Clock::now() >= *finish_deadline_) return std::size_t{0};
  for (;;) {
    ssize_t n = ::read(fd_.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    // EIO: every process has closed the terminal side; that is the end of the output.
    if (errno == EIO) return std::size_t{0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error{system_text(errno)};

    // Nothing queued: wait for output, or for the word that the child is gone.
    for (;;) {
      int timeout_ms = -1;
      if (finish_deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*finish_deadline_ - Clock::now());
        if (left.count() <= 0) return std::size_t{0};
        timeout_ms = static_cast<int>(std::min(left, kFinishQuiet).count());
      }
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {end_ ? end_->pipe_read : -1, POLLIN, 0}};
      nfds_t count = finish_deadline_ || !end_ ? 1 : 2;
      int ready = ::poll(fds, count, timeout_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return Error{system_text(errno)};
      }
      if (ready == 0) return std::size_t{0};  // quiet since the child went: the end
      if (count == 2 && fds[1].revents != 0) {
        finish_deadline_ = Clock::now() + kFinishLimit;
        if (fds[0].revents == 0) continue;
      }
      if (fds[0].revents & POLLNVAL) return Error{system_text(EBADF)};
      break;  // readable, hung up or failed: read tells which
    }
  }
}

// ---- writer -----------------------------------------------------------------------------------------

Status PtyWriter::write_all(std::string_view bytes, std::chrono::milliseconds patience) {
  if (!fd_.valid()) return Error{system_text(EBADF)};
  const auto deadline = Clock::now() + patience;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Error{system_text(errno)};
    // The terminal's input queue is full: wait for room, within the patience left.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error{"input not taken: " + system_text(EAGAIN)};
    pollfd fd{fd_.get(), POLLOUT, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return Error{system_text(errno)};
  }
  return Ok{};
}

// ---- slave and spawn ----------------------------------------------------------------------------------

Result<PtyChild> PtySlave::spawn(const PtyCommand& command) {
  struct SlaveRelease {
    UniqueFd& fd;
    ~SlaveRelease() { fd.reset(); }
  } release{fd_};

  std::optional<std::string> cwd = effective_cwd(command);
  auto describe = [&](const std::string& what) {
    return "exec `" + command_line_of(command) + "` in cwd `" + cwd.value_or(std::filesystem::current_path().string()) +
           "` failed: " + what;
  };
  if (!fd_.valid()) return Error{describe(system_text(EBADF))};

  // Everything the child needs is prepared here: after fork it may only make async-signal-safe calls.
  std::vector<std::string> env = child_environment(command);
  std::vector<std::string> candidates = program_candidates(command.program, env);
  std::vector<std::string> argv_texts;
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = pointers_to(argv_texts);
  std::vector<char*> envp = pointers_to(env);
  std::vector<char*> candidate_ptrs = pointers_to(candidates);

  // The child reports a failure before exec on this pipe; exec closes it, so an empty read means
  // the program runs.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Error{describe(system_text(errno))};

  // The program's place in the ending's registry is taken before it exists: a program that could
  // not be registered is never started.
  auto slot = reserve_process_group();
  if (!slot) {
    ::close(report[0]);
    ::close(report[1]);
    return Error{describe(slot.error())};
  }
  const pid_t agent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int error_number = errno;
    slot->release();
    ::close(report[0]);
    ::close(report[1]);
    return Error{describe(system_text(error_number))};
  }
  if (pid == 0) {
    ::close(report[0]);
    run_child(agent, fd_.get(), report[1], cwd ? cwd->c_str() : nullptr, candidate_ptrs, argv.data(), envp.data());
  }
  // The program leads its own process group (setsid); from here on it ends with the agent's process.
  slot->fill(pid);

  ::close(report[1]);
  ChildFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(report[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);

  if (got == sizeof failure) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    unregister_process_group(pid);
    std::string text = system_text(failure.error_number);
    if (failure.stage != kStageExec) text = std::string(stage_name(failure.stage)) + ": " + text;
    return Error{describe(text)};
  }
  return PtyChild(pid);
}

// ---- child ------------------------------------------------------------------------------------------

Result<std::optional<std::uint32_t>> PtyChild::try_wait() {
  if (code_) return std::optional<std::uint32_t>(*code_);
  if (pid_ <= 0 || lost_) return Error{system_text(ECHILD)};
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int error_number = errno;
    if (error_number == ECHILD) {
      lost_ = true;
      unregister_process_group(pid_);
    }
    return Error{system_text(error_number)};
  }
  if (got == 0) return std::optional<std::uint32_t>();
  code_ = code_of(status);
  // Collected: the id may now be reused by an unrelated process, so the agent's ending must not
  // signal it any more.
  unregister_process_group(pid_);
  return std::optional<std::uint32_t>(*code_);
}

std::optional<std::uint32_t> PtyChild::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::chrono::milliseconds step{1};
  for (;;) {
    auto polled = try_wait();
    if (!polled) return std::nullopt;
    if (*polled) return *polled;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(step);
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

Status PtyChild::signal_group(int signal_number) {
  if (pid_ <= 0 || reaped()) return Error{system_text(ESRCH)};
  // The child leads its own process group; a group that is already empty still has the child
  // itself, maybe as a zombie, which is harmless to signal.
  if (::kill(-static_cast<pid_t>(pid_), signal_number) == 0) return Ok{};
  if (::kill(static_cast<pid_t>(pid_), signal_number) == 0) return Ok{};
  return Error{system_text(errno)};
}

Status PtyChild::kill() {
  return signal_group(SIGKILL);
}

void PtyChild::end(std::chrono::milliseconds grace) {
  if (reaped() || pid_ <= 0) return;
  if (try_wait() && reaped()) return;
  (void)signal_group(SIGHUP);
  (void)signal_group(SIGCONT);
  if (wait_for(grace)) return;
  if (reaped()) return;
  (void)signal_group(SIGKILL);
  // SIGKILL cannot be ignored; the wait is short unless the kernel holds the process.
  wait_for(std::chrono::seconds(5));
}

}  // namespace corvel::platform

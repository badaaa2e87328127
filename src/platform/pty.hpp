#pragma once
// Pseudo-terminals: open one, start a program on its terminal side, read its output and type into
// it from the controlling side, resize it, watch and stop the program. One backend per platform
// (pty_posix.cpp here).
//
// Thread safety: each object is used by one thread at a time. A PtyReader may live on another
// thread than its PtyMaster; the two share only the "output is finishing" signal, which is safe to
// raise from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "util/moved_from.hpp"
#include "util/result.hpp"
#include "util/terminal_size.hpp"

namespace corvel::platform {

// What to run: the program (a path, or a name looked up along PATH), its arguments, the working
// directory and environment variables set by name over the inherited environment.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;  // used when it names an existing directory
  std::vector<std::pair<std::string, std::string>> env;

  explicit PtyCommand(std::string program_in) : program(std::move(program_in)) {}
  void arg(std::string value) { args.push_back(std::move(value)); }
  void set_cwd(std::string dir) { cwd = std::move(dir); }
  void set_env(std::string name, std::string value) { env.emplace_back(std::move(name), std::move(value)); }
};

// The directory a child of `command` starts in: its cwd when that is an existing directory, else
// the user's home folder when it exists, else nothing (the agent's own current directory).
std::optional<std::string> effective_cwd(const PtyCommand& command);

namespace detail {
struct OutputEnd;  // the shared "output is finishing" signal
}

struct PtyPair;
class PtyMaster;

// The controlling side's output stream.
class PtyReader {
 public:
  PtyReader(PtyReader&&) noexcept = default;
  PtyReader& operator=(PtyReader&&) noexcept = default;
  PtyReader(const PtyReader&) = delete;
  PtyReader& operator=(const PtyReader&) = delete;
  ~PtyReader() = default;

  // Waits for output and reads up to `size` bytes. 0 is the end of the output: the terminal side
  // was closed by every process, or PtyMaster::finish_output was called and the output has stayed
  // quiet for a moment since (or a time limit passed). An error carries the system's text.
  Result<std::size_t> read(char* buffer, std::size_t size);

 private:
  friend class PtyMaster;
  PtyReader(int fd, std::shared_ptr<detail::OutputEnd> end);
  UniqueFd fd_;
  std::shared_ptr<detail::OutputEnd> end_;
  std::optional<std::chrono::steady_clock::time_point> finish_deadline_;
};

// The controlling side's input sink.
class PtyWriter {
 public:
  PtyWriter(PtyWriter&&) noexcept = default;
  PtyWriter& operator=(PtyWriter&&) noexcept = default;
  PtyWriter(const PtyWriter&) = delete;
  PtyWriter& operator=(const PtyWriter&) = delete;
  ~PtyWriter() = default;

  // Writes every byte, waiting while the terminal's input queue is full, but no longer than
  // `patience` in all (a program that never reads its input must not hold its session up).
  Status write_all(std::string_view bytes, std::chrono::milliseconds patience = std::chrono::seconds(2));
  // Input goes out with each write; nothing is buffered here.
  Status flush() { return Ok{}; }

 private:
  friend class PtyMaster;
  explicit PtyWriter(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// A started program. Its code on exit: the exit status, or 128 + the signal that ended it.
class PtyChild {
 public:
  PtyChild(PtyChild&&) noexcept = default;
  PtyChild& operator=(PtyChild&&) noexcept = default;
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  // Lets go of the child without stopping it; call end() first to leave nothing behind.
  ~PtyChild() = default;

  long pid() const { return pid_; }
  bool reaped() const { return code_.has_value() || lost_; }

  // Without waiting: nothing while the child runs, its code once it has ended.
  Result<std::optional<std::uint32_t>> try_wait();
  // Waits at most `timeout` for the child's end; its code when it ended in time.
  std::optional<std::uint32_t> wait_for(std::chrono::milliseconds timeout);
  // SIGKILL to the child's process group (the child and whatever it started that stayed in it).
  Status kill();
  // Hangs up the child's process group (SIGHUP, as a closing terminal does), waits up to `grace`,
  // then kills what is left and collects the child. Does nothing once the child was collected.
  void end(std::chrono::milliseconds grace);

 private:
  friend class PtySlave;
  explicit PtyChild(long pid) : pid_(pid) {}
  Status signal_group(int signal_number);
  ResetOnMove<long, -1> pid_;  // -1 once moved from
  std::optional<std::uint32_t> code_;
  bool lost_ = false;  // collected by someone else: the pid must not be signalled any more
};

// The terminal side, used only to start the program on it.
class PtySlave {
 public:
  PtySlave(PtySlave&&) noexcept = default;
  PtySlave& operator=(PtySlave&&) noexcept = default;
  PtySlave(const PtySlave&) = delete;
  PtySlave& operator=(const PtySlave&) = delete;
  ~PtySlave() = default;

  // Starts the command as the leader of a new session with this terminal as its controlling
  // terminal and as its standard input, output and error. Whether or not it succeeds, this side is
  // released here afterwards: the agent keeps no copy of it, so the output ends once the child side
  // is closed. A program that cannot be run is an error with the system's text. The program is
  // registered to end with the process (process_exit.hpp) before it starts, and it is killed when
  // the calling thread ends: call it on a thread that collects the child before it ends (a session
  // thread does).
  Result<PtyChild> spawn(const PtyCommand& command);

 private:
  friend Result<PtyPair> open_pty(TerminalSize size);
  explicit PtySlave(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// The controlling side.
class PtyMaster {
 public:
  PtyMaster(PtyMaster&&) noexcept = default;
  PtyMaster& operator=(PtyMaster&&) noexcept = default;
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;
  // Closing the controlling side hangs up the terminal.
  ~PtyMaster() = default;

  Result<PtyReader> clone_reader();
  // The input sink; it can be taken once.
  Result<PtyWriter> take_writer();
  // New size; the program on the terminal gets SIGWINCH.
  Status resize(TerminalSize size);
  // The child is gone: readers deliver what is still queued and what follows within a short quiet
  // time, then report the end of the output, even while descendants keep the terminal open.
  void finish_output();

 private:
  friend Result<PtyPair> open_pty(TerminalSize size);
  PtyMaster(int fd, std::shared_ptr<detail::OutputEnd> end) : fd_(fd), end_(std::move(end)) {}
  UniqueFd fd_;
  bool writer_taken_ = false;
  std::shared_ptr<detail::OutputEnd> end_;
};

struct PtyPair {
  PtyMaster master;
  PtySlave slave;
};

// Opens a new pseudo-terminal of the given size.
Result<PtyPair> open_pty(TerminalSize size);

// A short name of this backend for diagnostics.
std::string_view pty_backend_name();

}  // namespace corvel::platform

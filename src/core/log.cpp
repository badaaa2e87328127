#include "core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/paths.hpp"

namespace corvel {
namespace {

// The "Corvel" folder below the per-user application data folder, made on demand; when there is no
// such folder or it cannot be made, "pellomar.log" beside the running executable. Nothing when even
// the executable's folder is unknown.
std::optional<std::filesystem::path> log_file_path() {
  if (auto data = platform::app_data_dir()) {
    std::filesystem::path dir = *data / "Corvel";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!ec && std::filesystem::is_directory(dir, ec)) return dir / "log.log";
  }
  auto beside = platform::executable_dir();
  if (!beside) return std::nullopt;
  return *beside / "pellomar.log";
}

// `head`, `text` and a line feed as one line on standard error.
void write_error_pieces(std::string_view head, std::string_view text) noexcept {
  try {
    std::string line;
    line.reserve(head.size() + text.size() + 1);
    line += head;
    line += text;
    line += '\n';
    // One call holds the stream's lock for the whole line (and standard error, unbuffered, passes it
    // on in one write), so no other thread's line lands inside it.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // No memory for the line: it is dropped, as on a stream that fails.
  }
}

}  // namespace

void write_error_line(std::string_view line) noexcept {
  write_error_pieces({}, line);
}

void write_trace_line(std::string_view text) noexcept {
  write_error_pieces(kTraceTag, text);
}

void write_log(std::string_view message) {
  auto path = log_file_path();
  if (!path) return;
  int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;

  // A clock before 1970 writes 0 rather than a negative stamp.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (ms < 0) ms = 0;

  std::string line;
  line.reserve(message.size() + 24);
  line += '[';
  line += std::to_string(ms);
  line += "] ";
  line += message;
  line += '\n';

  // O_APPEND makes each write land at the end as one piece; a short write (disk full) is retried
  // for the rest, which may then interleave, but never overwrites another line.
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace corvel

// POSIX files in shared folders: O_NOFOLLOW, ownership checks on the open descriptor, mkdtemp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/system_text.hpp"

namespace corvel::platform {
namespace {

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{system_text(errno)};
    if (n == 0) return Error{system_text(EIO)};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok{};
}

}  // namespace

Result<OutputFile> OutputFile::replace(const std::filesystem::path& path) {
  // Not truncated on open: whether the file may be emptied is decided on the open descriptor,
  // which nobody can swap any more.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error{system_text(errno)};
  OutputFile file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error{system_text(errno)};
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) return Error{system_text(EPERM)};
  // An old file of ours keeps its permissions on open; nobody else gets to read the new content.
  if (::fchmod(fd, 0600) != 0 || ::ftruncate(fd, 0) != 0) return Error{system_text(errno)};
  return file;
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) return Error{system_text(EBADF)};
  return write_all(fd_, bytes);
}

Status OutputFile::close() {
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return Error{system_text(EBADF)};
  // On Linux the descriptor is gone even when close reports an error; it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return Error{system_text(errno)};
  return Ok{};
}

Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder with mode 0700 under an unguessable name, failing rather than reusing one.
  if (::mkdtemp(buffer.data()) == nullptr) return Error{system_text(errno)};
  return std::filesystem::path(buffer.data());
}

std::optional<CopyFailure> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto reading = [](std::string text) { return CopyFailure{CopyFailure::Side::reading, std::move(text)}; };
  auto writing = [](std::string text) { return CopyFailure{CopyFailure::Side::writing, std::move(text)}; };
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return reading(system_text(errno));
  struct stat info {};
  if (::fstat(in, &info) != 0) {
    int error_number = errno;
    ::close(in);
    return reading(system_text(error_number));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(in);
    return reading("not a regular file");
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int error_number = errno;
    ::close(in);
    return writing(system_text(error_number));
  }
  std::optional<CopyFailure> failure;
  std::vector<char> buffer(1 << 16);
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = reading(system_text(errno));
      break;
    }
    if (n == 0) break;
    if (auto written = write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
      failure = writing(written.error());
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && !failure && errno != EINTR) failure = writing(system_text(errno));
  return failure;
}

Status make_owner_only_executable(const std::filesystem::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) return Error{system_text(errno)};
  return Ok{};
}

}  // namespace corvel::platform

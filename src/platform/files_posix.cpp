// POSIX private folders in shared ones: mkdtemp, the folder held open, files made and opened inside
// it with openat, O_EXCL and O_NOFOLLOW, ownership checked on the open descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/paths.hpp"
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

Status OutputFile::write(std::string_view bytes) {
  if (!fd_.valid()) return Error{system_text(EBADF)};
  return write_all(fd_.get(), bytes);
}

Status OutputFile::close() {
  int fd = fd_.release();
  if (fd < 0) return Error{system_text(EBADF)};
  // On Linux the descriptor is gone even when close reports an error; it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return Error{system_text(errno)};
  return Ok{};
}

Result<PrivateDir> PrivateDir::make(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder with mode 0700 under an unguessable name, failing rather than reusing one.
  if (::mkdtemp(buffer.data()) == nullptr) return Error{system_text(errno)};
  std::filesystem::path made(buffer.data());
  int fd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error_number = errno;
    ::rmdir(made.c_str());
    return Error{system_text(error_number)};
  }
  return PrivateDir(fd, std::move(made));
}

Result<PrivateDir> PrivateDir::open(const std::filesystem::path& path, Privacy privacy) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int error_number = errno;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return Error{"is a symbolic link"};
    return Error{"cannot be opened: " + system_text(error_number)};
  }
  PrivateDir dir(fd, path);
  // Decided on the open descriptor: whatever the name points at later, this is the folder used.
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Error{"cannot be opened: " + system_text(errno)};
  if (info.st_uid != ::geteuid()) return Error{"belongs to another user"};
  const mode_t closed = privacy == Privacy::OwnerOnly ? (S_IRWXG | S_IRWXO) : (S_IWGRP | S_IWOTH);
  if ((info.st_mode & closed) != 0) return Error{"is open to other users"};
  return dir;
}

Result<PrivateDir> PrivateDir::open_or_make(const std::filesystem::path& path) {
  // An existing name, whatever it is, is left as it is and judged by open().
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Error{"cannot be made: " + system_text(errno)};
  return open(path);
}

namespace {

// A name of one component, as the *at calls take it inside a folder.
bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Why a file inside a folder cannot be opened without following a link.
std::string open_failure_text(int error_number) {
  return error_number == ELOOP ? "the file is a symbolic link" : system_text(error_number);
}

}  // namespace

Result<OutputFile> PrivateDir::create_file(std::string_view name) const {
  if (!is_single_name(name)) return Error{system_text(EINVAL)};
  const std::string name_text(name);
  int fd = ::openat(fd_.get(), name_text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error{system_text(errno)};
  return OutputFile(fd);
}

std::optional<CopyFailure> PrivateDir::copy_file_from(const PrivateDir& from, std::string_view name) const {
  auto reading = [](std::string text) { return CopyFailure{CopyFailure::Side::reading, std::move(text)}; };
  auto writing = [](std::string text) { return CopyFailure{CopyFailure::Side::writing, std::move(text)}; };
  if (!is_single_name(name)) return reading(system_text(EINVAL));
  const std::string name_text(name);
  int in = ::openat(from.fd_.get(), name_text.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return reading(open_failure_text(errno));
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
  int out = ::openat(fd_.get(), name_text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

Status PrivateDir::replace_file(std::string_view name, std::string_view bytes) const {
  if (!is_single_name(name)) return Error{system_text(EINVAL)};
  // The temporary name is new (O_EXCL); a leftover of an earlier run that died midway is removed
  // first: the folder is ours alone, so nobody else left it.
  const std::string final_name(name);
  const std::string temporary = "." + final_name + ".new";
  (void)::unlinkat(fd_.get(), temporary.c_str(), 0);
  auto file = create_file(temporary);
  if (!file) return Error{file.error()};
  auto written = file->write(bytes);
  auto closed = file->close();
  if (written && !closed) written = closed;
  if (written && ::renameat(fd_.get(), temporary.c_str(), fd_.get(), final_name.c_str()) != 0) {
    written = Error{system_text(errno)};
  }
  if (!written) (void)::unlinkat(fd_.get(), temporary.c_str(), 0);
  return written;
}

Result<UniqueFd> PrivateDir::open_own_file(std::string_view name) const {
  if (!is_single_name(name)) return Error{system_text(EINVAL)};
  const std::string name_text(name);
  UniqueFd fd(::openat(fd_.get(), name_text.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return Error{open_failure_text(errno)};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Error{system_text(errno)};
  if (!S_ISREG(info.st_mode)) return Error{"not a regular file"};
  if (info.st_uid != ::geteuid()) return Error{"the file belongs to another user"};
  return Result<UniqueFd>(std::move(fd));
}

Status PrivateDir::make_owner_only_executable(std::string_view name) const {
  if (!is_single_name(name)) return Error{system_text(EINVAL)};
  const std::string name_text(name);
  if (::fchmodat(fd_.get(), name_text.c_str(), 0700, 0) != 0) return Error{system_text(errno)};
  return Ok{};
}

void PrivateDir::remove() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result<PrivateDir> private_runtime_dir(std::string_view name) {
  const std::string folder_name(name);
  if (auto runtime = env_text("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    // The runtime folder itself must be this user's and closed: its subfolder is then ours too.
    if (PrivateDir::open(*runtime)) {
      if (auto dir = PrivateDir::open_or_make(std::filesystem::path(*runtime) / folder_name)) return dir;
    }
  }
  const std::string own = folder_name + "-" + std::to_string(::geteuid());
  if (auto dir = PrivateDir::open_or_make(temp_dir() / own)) return dir;
  return PrivateDir::make(temp_dir(), own + "-");
}

}  // namespace corvel::platform

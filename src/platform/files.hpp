#pragma once
// Files written in a folder that other users share (the temporary folder), made so that nobody
// else can redirect, swap or change them. One backend per platform (files_posix.cpp here).
// Errors carry the operating system's own text.
//
// Thread safety: an OutputFile is used by one thread at a time; the functions keep no state.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace corvel::platform {

// A file open for writing; closed when it goes.
class OutputFile {
 public:
  // Opens `path` for writing from its start: creates it readable and writable by its owner only, or
  // empties this user's own regular file of that name. A symbolic link, a file of another user or a
  // file with a second name (hard link) there is refused, so that a name planted in a shared folder
  // cannot send the bytes anywhere else.
  static Result<OutputFile> replace(const std::filesystem::path& path);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `bytes` after what was written before.
  Status write(std::string_view bytes);
  // Closes the file, reporting a failure the system only notices now.
  Status close();

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Makes a new folder inside `parent`, named `prefix` and six random characters, that only this user
// can enter, list or change. Answers its full path.
Result<std::filesystem::path> make_private_dir(const std::filesystem::path& parent, std::string_view prefix);

// Why a copy failed: reading its source or writing its target, and the system's text.
struct CopyFailure {
  enum class Side { reading, writing } side;
  std::string text;
};

// Copies the regular file at `from` to `to`, which must not exist yet, readable and writable by its
// owner only. Nothing when the copy is complete.
std::optional<CopyFailure> copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Lets the file's owner read, write and run it, and nobody else do anything with it.
Status make_owner_only_executable(const std::filesystem::path& path);

}  // namespace corvel::platform

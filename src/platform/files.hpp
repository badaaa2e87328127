#pragma once
// Files kept below a folder that other users share (the temporary folder): each in a new folder of
// its own that only this user can change, so that nobody else can plant, redirect, swap or change
// them. One backend per platform (files_posix.cpp here). Errors carry the operating system's own
// text, or say what is wrong.
//
// Thread safety: an OutputFile or a PrivateDir is used by one thread at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/unique_fd.hpp"
#include "util/result.hpp"

namespace corvel::platform {

// A file open for writing; closed when it goes. Made by PrivateDir::create_file.
class OutputFile {
 public:
  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&&) noexcept = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() = default;

  // Writes all of `bytes` after what was written before.
  Status write(std::string_view bytes);
  // Closes the file, reporting a failure the system only notices now.
  Status close();

 private:
  friend class PrivateDir;
  explicit OutputFile(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// Why a copy failed: reading its source or writing its target, and the system's text.
struct CopyFailure {
  enum class Side { reading, writing } side;
  std::string text;
};

// How closed a folder must be to be used: nobody else may enter it (a runtime or temporary folder),
// or nobody else may change it while others may look in (the agent's data folder in the home).
enum class Privacy { OwnerOnly, OthersMayRead };

// A folder that only this user can change (and, as made here, enter or list), held open: the files
// inside are made and opened through it by name, never through a path that someone could redirect
// on the way. Names inside are single names (no "/").
class PrivateDir {
 public:
  // Makes a new folder inside `parent`, named `prefix` and six random characters, with mode 0700;
  // an existing name (folder, file or link) is never reused.
  static Result<PrivateDir> make(const std::filesystem::path& parent, std::string_view prefix);
  // Opens the existing folder at `path`. Refused unless it is a folder (not a symbolic link) of this
  // user that nobody else may enter or change (with OthersMayRead: change); the error completes "the
  // folder ...": "is a symbolic link", "belongs to another user", "is open to other users", "cannot be
  // opened: <system text>".
  static Result<PrivateDir> open(const std::filesystem::path& path, Privacy privacy = Privacy::OwnerOnly);
  // Opens the folder at `path` as open() does, making it first (mode 0700) when nothing has that name.
  static Result<PrivateDir> open_or_make(const std::filesystem::path& path);

  PrivateDir(PrivateDir&&) noexcept = default;
  PrivateDir& operator=(PrivateDir&&) noexcept = default;
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  ~PrivateDir() = default;

  // The folder's full path as it was made or opened.
  const std::filesystem::path& path() const { return path_; }

  // Creates the new file `name` inside, readable and writable by its owner only. A name that exists
  // already, whatever it is, is refused.
  Result<OutputFile> create_file(std::string_view name) const;
  // Copies the regular file `name` of `from` (a symbolic link there is refused) to the new file
  // `name` here, readable and writable by its owner only. Nothing when the copy is complete.
  std::optional<CopyFailure> copy_file_from(const PrivateDir& from, std::string_view name) const;
  // Writes `bytes` to a new file of the owner's alone under a temporary name, then renames it to
  // `name`, replacing a file of that name whole: what was at `name` (a link included) is replaced,
  // never followed or written through.
  Status replace_file(std::string_view name, std::string_view bytes) const;
  // Opens the file `name` for reading and writing, making it (readable and writable by its owner
  // only) when it does not exist. A symbolic link or anything but a regular file of this user is
  // refused. The descriptor is close-on-exec.
  Result<UniqueFd> open_own_file(std::string_view name) const;
  // Lets the owner of the file `name` read, write and run it, and nobody else do anything with it.
  Status make_owner_only_executable(std::string_view name) const;
  // Removes the folder with everything in it, as far as it can.
  void remove();

 private:
  PrivateDir(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

// A folder of this user's own for the files of one run (the tray's icon): "<XDG_RUNTIME_DIR>/<name>"
// when XDG_RUNTIME_DIR is this user's and closed to others; else "<temporary folder>/<name>-<uid>"
// when that is, or can be made, this user's and closed to others; else a new folder
// "<temporary folder>/<name>-<uid>-XXXXXX", since something someone else planted holds the name.
Result<PrivateDir> private_runtime_dir(std::string_view name);

}  // namespace corvel::platform

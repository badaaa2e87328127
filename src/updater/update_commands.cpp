#include "updater/update_commands.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "core/log.hpp"
#include "platform/code_signature.hpp"
#include "platform/detached_process.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "updater/http_get.hpp"
#include "updater/update_check.hpp"
#include "util/utf8.hpp"

namespace corvel {
namespace {

constexpr const char* kScriptName = "Corvel_updater.sh";
constexpr const char* kDownloadFolderPrefix = "Corvel_update.";
constexpr const char* kInstallerFolderPrefix = "Corvel_installer.";
constexpr const char* kSignatureFailed = "installer signature verification failed: ";
constexpr const char* kRefused = "installer refused: ";
constexpr std::chrono::seconds kDownloadStallLimit{60};

long long ms_since_1970() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : ms;
}

// The full path of `folder`; the folder as given when even the current directory is unknown.
std::filesystem::path full_path_of(const std::filesystem::path& folder) {
  std::error_code ec;
  auto full = std::filesystem::absolute(folder, ec);
  return ec ? folder : full;
}

std::string text_of(const std::filesystem::path& path) {
  return decode_utf8_lossy(path.string());
}

// The files that downloads of this process completed, each in a folder of its own. The page names
// the installer to hand over by path; only one of these may be that installer.
class Downloads {
 public:
  void add(const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    files_.insert(file);
  }
  bool contains(const std::filesystem::path& file) const {
    std::lock_guard lock(mutex_);
    return files_.contains(file);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> files_;
};

Downloads& downloads() {
  static Downloads completed;
  return completed;
}

// One hand-over at a time, and none after one has started an installer: the process is ending
// then, and a second installer would race the first.
std::mutex handover_mutex;
bool handed_over = false;  // guarded by handover_mutex

}  // namespace

Json check_for_update_answer(const std::string& current_version) {
  auto info = check_update(current_version);
  if (!info) return Json{{"hasUpdate", false}};
  return Json{{"hasUpdate", info->has_update},
              {"latestVersion", info->version},
              {"downloadUrl", info->download_url ? Json(*info->download_url) : Json(nullptr)}};
}

Result<std::string> download_update(const std::string& url) {
  return download_update_into(url, platform::temp_dir());
}

Result<std::string> download_update_into(const std::string& url, const std::filesystem::path& folder) {
  const std::string name = "Corvel_Update_" + std::to_string(ms_since_1970()) + ".exe";
  // The download gets a new folder of its own: in a folder that other users share, they could
  // otherwise take or plant its predictable name first.
  auto dir = platform::PrivateDir::make(full_path_of(folder), kDownloadFolderPrefix);
  if (!dir) {
    const auto planned = full_path_of(folder) / (std::string(kDownloadFolderPrefix) + "XXXXXX") / name;
    write_log("[updater] downloading " + url + " -> " + text_of(planned));
    return Error{"write failed: " + dir.error()};
  }
  const std::filesystem::path file_path = dir->path() / name;
  const std::string shown = text_of(file_path);
  write_log("[updater] downloading " + url + " -> " + shown);

  auto file = dir->create_file(name);
  if (!file) return Error{"write failed: " + file.error()};
  std::optional<std::string> write_error;
  std::uint64_t written = 0;
  auto to_file = [&](std::string_view piece) {
    if (auto put = file->write(piece); !put) {
      write_error = put.error();
      return false;
    }
    written += piece.size();
    return true;
  };

  // No bound on the size or the whole duration of a download, but a server that stops sending
  // altogether ends it rather than keeping the page's download waiting for ever.
  Status fetched = updater_detail::http_get(url, {.stall_timeout = kDownloadStallLimit}, to_file);
  // A failed write leaves the file as far as it got; the caller sees the system's reason.
  if (write_error) return Error{"write failed: " + *write_error};
  if (!fetched) {
    // An address that cannot be reached or an answer that broke off is no installer: the folder
    // goes, with whatever beginning of one it holds.
    dir->remove();
    return Error{"download failed: " + fetched.error()};
  }
  if (auto closed = file->close(); !closed) return Error{"write failed: " + closed.error()};

  downloads().add(file_path);
  write_log("[updater] downloaded " + std::to_string(written) + " bytes to " + shown);
  return shown;
}

std::string quote_for_shell(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string installer_script(const std::filesystem::path& installer) {
  // The installer runs in the background so that the script can go on to delete itself; "$0" is the
  // script's own path as /bin/sh was given it.
  return "#!/bin/sh\n"
         "sleep 2\n" +
         quote_for_shell(installer.string()) +
         " &\n"
         "rm -f -- \"$0\"\n";
}

Status hand_over_to_installer(const std::string& path) {
  write_log("[updater] launching installer: " + path);
  std::lock_guard lock(handover_mutex);
  if (handed_over) return Error{"launch: the agent is already handing over to an installer"};

  // The path comes from the page. Only a download of this process, in its own folder that nobody
  // else can change, is taken; the file that starts is a copy checked in a second such folder.
  const std::filesystem::path source(path);
  const std::string name = source.filename().string();
  if (!downloads().contains(source)) return Error{kRefused + std::string("not a file that this agent downloaded")};
  auto from = platform::PrivateDir::open(source.parent_path());
  if (!from) return Error{kRefused + ("its folder " + from.error())};

  auto folder = platform::PrivateDir::make(full_path_of(platform::temp_dir()), kInstallerFolderPrefix);
  if (!folder) return Error{"write bat: " + folder.error()};
  auto fail = [&folder](std::string message) -> Status {
    folder->remove();
    return Error{std::move(message)};
  };

  if (auto failed = folder->copy_file_from(*from, name)) {
    // An installer that cannot be read cannot be verified; a copy that cannot be written is the
    // temporary folder failing, as for the script.
    if (failed->side == platform::CopyFailure::Side::reading)
      return fail(kSignatureFailed + ("cannot read the installer: " + failed->text));
    return fail("write bat: " + failed->text);
  }
  const std::filesystem::path installer = folder->path() / name;
  if (auto verified = platform::verify_code_signature(installer); !verified)
    return fail(kSignatureFailed + verified.error());
  if (auto made = folder->make_owner_only_executable(name); !made) return fail("write bat: " + made.error());

  auto script = folder->create_file(kScriptName);
  if (!script) return fail("write bat: " + script.error());
  if (auto put = script->write(installer_script(installer)); !put) return fail("write bat: " + put.error());
  if (auto closed = script->close(); !closed) return fail("write bat: " + closed.error());

  const std::filesystem::path script_path = folder->path() / kScriptName;
  if (auto started = platform::start_detached_process("/bin/sh", {script_path.string()}); !started)
    return fail("launch: " + started.error());
  handed_over = true;
  return Ok{};
}

}  // namespace corvel

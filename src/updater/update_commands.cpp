#include "updater/update_commands.hpp"

#include "updater/update_check.hpp"

namespace corvel {

Json check_for_update_answer(const std::string& current_version) {
  auto info = check_update(current_version);
  if (!info) return Json{{"hasUpdate", false}};
  return Json{{"hasUpdate", info->has_update},
              {"latestVersion", info->version},
              {"downloadUrl", info->download_url ? Json(*info->download_url) : Json(nullptr)}};
}

Result<std::string> download_update(const std::string&) {
  return Error{"download failed: not available yet"};
}

Status hand_over_to_installer(const std::string&) {
  return Error{"launch: not available yet"};
}

}  // namespace corvel

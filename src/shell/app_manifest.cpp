#include "shell/app_manifest.hpp"

#include "shell/capabilities.hpp"
#include "util/build_info.hpp"

namespace corvel::shell {

std::string content_security_policy(std::string_view service_host) {
  std::string host(service_host);
  return "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
         "connect-src 'self' https://" +
         host + " wss://" + host + "; img-src 'self' data:; font-src 'self'";
}

webview::AppContext create_generated_context(webview::EmbeddedAssetTable assets) {
  return webview::AppContext{
      .product_name = std::string(kProductName),
      .version = build_info::kVersion,
      .identifier = std::string(kIdentifier),
      .scheme = std::string(kScheme),
      .ipc_global = std::string(kIpcGlobal),
      .asset_error_domain = std::string(kAssetErrorDomain),
      .nonce_placeholders = {.script = std::string(kScriptNoncePlaceholder),
                             .style = std::string(kStyleNoncePlaceholder)},
      .content_security_policy = content_security_policy(build_info::kServiceHost),
      .grants = main_window_grants(),
      .test_pick_file_variable = std::string(kTestPickFileVariable),
      .default_window_icon = webview::RgbaIcon{16, 16, kDefaultWindowIcon},
      .assets = webview::AssetProvider(assets),
  };
}

}  // namespace corvel::shell

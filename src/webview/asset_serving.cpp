#include "webview/asset_serving.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/utf8.hpp"

namespace corvel::webview {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return decode_utf8_lossy(out);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

std::vector<Directive> split_policy(std::string_view policy) {
  std::vector<Directive> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    std::string_view part = policy.substr(0, semi);
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    Directive d;
    while (!part.empty()) {
      auto start = part.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      part.remove_prefix(start);
      auto end = part.find_first_of(" \t");
      std::string token(part.substr(0, end));
      part = end == std::string_view::npos ? std::string_view{} : part.substr(end);
      if (d.name.empty()) {
        d.name = std::move(token);
      } else {
        d.sources.push_back(std::move(token));
      }
    }
    if (!d.name.empty()) out.push_back(std::move(d));
  }
  return out;
}

void add_sources(std::vector<Directive>& directives, const std::string& name, const std::vector<std::string>& nonces,
                 const std::vector<std::string>& digests) {
  if (nonces.empty() && digests.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(), [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back({name, {}});
    it = std::prev(directives.end());
  }
  if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
    it->sources.push_back("'self'");
  }
  for (const auto& n : nonces)
    it->sources.push_back("'nonce-" + n + "'");
  for (const auto& d : digests)
    it->sources.push_back(d);
}

}  // namespace

std::string request_path_to_key(std::string_view request_path) {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  std::string_view rest = path;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) rest = "index.html";
  std::string key;
  while (true) {
    auto sep = rest.find_first_of("/\\");
    std::string_view component = rest.substr(0, sep);
    if (!component.empty() && component != ".") {
      key += '/';
      key += component;
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  return key.empty() ? "/" : key;
}

NonceSubstitution substitute_nonces(std::string_view text, std::string_view placeholder, const RandomSource& random) {
  NonceSubstitution out;
  out.text.reserve(text.size());
  while (true) {
    auto at = text.find(placeholder);
    if (at == std::string_view::npos || placeholder.empty()) break;
    out.text.append(text.substr(0, at));
    std::string nonce = std::to_string(random());
    out.text += nonce;
    out.nonces.push_back(std::move(nonce));
    text.remove_prefix(at + placeholder.size());
  }
  out.text.append(text);
  return out;
}

std::string build_csp(std::string_view policy, const std::vector<std::string>& script_nonces,
                      const std::vector<std::string>& style_nonces, const std::vector<std::string>& script_digests) {
  auto directives = split_policy(policy);
  add_sources(directives, "script-src", script_nonces, script_digests);
  add_sources(directives, "style-src", style_nonces, {});
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(path, ext)) return std::string(type);
  }
  return "application/octet-stream";
}

Result<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view request_path, std::string_view policy,
                                const NoncePlaceholders& placeholders, const RandomSource& random) {
  std::string key = request_path_to_key(request_path);
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = assets.get(candidate);
    if (!bytes) continue;
    ServedAsset served{candidate, content_type_for(candidate), {}, std::nullopt};
    if (ends_with(candidate, ".html")) {
      auto scripts = substitute_nonces(decode_utf8_lossy(*bytes), placeholders.script, random);
      auto styles = substitute_nonces(scripts.text, placeholders.style, random);
      served.body = std::move(styles.text);
      served.csp = build_csp(policy, scripts.nonces, styles.nonces, assets.csp_hashes(candidate));
    } else {
      served.body = std::move(*bytes);
    }
    return served;
  }
  return Error{"asset not found: " + std::string(request_path)};
}

}  // namespace corvel::webview

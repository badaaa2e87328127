// Address checks of the link: the browser-style scheme check at start, and the dial target read
// from the address text on every attempt.

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/ws_link.hpp"
#include "util/text.hpp"

namespace corvel {
namespace {

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "ws" || scheme == "wss" || scheme == "http" || scheme == "https" || scheme == "ftp";
}

Error invalid(std::string_view reason) {
  return Error{"Invalid URL: " + std::string(reason)};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool forbidden_domain_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x1f || u == 0x7f) return true;
  return std::string_view(" #%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

bool forbidden_opaque_host_char(char c) {
  return c == '\0' || std::string_view("\t\n\r #/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

// One IPv4 part: decimal, 0x hexadecimal or 0-led octal. Answers false when it is no number.
bool parse_ipv4_number(std::string_view part, std::uint64_t& value) {
  if (part.empty()) return false;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    base = 8;
  }
  value = 0;
  for (char c : part) {
    int digit = 0;
    if (base == 16 && is_hex(c)) {
      digit = is_digit(c) ? c - '0' : lower(c) - 'a' + 10;
    } else if (base != 16 && is_digit(c) && c - '0' < base) {
      digit = c - '0';
    } else {
      return false;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate; too large anyway
  }
  return true;
}

// A host whose last label is a number must be a valid IPv4 address.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  if (std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  }
  return false;
}

bool valid_ipv4(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  while (true) {
    auto dot = host.find('.', start);
    std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t value = 0;
    if (!parse_ipv4_number(part, value)) return false;
    numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.size() > 4) return false;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return false;
  }
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

bool valid_ipv6(std::string_view inside) {
  unsigned char buffer[16];
  return inet_pton(AF_INET6, std::string(inside).c_str(), buffer) == 1;
}

// Checks the authority part (after "scheme:" and its slashes) of a URL with a host.
Status check_authority(std::string_view authority, bool special) {
  auto at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_port.empty()) return invalid("missing host after credentials");
  std::string_view host = host_port;
  std::string_view port;
  if (!host_port.empty() && host_port.front() == '[') {
    auto close = host_port.find(']');
    if (close == std::string_view::npos) return invalid("invalid IPv6 address");
    host = host_port.substr(0, close + 1);
    std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return invalid("invalid IPv6 address");
      port = rest.substr(1);
    }
    if (!valid_ipv6(host.substr(1, host.size() - 2))) return invalid("invalid IPv6 address");
  } else {
    auto colon = host_port.find(':');
    if (colon != std::string_view::npos) {
      host = host_port.substr(0, colon);
      port = host_port.substr(colon + 1);
    }
    if (host.empty()) {
      if (special) return invalid("empty host");
    } else if (special) {
      std::string decoded = percent_decode(host);
      if (std::any_of(decoded.begin(), decoded.end(), forbidden_domain_char)) {
        return invalid("invalid domain character");
      }
      std::transform(decoded.begin(), decoded.end(), decoded.begin(), lower);
      if (ends_in_number(decoded) && !valid_ipv4(decoded)) return invalid("invalid IPv4 address");
    } else if (std::any_of(host.begin(), host.end(), forbidden_opaque_host_char)) {
      return invalid("invalid domain character");
    }
  }
  if (!std::all_of(port.begin(), port.end(), is_digit)) return invalid("invalid port number");
  if (!port.empty()) {
    auto first = port.find_first_not_of('0');
    std::string_view significant = first == std::string_view::npos ? std::string_view("0") : port.substr(first);
    if (significant.size() > 5 || std::stoul(std::string(significant)) > 65535) return invalid("invalid port number");
  }
  return Ok{};
}

}  // namespace

Result<std::string> parse_url_scheme(std::string_view url) {
  std::string input = clean_web_address(url);
  if (input.empty() || !is_alpha(input.front())) return invalid("relative URL without a base");
  std::size_t i = 0;
  std::string scheme;
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.')) {
    scheme.push_back(lower(input[i]));
    ++i;
  }
  if (i == input.size() || input[i] != ':') return invalid("relative URL without a base");
  std::string_view rest = std::string_view(input).substr(i + 1);

  bool special = is_special_scheme(scheme);
  if (special) {
    // Special schemes take any run of slashes or backslashes before the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
  } else {
    return scheme;  // an opaque path: nothing more to check
  }
  auto end = rest.find_first_of(special ? "/\\?#" : "/?#");
  auto checked = check_authority(rest.substr(0, end), special);
  if (!checked) return Error{checked.error()};
  return scheme;
}

Result<DialTarget> parse_dial_target(std::string_view url) {
  auto sep = url.find("://");
  std::string_view scheme = sep == std::string_view::npos ? std::string_view() : url.substr(0, sep);
  if (scheme != "ws" && scheme != "wss") return Error{"URL error: URL scheme not supported"};
  DialTarget target;
  target.secure = scheme == "wss";
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  auto hash = tail.find('#');
  if (hash != std::string_view::npos) tail = tail.substr(0, hash);
  target.target = tail.empty() ? "/" : (tail.front() == '?' ? "/" + std::string(tail) : std::string(tail));

  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  std::string_view host_for_header = authority;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Error{"URL error: invalid IPv6 address"};
    host = authority.substr(1, close - 1);
    host_for_header = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    host_for_header = host;
  }
  if (host.empty()) return Error{"URL error: No host name in the URL"};
  target.host = percent_decode(host);
  std::transform(target.host.begin(), target.host.end(), target.host.begin(), lower);
  if (port.empty()) {
    target.port = target.secure ? "443" : "80";
    target.host_header = std::string(host_for_header);
  } else {
    if (!std::all_of(port.begin(), port.end(), is_digit) || port.size() > 5 ||
        std::stoul(std::string(port)) > 65535) {
      return Error{"URL error: invalid port number"};
    }
    target.port = std::to_string(std::stoul(std::string(port)));
    target.host_header = std::string(host_for_header) + ":" + target.port;
  }
  return target;
}

}  // namespace corvel

// Reading the configuration file's text. libyaml's event stream is turned into a small tree first
// (so aliases can be followed and keys checked for repeats), then the tree is read field by field.
// Nothing of a file is used unless every value in it is acceptable.

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace corvel {
namespace {

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// Deep nesting only serves to exhaust the stack when the tree is read or freed.
constexpr std::size_t kMaxDepth = 128;

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  enum class Kind { Scalar, Sequence, Mapping };
  Kind kind = Kind::Scalar;
  std::string value;           // scalars only
  std::string tag;             // the explicit tag, resolved; empty when none was written
  bool plain = false;          // scalars only: written without quotes or block indicators
  std::vector<NodePtr> items;  // a sequence's entries; a mapping's keys and values, alternating
  std::size_t height = 0;      // levels of collections below and including this node, aliases followed
};

// --- Building the tree from libyaml's events ---

class Parser {
 public:
  explicit Parser(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
      yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The single document's root; null when the stream holds no document.
  Result<NodePtr> parse_stream() {
    if (!ok_) return make_error("cannot start the YAML reader");
    NodePtr root;
    int documents = 0;
    for (;;) {
      Event event(parser_);
      if (!event.ok) return syntax_error();
      switch (event.value.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT:
          break;
        case YAML_DOCUMENT_START_EVENT:
          if (++documents > 1) return make_error("more than one document");
          anchors_.clear();
          break;
        case YAML_STREAM_END_EVENT:
          return root;
        default: {
          auto node = parse_node(event.value, 0);
          if (!node) return node;
          root = std::move(*node);
        }
      }
    }
  }

 private:
  struct Event {
    explicit Event(yaml_parser_t& parser) : ok(yaml_parser_parse(&parser, &value) != 0) {}
    ~Event() {
      if (ok) yaml_event_delete(&value);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    yaml_event_t value{};  // declared first: filled by the parse in ok's initialiser
    bool ok;
  };

  static std::string text_of(const yaml_char_t* raw) { return raw ? reinterpret_cast<const char*>(raw) : ""; }

  Error syntax_error() const {
    std::string message = parser_.problem ? parser_.problem : "YAML syntax error";
    return make_error(message + " at line " + std::to_string(parser_.problem_mark.line + 1));
  }

  void remember(const yaml_char_t* anchor, const NodePtr& node) {
    if (anchor) anchors_[text_of(anchor)] = node;
  }

  // Reads one node whose first event is `first`; collections consume events up to their end.
  // Anchors are entered once their node is complete, so an alias can never point into itself.
  Result<NodePtr> parse_node(const yaml_event_t& first, std::size_t depth) {
    switch (first.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(text_of(first.data.alias.anchor));
        if (it == anchors_.end()) return make_error("unknown anchor " + text_of(first.data.alias.anchor));
        return it->second;
      }
      case YAML_SCALAR_EVENT: {
        auto node = std::make_shared<Node>();
        node->value.assign(reinterpret_cast<const char*>(first.data.scalar.value), first.data.scalar.length);
        node->tag = text_of(first.data.scalar.tag);
        node->plain = first.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        remember(first.data.scalar.anchor, node);
        return NodePtr(node);
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        if (depth >= kMaxDepth) return make_error("nesting too deep");
        const bool mapping = first.type == YAML_MAPPING_START_EVENT;
        auto node = std::make_shared<Node>();
        node->kind = mapping ? Node::Kind::Mapping : Node::Kind::Sequence;
        node->height = 1;
        node->tag = text_of(mapping ? first.data.mapping_start.tag : first.data.sequence_start.tag);
        const std::string anchor =
            text_of(mapping ? first.data.mapping_start.anchor : first.data.sequence_start.anchor);
        const auto end_type = mapping ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT;
        for (;;) {
          Event event(parser_);
          if (!event.ok) return syntax_error();
          if (event.value.type == end_type) break;
          auto item = parse_node(event.value, depth + 1);
          if (!item) return item;
          node->height = std::max(node->height, (*item)->height + 1);
          // An alias may bring in a deep node again; the bound holds for the tree as it is walked.
          if (node->height > kMaxDepth) return make_error("nesting too deep");
          node->items.push_back(std::move(*item));
        }
        if (!anchor.empty()) anchors_[anchor] = node;
        return NodePtr(node);
      }
      default:
        return make_error("unexpected YAML event");
    }
  }

  yaml_parser_t parser_{};
  bool ok_ = false;
  std::map<std::string, NodePtr> anchors_;
};

// --- Reading values by the configuration's rules ---

bool is_empty_value(const Node& node) {
  return node.kind == Node::Kind::Scalar && node.plain && node.tag.empty() && node.value.empty();
}

bool is_null(const Node& node) {
  if (node.kind != Node::Kind::Scalar || !node.plain) return false;
  if (!node.tag.empty() && node.tag != kNullTag) return false;
  const std::string& v = node.value;
  return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
}

Result<std::string> read_text(const Node& node, std::string_view key) {
  if (node.kind != Node::Kind::Scalar) {
    return make_error("invalid type for " + std::string(key) + ", expected a string");
  }
  return node.value;
}

Result<std::optional<std::string>> read_optional_text(const Node& node, std::string_view key) {
  if (is_null(node)) return std::optional<std::string>{};
  auto text = read_text(node, key);
  if (!text) return make_error(text.error());
  return std::optional<std::string>(std::move(*text));
}

// Booleans and integers count only when written plain without a tag, or tagged with their own
// type; any other explicit tag (`!!str 8051`, `!!float 80`, a bare `!`) names another type.
bool typed_scalar(const Node& node, std::string_view tag) {
  if (node.kind != Node::Kind::Scalar) return false;
  return node.tag.empty() ? node.plain : node.tag == tag;
}

Result<bool> read_bool(const Node& node, std::string_view key) {
  if (typed_scalar(node, kBoolTag)) {
    const std::string& v = node.value;
    if (v == "true" || v == "True" || v == "TRUE") return true;
    if (v == "false" || v == "False" || v == "FALSE") return false;
  }
  return make_error("invalid type for " + std::string(key) + ", expected a boolean");
}

// A whole number, at most `max`: decimal digits with an optional "+" before them, or 0x, 0o, 0b
// and their digits without a sign. A "-" is never part of one (these values cannot be negative,
// and "-0" is no exception).
Result<std::uint64_t> read_unsigned(const Node& node, std::string_view key, std::uint64_t max) {
  const Error not_integer = make_error("invalid type for " + std::string(key) + ", expected an integer");
  if (!typed_scalar(node, kIntTag)) return not_integer;
  std::string_view text = node.value;
  if (!text.empty() && text.front() == '-') return make_error("invalid value for " + std::string(key) + ", out of range");
  const bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    if (plus) return not_integer;
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  }
  if (text.empty()) return not_integer;
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return not_integer;
    if (digit >= base) return not_integer;
    if (value > (UINT64_MAX - digit) / base)
      overflow = true;
    else
      value = value * base + digit;
  }
  if (overflow || value > max) {
    return make_error("invalid value for " + std::string(key) + ", out of range");
  }
  return value;
}

// Walks a mapping's entries, refusing repeated and non-scalar keys. `read` gets each key and value.
template <class Read>
Status read_mapping(const Node& node, std::string_view what, Read read) {
  if (is_empty_value(node)) return Ok{};
  if (node.kind != Node::Kind::Mapping) {
    return make_error("invalid type for " + std::string(what) + ", expected a mapping");
  }
  std::set<std::string> seen;
  for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
    const Node& key = *node.items[i];
    if (key.kind != Node::Kind::Scalar) return make_error("a key in " + std::string(what) + " is not a scalar");
    if (!seen.insert(key.value).second) return make_error("duplicate field `" + key.value + "`");
    if (auto status = read(key.value, *node.items[i + 1]); !status) return status;
  }
  return Ok{};
}

template <class T>
Status assign(Result<T> result, T& field) {
  if (!result) return make_error(result.error());
  field = std::move(*result);
  return Ok{};
}

Result<ServerConfig> read_server(const Node& node) {
  ServerConfig server = default_server_config();
  auto status = read_mapping(node, "server", [&server](const std::string& key, const Node& value) -> Status {
    if (key == "host") return assign(read_text(value, key), server.host);
    if (key == "port") {
      auto port = read_unsigned(value, key, 65535);
      if (!port) return make_error(port.error());
      server.port = static_cast<std::uint16_t>(*port);
      return Ok{};
    }
    if (key == "url") return assign(read_optional_text(value, key), server.url);
    return Ok{};
  });
  if (!status) return make_error(status.error());
  return server;
}

Result<ProjectDir> read_project(const Node& node) {
  ProjectDir project;
  bool has_name = false, has_path = false, has_command = false;
  auto status = read_mapping(node, "project", [&](const std::string& key, const Node& value) -> Status {
    if (key == "id") return assign(read_optional_text(value, key), project.id);
    if (key == "name") return has_name = true, assign(read_text(value, key), project.name);
    if (key == "path") return has_path = true, assign(read_text(value, key), project.path);
    if (key == "command") return has_command = true, assign(read_text(value, key), project.command);
    if (key == "args") return assign(read_optional_text(value, key), project.args);
    if (key == "streaming_mode") {
      auto mode = read_unsigned(value, key, 255);
      if (!mode) return make_error(mode.error());
      project.streaming_mode = static_cast<std::uint8_t>(*mode);
    }
    return Ok{};
  });
  if (!status) return make_error(status.error());
  if (!has_name) return make_error("missing field `name`");
  if (!has_path) return make_error("missing field `path`");
  if (!has_command) return make_error("missing field `command`");
  return project;
}

Result<std::vector<ProjectDir>> read_projects(const Node& node) {
  std::vector<ProjectDir> projects;
  if (is_empty_value(node)) return projects;
  if (node.kind != Node::Kind::Sequence) return make_error("invalid type for projects, expected a sequence");
  for (const auto& item : node.items) {
    auto project = read_project(*item);
    if (!project) return make_error(project.error());
    projects.push_back(std::move(*project));
  }
  return projects;
}

}  // namespace

Result<Config> parse_config(std::string_view text) {
  Parser parser(text);
  auto root = parser.parse_stream();
  if (!root) return make_error(root.error());
  Config config;
  if (!*root) return config;  // no document at all
  auto status = read_mapping(**root, "the file", [&config](const std::string& key, const Node& value) -> Status {
    if (key == "server") return assign(read_server(value), config.server);
    if (key == "projects") return assign(read_projects(value), config.projects);
    if (key == "update_check") return assign(read_bool(value, key), config.update_check);
    return Ok{};
  });
  if (!status) return make_error(status.error());
  return config;
}

}  // namespace corvel

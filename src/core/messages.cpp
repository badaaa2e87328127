#include "core/messages.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

namespace corvel {
namespace {

// What one byte of a text takes in written JSON: escaped quotes, backslashes and control
// characters take more. Bytes of invalid UTF-8 take more when written (replaced); the caller
// checks the written size anyway.
std::size_t written_cost(unsigned char c) {
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  return c < 0x20 ? 6 : 1;
}

// The longest start of `line` that takes at most `cost` written bytes, cut at a character boundary.
std::string shortened(const std::string& line, std::size_t cost) {
  std::size_t end = 0;
  std::size_t used = 0;
  while (end < line.size()) {
    const std::size_t next = used + written_cost(static_cast<unsigned char>(line[end]));
    if (next > cost) break;
    used = next;
    ++end;
  }
  while (end > 0 && end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80)
    --end;
  return line.substr(0, end);
}

}  // namespace

Json auth_message(std::string_view machine_id) {
  return Json{{"type", "auth"}, {"machine_id", machine_id}, {"role", "assistant"}};
}

Json dirs_message(const std::vector<ProjectDir>& projects) {
  return Json{{"type", "dirs"}, {"dirs", projects_to_json(projects)}};
}

Json sync_dirs_message(const std::vector<ProjectDir>& projects) {
  return Json{{"type", "sync_dirs"}, {"dirs", projects_to_json(projects)}};
}

Json output_diff_message(std::string_view dir_id, const std::map<std::uint32_t, std::string>& rows) {
  Json by_index = Json::object();
  for (const auto& [index, line] : rows)
    by_index[std::to_string(index)] = line;
  return Json{{"type", "output"}, {"canvas", "diff"}, {"dir_id", dir_id}, {"rows", std::move(by_index)}};
}

Json output_full_message(std::string_view dir_id, const std::vector<std::string>& lines) {
  return Json{{"type", "output"}, {"canvas", "full"}, {"dir_id", dir_id}, {"lines", lines}};
}

Json output_full_message_within(std::string_view dir_id, const std::vector<std::string>& lines, std::size_t max_bytes) {
  Json message = output_full_message(dir_id, lines);
  std::size_t size = write_message(message).size();
  if (size <= max_bytes || lines.empty()) return message;

  // Each line's own written size, and what the message takes besides.
  std::vector<std::size_t> costs;
  costs.reserve(lines.size());
  for (const auto& line : lines) {
    std::size_t cost = 0;
    bool ascii = true;
    for (char c : line) {
      cost += written_cost(static_cast<unsigned char>(c));
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    }
    // Beyond ASCII, invalid UTF-8 is written replaced: only the writer knows its size.
    costs.push_back(ascii ? cost : write_message(Json(line)).size() - 2);
  }
  const std::size_t texts = std::accumulate(costs.begin(), costs.end(), std::size_t{0});
  const std::size_t around = size - texts;  // keys, quotes and commas: the same however cut
  const std::size_t budget = around < max_bytes ? max_bytes - around : 0;
  auto taken_within = [&](std::size_t cap) {
    std::size_t total = 0;
    for (std::size_t cost : costs)
      total += std::min(cost, cap);
    return total;
  };
  // The largest length every line may keep, so that the lines fit the budget together.
  std::size_t low = 0;
  std::size_t high = *std::max_element(costs.begin(), costs.end());
  while (low < high) {
    const std::size_t mid = low + (high - low + 1) / 2;
    if (taken_within(mid) <= budget) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  for (std::size_t cap = low;;) {
    std::vector<std::string> cut;
    cut.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (costs[i] <= cap) {
        cut.push_back(lines[i]);
      } else {
        cut.push_back(shortened(lines[i], cap));
      }
    }
    message = output_full_message(dir_id, cut);
    size = write_message(message).size();
    if (size <= max_bytes || cap == 0) return message;
    // Texts that take more when written than estimated (invalid UTF-8): shorten further, in
    // proportion to the excess.
    const std::size_t excess = size - max_bytes;
    const std::size_t now = std::max<std::size_t>(size - around, 1);
    cap -= std::min(cap, cap * excess / now + 1);
  }
}

Json pty_status_running_message(const ProjectDir& project) {
  return Json{{"type", "pty_status"}, {"status", "running"},        {"dir_id", project.id.value_or("")},
              {"name", project.name}, {"command", project.command}, {"cwd", project.path}};
}

Json pty_status_stopped_message(std::string_view dir_id) {
  return Json{{"type", "pty_status"}, {"status", "stopped"}, {"dir_id", dir_id}};
}

Json resize_message(std::uint16_t cols, std::uint16_t rows) {
  return Json{{"type", "resize"}, {"cols", cols}, {"rows", rows}};
}

Json streaming_mode_message(std::string_view dir_id, std::uint8_t mode) {
  return Json{{"type", "streaming_mode"}, {"dir_id", dir_id}, {"mode", mode}};
}

}  // namespace corvel

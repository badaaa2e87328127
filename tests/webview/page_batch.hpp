#pragma once
// Reads a batch of the event flow back, as the page's script does (see EventFlow::Batch): lengths
// count UTF-16 code units, a "t" record's payload is its fields with its key set to its text.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel::webview {

struct Record {
  char kind = 0;
  nlohmann::json item;  // {"event": ..., "payload": ...}
  std::string json;     // a "j" record's JSON text as the page received it
};

inline std::vector<Record> read_batch(std::string_view text) {
  std::vector<Record> records;
  std::size_t at = 0;
  auto field = [&] {
    const std::size_t colon = text.find(':', at);
    EXPECT_NE(colon, std::string_view::npos);
    std::size_t units = std::stoul(std::string(text.substr(at, colon - at)));
    std::size_t end = colon + 1;
    while (units > 0) {  // a whole UTF-8 character at a time; four bytes are two units
      const auto lead = static_cast<unsigned char>(text.at(end));
      const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      units -= bytes == 4 ? 2 : 1;
      end += bytes;
    }
    at = end;
    return std::string(text.substr(colon + 1, end - colon - 1));
  };
  while (at < text.size()) {
    Record record{text[at++], {}, {}};
    if (record.kind == 'j') {
      record.json = field();
      record.item = nlohmann::json::parse(record.json);
    } else {
      EXPECT_EQ(record.kind, 't');
      record.item["event"] = field();
      const std::string key = field();
      record.item["payload"] = nlohmann::json::parse(field());
      record.item["payload"][key] = field();
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace corvel::webview

// A session's output on the window's path: the forwarder hands it to the event flow as the window
// does (its text apart, unescaped), and the page, reading the batch back, must get what the headless
// agent writes as JSON for the same events. Guards against a text escaped twice or not at all, a
// field lost or mangled, a text cut, and pieces of one stream joined across another stream.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "commands/ui_commands.hpp"
#include "page_batch.hpp"
#include "webview/event_flow.hpp"

namespace corvel {
namespace {

using webview::EventFlow;

constexpr std::string_view kWindow = "main";
constexpr std::string_view kOutput = "pty:output";
const std::string kReplacement = "\xef\xbf\xbd";

// What the page reads: the kind of record, and the payload's two fields.
struct Expected {
  char kind;
  std::string dir_id;
  std::string data;
};

// The payload as the headless agent writes it.
std::string headless_payload(const std::string& dir_id, const std::string& data) {
  return event_payload(events::PtyOutput{dir_id, data}).to_json();
}

TEST(WindowOutput, ThePageReadsWhatTheHeadlessAgentWrites) {
  using namespace std::string_literals;
  struct Row {
    const char* what;
    std::vector<events::PtyOutput> events;
    std::vector<Expected> records;
  };
  const std::string controls = "say \"hi\" C:\\dir\t\x1b[1mB\x1b[0m\x07\b\f\x7f\r\n";
  const std::vector<Row> rows = {
      {"plain text", {{"d1", "total 8\r\ndrwx .\r\n"}}, {{'t', "d1", "total 8\r\ndrwx .\r\n"}}},
      // A script's string argument cannot hold a NUL: this text travels inside JSON.
      {"a NUL", {{"d1", "x\0y"s}}, {{'j', "d1", "x\0y"s}}},
      {"ill-formed UTF-8: one U+FFFD per broken sequence",
       {{"d1",
         "a\xff\xe4\xb8"
         "b\xf0\x9f"}},
       {{'t', "d1", "a" + kReplacement + kReplacement + "b" + kReplacement}}},
      {"quotes, backslashes and control characters", {{"d1", controls}}, {{'t', "d1", controls}}},
      {"a session id to escape, Chinese and a character beyond the BMP",
       {{"中\"1\\", "构建 \xf0\x9f\x98\x80 完成"}},
       {{'t', "中\"1\\", "构建 \xf0\x9f\x98\x80 完成"}}},
      {"an empty text", {{"d1", ""}}, {{'t', "d1", ""}}},
      {"pieces of one stream join; another stream in between starts a record of its own",
       {{"d1", "ab"}, {"d1", "c\xf0\x9f\x98\x80"}, {"d1", "\xff"}, {"d2", "x"}, {"d1", "d"}},
       {{'t', "d1", "abc\xf0\x9f\x98\x80" + kReplacement}, {'t', "d2", "x"}, {'t', "d1", "d"}}},
      {"a NUL between pieces of one stream keeps its place",
       {{"d1", "a"}, {"d1", "b\0"s}, {"d1", "c"}},
       {{'t', "d1", "a"}, {'j', "d1", "b\0"s}, {'t', "d1", "c"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EventFlow flow;
    flow.listen(kWindow, kOutput);
    auto [sender, receiver] = make_ui_event_channel();
    for (const auto& event : row.events)
      ASSERT_TRUE(sender.post(event));
    sender.reset();
    // Wired as the window wires its forwarder (App::emit and App::emit_text admit into its flow).
    ui_event_forwarder(
        std::move(receiver),
        [&](std::string_view name, std::string payload_json) {
          EXPECT_TRUE(flow.admit(name, payload_json, EventFlow::Wait::kNever));
        },
        [&](std::string_view name, std::string_view fields_json, std::string_view key, std::string_view text) {
          EXPECT_TRUE(flow.admit_text(name, fields_json, key, text, EventFlow::Wait::kNever));
        });

    auto batches = flow.take();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].ticket.events, row.events.size());
    const auto records = webview::read_batch(batches[0].text);
    ASSERT_EQ(records.size(), row.records.size()) << batches[0].text;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Expected& want = row.records[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(records[i].kind, want.kind) << batches[0].text;
      EXPECT_EQ(records[i].item["event"], kOutput);
      EXPECT_EQ(records[i].item["payload"], (nlohmann::json{{"dir_id", want.dir_id}, {"data", want.data}}));
      // The same object as the headless agent's line; a JSON record holds its very bytes.
      const std::string headless = headless_payload(want.dir_id, want.data);
      EXPECT_EQ(records[i].item["payload"], nlohmann::json::parse(headless));
      if (want.kind == 'j') {
        EXPECT_EQ(records[i].json, R"({"event":"pty:output","payload":)" + headless + "}");
      }
    }
    EXPECT_FALSE(flow.taken(batches[0].ticket));
    EXPECT_EQ(flow.events_on_their_way(), 0u);
  }
}

}  // namespace
}  // namespace corvel

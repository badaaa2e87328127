// The page's sixteen commands against a real core: answers, argument errors, locks, the event
// forwarder, and the rule that the caller (the window's main thread) never waits for the core.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/json_debug.hpp"
#include "commands_fixture.hpp"

namespace corvel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using UiCommandsTest = CommandsFixture;

bool has_event(const std::vector<PageEvent>& events, const std::string& name, const Json& payload) {
  for (const auto& event : events) {
    if (event.name == name && event.payload == payload) return true;
  }
  return false;
}

TEST_F(UiCommandsTest, OnlyTheSixteenNamesAreHandled) {
  bool answered = false;
  for (const char* name : {"Init_app", "init_app ", "get_versio", "open", ""}) {
    EXPECT_FALSE(commands_->invoke(name, Json::object(), [&](Result<OrderedJson>) { answered = true; })) << name;
  }
  EXPECT_FALSE(answered);
}

TEST_F(UiCommandsTest, VersionAndLogAnswerAtOnceBeforeInit) {
  std::optional<Result<OrderedJson>> version;
  ASSERT_TRUE(
      commands_->invoke("get_version", Json::object(), [&](Result<OrderedJson> got) { version = std::move(got); }));
  ASSERT_TRUE(version.has_value());  // answered before invoke returned
  EXPECT_EQ(version->value(), OrderedJson("0.1.2"));

  EXPECT_EQ(value_of("log_to_file", {{"msg", "页面 line with \"quotes\""}}), Json(nullptr));
  EXPECT_THAT(env_.log_text(), HasSubstr("] [JS] 页面 line with \"quotes\"\n"));
}

// Every argument error as the page receives it, and the command does nothing.
TEST_F(UiCommandsTest, ArgumentErrors) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  const Json bytes = Json::binary({1, 2, 3});
  const Json project = project_json("p", "cat", "p1");
  const Case cases[] = {
      {"log_to_file", Json::object(),
       "invalid args `msg` for command `log_to_file`: command log_to_file missing required key msg"},
      {"log_to_file",
       {{"msg", 5}},
       "invalid args `msg` for command `log_to_file`: invalid type: integer `5`, expected a string"},
      {"add_project", Json::object(),
       "invalid args `project` for command `add_project`: command add_project missing required key project"},
      {"add_project",
       {{"project", {{"name", "x"}, {"path", "/"}}}},
       "invalid args `project` for command `add_project`: missing field `command`"},
      {"add_project",
       {{"project", "x"}},
       "invalid args `project` for command `add_project`: invalid type: string \"x\", expected struct ProjectDir"},
      // The key order of the table: "name" before "data".
      {"update_project", Json::object(),
       "invalid args `name` for command `update_project`: command update_project missing required key name"},
      {"update_project",
       {{"name", "p"}},
       "invalid args `data` for command `update_project`: command update_project missing required key data"},
      {"update_project",
       {{"name", nullptr}, {"data", project}},
       "invalid args `name` for command `update_project`: invalid type: null, expected a string"},
      {"delete_project",
       {{"name", true}},
       "invalid args `name` for command `delete_project`: invalid type: boolean `true`, expected a string"},
      {"start_project", Json::object(),
       "invalid args `name` for command `start_project`: command start_project missing required key name"},
      {"start_project",
       {{"name", "p"}, {"cols", 70000}},
       "invalid args `cols` for command `start_project`: invalid value: integer `70000`, expected u16"},
      {"start_project",
       {{"name", "p"}, {"cols", -1}},
       "invalid args `cols` for command `start_project`: invalid value: integer `-1`, expected u16"},
      {"start_project",
       {{"name", "p"}, {"rows", 24.5}},
       "invalid args `rows` for command `start_project`: invalid type: floating point `24.5`, expected u16"},
      {"start_project",
       {{"name", "p"}, {"rows", "24"}},
       "invalid args `rows` for command `start_project`: invalid type: string \"24\", expected u16"},
      {"stop_project",
       {{"dirId", 1}},
       "invalid args `dirId` for command `stop_project`: invalid type: integer `1`, expected a string"},
      {"send_input",
       {{"dirId", "p1"}},
       "invalid args `data` for command `send_input`: command send_input missing required key data"},
      {"send_input",
       {{"data", "x"}, {"dirId", Json::array()}},
       "invalid args `dirId` for command `send_input`: invalid type: sequence, expected a string"},
      {"resize_terminal",
       {{"cols", 80}},
       "invalid args `rows` for command `resize_terminal`: command resize_terminal missing required key rows"},
      {"resize_terminal",
       {{"cols", nullptr}, {"rows", 24}},
       "invalid args `cols` for command `resize_terminal`: invalid type: null, expected u16"},
      {"resize_terminal",
       {{"cols", 65536}, {"rows", 24}},
       "invalid args `cols` for command `resize_terminal`: invalid value: integer `65536`, expected u16"},
      {"send_ws_message", Json::object(),
       "invalid args `msg` for command `send_ws_message`: command send_ws_message missing required key msg"},
      // A call made with raw bytes instead of a JSON object.
      {"send_input", bytes,
       "invalid args `data` for command `send_input`: command send_input expected a value for key data but the IPC "
       "call used a bytes payload"},
      {"stop_project", bytes,
       "invalid args `dirId` for command `stop_project`: command stop_project expected a value for key dirId but the "
       "IPC call used a bytes payload"},
      {"log_to_file", bytes,
       "invalid args `msg` for command `log_to_file`: command log_to_file expected a value for key msg but the IPC "
       "call used a bytes payload"},
      // Arguments that are not an object have no keys.
      {"delete_project", Json::array({"p"}),
       "invalid args `name` for command `delete_project`: command delete_project missing required key name"},
      // The updater commands read their own argument on the runtime.
      {"check_for_update", Json::object(),
       "invalid args `currentVersion` for command `check_for_update`: command check_for_update missing required key "
       "currentVersion"},
      {"check_for_update",
       {{"currentVersion", 12}},
       "invalid args `currentVersion` for command `check_for_update`: invalid type: integer `12`, expected a string"},
      {"download_update",
       {{"url", nullptr}},
       "invalid args `url` for command `download_update`: invalid type: null, expected a string"},
      {"restart_update", Json::object(),
       "invalid args `path` for command `restart_update`: command restart_update missing required key path"},
  };
  ASSERT_EQ(value_of("add_project", {{"project", project}}), Json(true));
  for (const auto& each : cases) {
    SCOPED_TRACE(std::string(each.command) + " " + each.args.dump());
    auto got = call(each.command, each.args);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), each.error);
  }
  // Nothing was started, renamed or deleted.
  EXPECT_EQ(value_of("get_running_projects"), Json::array());
  auto projects = value_of("get_projects");
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0]["name"], "p");
}

TEST_F(UiCommandsTest, ProjectListOperations) {
  EXPECT_EQ(value_of("get_projects"), Json::array());
  Json first = project_json("Test", "cat", "t1");
  first.erase("id");
  EXPECT_EQ(value_of("add_project", {{"project", first}}), Json(true));
  EXPECT_EQ(value_of("add_project", {{"project", first}}), Json(false));  // same name
  first["name"] = "test";                                                 // names compare exactly
  EXPECT_EQ(value_of("add_project", {{"project", first}}), Json(true));

  auto list = value_of("get_projects");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "Test");
  EXPECT_EQ(list[0]["id"].get<std::string>().size(), 8u);  // an id was given
  EXPECT_FALSE(list[0].contains("args"));
  EXPECT_EQ(list[0]["streaming_mode"], 0);

  Json changed = project_json("Renamed", "sh", "other-id");
  changed["args"] = "-i";
  EXPECT_EQ(value_of("update_project", {{"name", "Test"}, {"data", changed}}), Json(true));
  EXPECT_EQ(value_of("update_project", {{"name", "nobody"}, {"data", changed}}), Json(false));
  list = value_of("get_projects");
  EXPECT_EQ(list[0]["name"], "Renamed");
  EXPECT_EQ(list[0]["args"], "-i");
  EXPECT_NE(list[0]["id"], "other-id");  // the stored id stays

  EXPECT_EQ(value_of("delete_project", {{"name", "nobody"}}), Json(false));
  EXPECT_EQ(value_of("delete_project", {{"name", "Renamed"}}), Json(true));
  ASSERT_EQ(value_of("get_projects").size(), 1u);

  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(value_of("add_project", {{"project", project_json("n" + std::to_string(i), "cat", "")}}), Json(true));
  }
  auto eleventh = call("add_project", {{"project", project_json("eleven", "cat", "")}});
  ASSERT_FALSE(eleventh.ok());
  EXPECT_EQ(eleventh.error(), "项目目录最多 10 个");
}

TEST_F(UiCommandsTest, TraceLinesOnStandardError) {
  ::testing::internal::CaptureStderr();
  (void)call("add_project", {{"project", project_json("alpha", "cat", "a1")}});
  (void)call("add_project", {{"project", project_json("beta", "cat", "b1")}});
  (void)call("get_projects");
  (void)call("delete_project", {{"name", "beta"}});
  (void)call("send_ws_message", {{"msg", {{"type", "ping"}, {"n", 1.5}, {"list", {true, nullptr, "a\nb"}}}}});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[cmd] add_project: alpha\n[cmd] add_project: beta\n[cmd] get_projects: 2 items\n"
                             "[cmd] delete_project: beta\n"
                             "[cmd] send_ws_message: Object {\"list\": Array [Bool(true), Null, String(\"a\\nb\")], "
                             "\"n\": Number(1.5), \"type\": String(\"ping\")}\n"));
}

TEST(JsonDebugText, WritesEachValueWithItsKind) {
  EXPECT_EQ(json_debug_text(Json(nullptr)), "Null");
  EXPECT_EQ(json_debug_text(Json(-3)), "Number(-3)");
  EXPECT_EQ(json_debug_text(Json("q\"\\\t\x01")), "String(\"q\\\"\\\\\\t\\u{1}\")");
  EXPECT_EQ(json_debug_text(Json::object()), "Object {}");
  EXPECT_EQ(json_debug_text(Json::array({Json::object({{"k", false}})})), "Array [Object {\"k\": Bool(false)}]");
}

// The project objects of "get_projects" (and of "get_running_projects") used to reach the page with
// their keys sorted; they carry them in the record's field order.
TEST_F(UiCommandsTest, ProjectObjectsKeepTheirFieldOrder) {
  Json full = project_json("full", "cat", "f1");
  full["args"] = "-u";
  full["streaming_mode"] = 1;
  ASSERT_EQ(value_of("add_project", {{"project", full}}), Json(true));
  ASSERT_EQ(value_of("add_project", {{"project", project_json("bare", "cat", "b1")}}), Json(true));
  const std::string path = env_.dir().string();
  const std::string full_text =
      R"({"id":"f1","name":"full","path":")" + path + R"(","command":"cat","args":"-u","streaming_mode":1})";
  const std::string bare_text =
      R"({"id":"b1","name":"bare","path":")" + path + R"(","command":"cat","streaming_mode":0})";

  auto projects = call_in_order("get_projects");
  ASSERT_TRUE(projects.ok()) << projects.error();
  EXPECT_EQ(projects->dump(), "[" + full_text + "," + bare_text + "]");

  ASSERT_EQ(value_of("start_project", {{"name", "full"}}), (Json{{"ok", true}}));
  auto running = call_in_order("get_running_projects");
  ASSERT_TRUE(running.ok()) << running.error();
  EXPECT_EQ(running->dump(), "[" + full_text + "]");
  // Objects the program builds keep their keys in ascending order.
  auto refused = call_in_order("start_project", {{"name", "full"}});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->dump(), R"({"error":"该项目已在运行","ok":false})");
}

// A keystroke from the window used to wait on the command worker for the core's lock, which the tick
// takes pass after pass while a program floods: it reaches its session, and its echo the
// page, while another thread holds that lock and a slower call waits ahead of it on the worker.
TEST_F(UiCommandsTest, AKeystrokeWaitsNeitherForTheCoreLockNorForEarlierCalls) {
  ASSERT_EQ(value_of("init_app"), Json(nullptr));
  ASSERT_EQ(value_of("add_project", {{"project", project_json("typing", "cat", "k1")}}), Json(true));
  ASSERT_EQ(value_of("add_project", {{"project", project_json("later", "cat", "k2")}}), Json(true));
  ASSERT_EQ(value_of("start_project", {{"name", "typing"}}), (Json{{"ok", true}}));

  std::atomic<bool> listed{false};
  std::atomic<bool> typed{false};
  std::atomic<bool> typed_after_start{false};
  {
    auto held = holder_->lock();
    ASSERT_TRUE(commands_->invoke("get_projects", Json::object(), [&](Result<OrderedJson>) { listed = true; }));
    ASSERT_TRUE(commands_->invoke("send_input", {{"data", "while-held\n"}, {"dirId", "k1"}},
                                  [&](Result<OrderedJson> got) { typed = got.ok() && got->is_null(); }));
    EXPECT_TRUE(typed);  // answered before invoke returned
    EXPECT_TRUE(page_.wait_output("k1", "while-held"));
    EXPECT_FALSE(listed);

    // A keystroke for a session whose start was called before it keeps its place behind that start.
    ASSERT_TRUE(commands_->invoke("start_project", {{"name", "later"}}, [](Result<OrderedJson>) {}));
    ASSERT_TRUE(commands_->invoke("send_input", {{"data", "after-start\n"}, {"dirId", "k2"}},
                                  [&](Result<OrderedJson> got) { typed_after_start = got.ok(); }));
    EXPECT_FALSE(typed_after_start);
  }
  EXPECT_TRUE(page_.wait_output("k2", "after-start"));
  EXPECT_TRUE(typed_after_start);
  EXPECT_TRUE(listed);
}

TEST_F(UiCommandsTest, SessionsFromThePage) {
  ASSERT_EQ(value_of("init_app"), Json(nullptr));
  // stty reports the terminal's size: rows, then columns.
  Json stty = project_json("size", "stty", "s1");
  stty["args"] = "size";
  ASSERT_EQ(value_of("add_project", {{"project", stty}}), Json(true));
  ASSERT_EQ(value_of("add_project", {{"project", project_json("size2", "stty size; cat", "s2")}}), Json(true));
  ASSERT_EQ(value_of("add_project", {{"project", project_json("shell", "sh", "sh1")}}), Json(true));

  EXPECT_EQ(value_of("start_project", {{"name", "size"}}), (Json{{"ok", true}}));  // 80 x 24 by default
  EXPECT_TRUE(page_.wait_output("s1", "24 80"));
  EXPECT_EQ(value_of("start_project", {{"name", "size2"}, {"cols", nullptr}, {"rows", 30}}), (Json{{"ok", true}}));
  EXPECT_TRUE(page_.wait_output("s2", "30 80"));

  auto again = value_of("start_project", {{"name", "size2"}});
  EXPECT_EQ(again.dump(), R"({"error":"该项目已在运行","ok":false})");
  auto missing = value_of("start_project", {{"name", "ghost"}});
  EXPECT_EQ(missing.dump(), R"({"error":"Project not found: ghost","ok":false})");

  // Typing with an id reaches that session; cat echoes it.
  EXPECT_EQ(value_of("send_input", {{"data", "typed-into-s2\n"}, {"dirId", "s2"}}), Json(nullptr));
  EXPECT_TRUE(page_.wait_output("s2", "typed-into-s2"));

  // Stopping one, then every other: each stop reports "pty:exit" with its id.
  EXPECT_EQ(value_of("stop_project", {{"dirId", "s2"}}), Json(nullptr));
  EXPECT_TRUE(page_.wait_until([](const auto& events) { return has_event(events, "pty:exit", "s2"); }));

  EXPECT_EQ(value_of("start_project", {{"name", "shell"}, {"cols", 100}, {"rows", 20}}), (Json{{"ok", true}}));
  auto running = value_of("get_running_projects");
  // s1 may have ended already (stty exits); the shell runs.
  bool shell_listed = false;
  for (const auto& project : running)
    shell_listed = shell_listed || project["id"] == "sh1";
  EXPECT_TRUE(shell_listed) << running.dump();

  // Without "dirId" (or with null) the first session gets the text; the shell is the only one left
  // once stty has ended.
  ASSERT_TRUE(page_.wait_until([](const auto& events) { return has_event(events, "pty:exit", "s1"); }));
  // The pump (the tick's work) drops the ended session from the registry.
  bool dropped = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       !dropped && std::chrono::steady_clock::now() < deadline;) {
    dropped = holder_
                  ->with([](AppCore& core) {
                    core.poll();
                    return !core.sessions().contains("s1");
                  })
                  .value();
    if (!dropped) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(dropped);
  EXPECT_EQ(value_of("resize_terminal", {{"cols", 120}, {"rows", 40}}), Json(nullptr));
  EXPECT_EQ(value_of("send_input", {{"data", "stty size\n"}, {"dirId", nullptr}}), Json(nullptr));
  EXPECT_TRUE(page_.wait_output("sh1", "40 120"));

  EXPECT_EQ(value_of("stop_project", Json::object()), Json(nullptr));
  EXPECT_TRUE(page_.wait_until([](const auto& events) { return has_event(events, "pty:exit", "sh1"); }));
  EXPECT_EQ(value_of("get_running_projects"), Json::array());
}

// Guards against a resize that reaches the wrong program: with several sessions the page names the
// terminal whose size changed, and only that session's terminal takes the size.
TEST_F(UiCommandsTest, ResizeReachesTheNamedSession) {
  ASSERT_EQ(value_of("init_app"), Json(nullptr));
  for (const char* id : {"a", "b"}) {
    ASSERT_EQ(value_of("add_project", {{"project", project_json(id, "sh", id)}}), Json(true));
    ASSERT_EQ(value_of("start_project", {{"name", id}}), (Json{{"ok", true}}));  // 80 x 24
  }
  int probes = 0;
  // Each session's size as stty reports it ("rows cols"), asked afresh.
  auto size_of = [&](const std::string& id) {
    const std::string done = "probe-" + std::to_string(++probes);
    EXPECT_EQ(value_of("send_input", {{"data", "echo \"size=$(stty size) " + done + "\"\n"}, {"dirId", id}}),
              Json(nullptr));
    // The answer, not the echo of the typed command (which holds "$(stty size)"). A shell that has
    // only just started may print its prompt after the echo, on the answer's line.
    const std::string tail = " " + done + "\r";
    EXPECT_TRUE(page_.wait_output(id, tail)) << id;
    const std::string text = page_.output_of(id);
    const auto end = text.find(tail);
    if (end == std::string::npos) return std::string();
    const auto marker = text.rfind("size=", end);
    if (marker == std::string::npos) return std::string();
    const auto start = marker + std::string("size=").size();
    return text.substr(start, end - start);
  };
  EXPECT_EQ(size_of("a"), "24 80");

  struct Case {
    Json args;
    const char* size_a;
    const char* size_b;
  };
  const Case cases[] = {
      {{{"cols", 101}, {"rows", 31}, {"dirId", "b"}}, "24 80", "31 101"},       // the other session stays
      {{{"cols", 102}, {"rows", 32}, {"dirId", "a"}}, "32 102", "31 101"},      // and the first
      {{{"cols", 103}, {"rows", 33}, {"dirId", "ghost"}}, "32 102", "31 101"},  // no such session
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(value_of("resize_terminal", c.args), Json(nullptr));
    EXPECT_EQ(size_of("a"), c.size_a);
    EXPECT_EQ(size_of("b"), c.size_b);
    // The service's message is as before: the size, without the session.
    auto resize = service_.wait_for_type("resize", seen);
    ASSERT_TRUE(resize.has_value());
    seen = resize->first + 1;
    EXPECT_EQ(resize->second, (Json{{"type", "resize"}, {"cols", c.args["cols"]}, {"rows", c.args["rows"]}}));
  }
  EXPECT_EQ(value_of("stop_project", Json::object()), Json(nullptr));
}

TEST_F(UiCommandsTest, MessagesToTheService) {
  // Before init there is no link: nothing is sent and the calls still resolve.
  EXPECT_EQ(value_of("send_ws_message", {{"msg", {{"type", "early"}}}}), Json(nullptr));
  EXPECT_EQ(value_of("resize_terminal", {{"cols", 1}, {"rows", 2}}), Json(nullptr));

  ASSERT_EQ(value_of("init_app"), Json(nullptr));
  EXPECT_EQ(value_of("send_ws_message", {{"msg", {{"type", "custom"}, {"z", 1}, {"a", {1, 2}}}}}), Json(nullptr));
  EXPECT_EQ(value_of("resize_terminal", {{"cols", 132}, {"rows", 43}}), Json(nullptr));  // no session runs

  auto custom = service_.wait_for_type("custom");
  ASSERT_TRUE(custom.has_value());
  EXPECT_EQ(custom->second, (Json{{"type", "custom"}, {"z", 1}, {"a", {1, 2}}}));
  auto resize = service_.wait_for_type("resize", custom->first);
  ASSERT_TRUE(resize.has_value());
  EXPECT_EQ(resize->second, (Json{{"type", "resize"}, {"cols", 132}, {"rows", 43}}));
  EXPECT_TRUE(frames_of_type(service_.frames(), "early").empty());
}

TEST_F(UiCommandsTest, PoisonedCoreLock) {
  (void)holder_->with([](AppCore&) -> void { throw std::runtime_error("a holder failed"); });
  ::testing::internal::CaptureStderr();
  const std::pair<const char*, Json> calls[] = {
      {"get_projects", Json::object()},
      {"add_project", {{"project", project_json("p", "cat", "p1")}}},
      {"update_project", {{"name", "p"}, {"data", project_json("p", "cat", "p1")}}},
      {"delete_project", {{"name", "p"}}},
      {"start_project", {{"name", "p"}}},
      {"stop_project", Json::object()},
      {"send_input", {{"data", "x"}}},
      {"resize_terminal", {{"cols", 1}, {"rows", 1}}},
      {"get_running_projects", Json::object()},
      {"send_ws_message", {{"msg", nullptr}}},
      {"init_app", Json::object()},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    auto got = call(name, args);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "poisoned lock: another task failed inside");
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::Not(HasSubstr("get_projects:")));
  EXPECT_EQ(value_of("get_version"), Json("0.1.2"));
}

TEST_F(UiCommandsTest, PoisonedEventSlot) {
  (void)slot_->with([](std::optional<EventReceiver>&) -> void { throw std::runtime_error("failed"); });
  auto got = call("init_app");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "poisoned lock: another task failed inside");
  EXPECT_EQ(page_.starts(), 0);
  EXPECT_EQ(holder_->with([](AppCore& core) { return core.machine_id(); }).value(), "");  // init did not run
}

TEST_F(UiCommandsTest, InitAppTwiceStartsOneForwarderAndDeliversEveryEventOnce) {
  // Events posted before the first "init_app" wait in the channel.
  EXPECT_EQ(value_of("add_project", {{"project", project_json("early", "cat", "e1")}}), Json(true));
  EventSender sender = holder_->with([](AppCore& core) { return core.event_sender(); }).value();
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(sender.post(events::WsStatus{"early-" + std::to_string(i)}));
  EXPECT_TRUE(page_.events().empty());

  ASSERT_EQ(value_of("init_app"), Json(nullptr));
  ASSERT_TRUE(page_.wait_until([](const auto& events) { return events.size() >= 54; }));
  ASSERT_EQ(value_of("init_app"), Json(nullptr));
  ASSERT_TRUE(page_.wait_until([](const auto& events) { return events.size() >= 57; }));
  EXPECT_EQ(page_.starts(), 1);

  std::vector<std::string> expected = {"projects:changed"};
  for (int i = 0; i < 50; ++i)
    expected.push_back("ws:status");
  for (int run = 0; run < 2; ++run) {
    expected.insert(expected.end(), {"machine:id", "qr:code", "ws:status"});
  }
  auto events = page_.events();
  std::vector<std::string> names;
  for (const auto& event : events)
    names.push_back(event.name);
  EXPECT_EQ(names, expected);
  EXPECT_EQ(events[0].payload, Json(nullptr));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(events[1 + i].payload, Json("early-" + std::to_string(i)));
  EXPECT_EQ(events[51].payload.get<std::string>().size(), 8u);
  EXPECT_THAT(events[52].payload.get<std::string>(), ::testing::StartsWith("data:image/png;base64,"));
  EXPECT_EQ(events[53].payload, Json("就绪"));
}

// The window's main thread calls every command while another thread holds the core's lock: no call
// may wait for the lock, and once it is free every call is answered in the order it was made.
TEST_F(UiCommandsTest, TheCallerNeverWaitsForTheCoreLock) {
  std::mutex mutex;
  std::vector<std::string> answered;
  auto record = [&](std::string tag) {
    return [&, tag](Result<OrderedJson>) {
      std::lock_guard lock(mutex);
      answered.push_back(tag);
    };
  };
  const std::pair<const char*, Json> calls[] = {
      {"init_app", Json::object()},
      {"get_projects", Json::object()},
      {"add_project", {{"project", project_json("p", "cat", "p1")}}},
      {"update_project", {{"name", "p"}, {"data", project_json("p", "cat", "p1")}}},
      {"start_project", {{"name", "p"}}},
      {"send_input", {{"data", "x"}}},
      {"resize_terminal", {{"cols", 1}, {"rows", 1}}},
      {"get_running_projects", Json::object()},
      {"send_ws_message", {{"msg", nullptr}}},
      {"stop_project", Json::object()},
      {"delete_project", {{"name", "p"}}},
  };
  {
    auto held = holder_->lock();
    for (const auto& [name, args] : calls)
      ASSERT_TRUE(commands_->invoke(name, args, record(name)));
    // These answer without the core, also while it is held.
    ASSERT_TRUE(commands_->invoke("get_version", Json::object(), record("get_version")));
    std::promise<void> checked;
    ASSERT_TRUE(commands_->invoke("check_for_update", {{"currentVersion", "0.1.2"}},
                                  [&](Result<OrderedJson>) { checked.set_value(); }));
    EXPECT_EQ(checked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    std::lock_guard lock(mutex);
    EXPECT_EQ(answered, std::vector<std::string>{"get_version"});
  }
  auto all_in = [&] {
    std::lock_guard lock(mutex);
    return answered.size() == std::size(calls) + 1;
  };
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !all_in() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<std::string> expected = {"get_version"};
  for (const auto& [name, args] : calls)
    expected.push_back(name);
  std::lock_guard lock(mutex);
  EXPECT_EQ(answered, expected);
}

}  // namespace
}  // namespace corvel::testing

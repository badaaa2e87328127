// The core's own state: construction, the UI event channel, the pump's order, the dispatch of
// server messages, the project operations, initialisation with the pairing code, and the tick.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include <openssl/evp.h>

#include "app_core/core_tick.hpp"
#include "core/messages.hpp"
#include "core_fixture.hpp"
#include "util/build_info.hpp"

namespace corvel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class CoreTest : public CoreFixture {
 protected:
  void with_link() { link_ = attach_channel_link(core_); }
  void message(const std::string& type, Json value) { core_.handle_server_message(type, std::move(value)); }
  // The UI events so far, once the collector has caught up with `count` of them.
  std::vector<std::string> names_after(std::size_t count) {
    ui_.wait_until([&](const auto& events) { return events.size() >= count; }, 5s);
    return ui_.names_without_output();
  }
};

// ---- construction and events ----------------------------------------------------------------

TEST(CoreConstruction, NewCoreIsEmpty) {
  auto [core, events] = AppCore::create("0.1.2");
  EXPECT_TRUE(core.machine_id().empty());
  EXPECT_FALSE(core.has_link());
  EXPECT_FALSE(core.viewing());
  EXPECT_EQ(core.version(), "0.1.2");
  EXPECT_EQ(core.config(), Config{});
  EXPECT_EQ(core.config().server.host, "127.0.0.1");
  EXPECT_EQ(core.config().server.port, 8051);
  EXPECT_TRUE(core.sessions().empty());
  EXPECT_TRUE(core.quick_commands().empty());
  core.poll();  // a never-initialised core pumps without harm
}

TEST(CoreConstruction, EmitWaitsWhileTheChannelIsFullAndDropsWhenNobodyListens) {
  auto [core, events] = AppCore::create("0.1.2");
  for (std::size_t i = 0; i < kUiEventCapacity; ++i)
    core.emit_event(events::WsStatus{std::to_string(i)});
  auto blocked = std::async(std::launch::async, [&core] { core.emit_event(events::WsStatus{"last"}); });
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  auto first = events.try_recv();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::get<events::WsStatus>(*first.value).status, "0");
  EXPECT_EQ(blocked.wait_for(10s), std::future_status::ready);

  events.close();
  auto dropped = std::async(std::launch::async, [&core] { core.emit_event(events::WsAuthError{}); });
  EXPECT_EQ(dropped.wait_for(10s), std::future_status::ready);
}

TEST(CoreConstruction, DestroyingTheCoreStopsTheLinkFirst) {
  TestEnvironment env;
  std::optional<ChannelLink> link;
  {
    auto [core, events] = AppCore::create("0.1.2");
    link = attach_channel_link(core);
    core.sync_dirs();
  }
  auto all = link->take_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ((*all[0])["type"], "sync_dirs");
  EXPECT_FALSE(all[1].has_value());  // the stop value
}

TEST(CoreConstruction, ReplacingTheLinkStopsTheOldOne) {
  auto [core, events] = AppCore::create("0.1.2");
  ChannelLink first = attach_channel_link(core);
  ChannelLink second = attach_channel_link(core);
  auto old = first.take_all();
  ASSERT_EQ(old.size(), 1u);
  EXPECT_FALSE(old[0].has_value());
  EXPECT_TRUE(second.take_all().empty());
}

// ---- the pump -------------------------------------------------------------------------------

TEST_F(CoreTest, LinkEventsInArrivalOrder) {
  with_link();
  (void)link_.events.send(ws::Connected{});  // no machine id yet: no "auth"
  (void)link_.events.send(ws::Message{"list_dirs", Json{{"type", "list_dirs"}}});
  (void)link_.events.send(ws::Message{"view_start", Json{{"type", "view_start"}}});
  (void)link_.events.send(ws::Message{"auth_error", Json{{"type", "auth_error"}}});
  (void)link_.events.send(ws::Disconnected{});
  ::testing::internal::CaptureStderr();
  (void)link_.events.send(ws::Error{"parse error"});
  core_.poll();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[AppCore] WS error: parse error\n");
  EXPECT_THAT(types_of(link_.take_messages()), ElementsAre("dirs"));
  EXPECT_TRUE(core_.viewing());  // a disconnection keeps the view
  EXPECT_THAT(names_after(3), ElementsAre("ws:status", "ws:auth_error", "ws:status"));
  auto events = ui_.events();
  EXPECT_EQ(std::get<events::WsStatus>(events[0]).status, "connected");
  EXPECT_EQ(std::get<events::WsStatus>(events[2]).status, "disconnected");
}

TEST_F(CoreTest, ViewedSessionsSendOneDiffPerTickWithTheChangedRows) {
  with_link();
  ASSERT_TRUE(core_.start_session(make_project("v", "cat", "v"), 80, 24).ok());
  ASSERT_TRUE(core_.start_session(make_project("quiet", "cat", "q"), 80, 24).ok());
  message("view_start", Json::object());
  link_.take_messages();

  // Two outputs of one viewed session in one pass: one diff. The unviewed session sends nothing.
  (void)core_.output_sender("v").send(SessionOutput{"v", core_.sessions().at("v").serial, "line one\r\nline "});
  (void)core_.output_sender("v").send(SessionOutput{"v", core_.sessions().at("v").serial, "two\r\npartial"});
  core_.sessions().at("q").viewing = false;
  (void)core_.output_sender("q").send(SessionOutput{"q", core_.sessions().at("q").serial, "hidden\r\n"});
  core_.poll();
  auto sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(write_message(sent[0]),
            R"({"canvas":"diff","dir_id":"v","rows":{"0":"line one","1":"line two","2":"partial"},"type":"output"})");

  // Only the rows changed since: the partial line completed and a new one.
  (void)core_.output_sender("v").send(SessionOutput{"v", core_.sessions().at("v").serial, " done\r\n"});
  core_.poll();
  sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(write_message(sent[0]["rows"]), R"({"2":"partial done"})");

  // No output, no message.
  core_.poll();
  EXPECT_THAT(link_.take_messages(), IsEmpty());
}

// Diffs that the link had to drop used to leave the phone's screen broken for good; once the link
// has room again the session's whole screen goes out, and later diffs build on it.
TEST_F(CoreTest, DiffsTheLinkDroppedAreReplacedByTheWholeScreen) {
  link_ = attach_channel_link(core_, 4096);  // the service reads nothing until take_messages
  ASSERT_TRUE(core_.start_session(make_project("v", "cat", "v"), 80, 24).ok());
  message("view_start", Json::object());
  link_.take_messages();
  auto feed = [&](const std::string& text) {
    (void)core_.output_sender("v").send(SessionOutput{"v", core_.sessions().at("v").serial, text});
    core_.poll();
  };
  feed("first\r\n");  // a diff waits
  const Json one_off{{"type", "add_quick_cmd"}, {"command", std::string(4000, 'c')}, {"name", "n"}};
  core_.send_to_service(one_off);  // must go out: the diff makes room
  feed("second\r\n");              // stale at once
  feed("third");                   // the link is still more than half full: no whole screen yet

  auto sent = link_.take_messages();  // the service reads again
  ASSERT_EQ(sent.size(), 1u) << ::testing::PrintToString(types_of(sent)) << sent.back().dump().substr(0, 200);
  EXPECT_EQ(sent[0], one_off);
  core_.poll();
  sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(write_message(sent[0]),
            R"({"canvas":"full","dir_id":"v","lines":["first","second","third"],"type":"output"})");

  feed(" done\r\n");
  sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(write_message(sent[0]["rows"]), R"({"2":"third done"})");
}

TEST_F(CoreTest, ExitBeforeOutputOfTheSamePass) {
  ASSERT_TRUE(core_.start_session(make_project("e", "cat", "e"), 80, 24).ok());
  const SessionSerial serial = core_.sessions().at("e").serial;
  (void)core_.output_sender("e").send(SessionOutput{"e", serial, "last words\n"});
  (void)core_.exit_sender().send(SessionExit{"e", serial});
  (void)core_.exit_sender().send(SessionExit{"unknown", 99});
  core_.poll();
  EXPECT_TRUE(core_.sessions().empty());
}

// Guards against a pass that never ends: output queued faster than the canvases take it in kept
// the pump draining, with the core's lock held, for as long as the program kept writing.
TEST_F(CoreTest, OnePassTakesABoundedShareOfTheQueuedOutput) {
  ASSERT_TRUE(core_.start_session(make_project("f", "cat", "f"), 80, 24).ok());
  const SessionSerial serial = core_.sessions().at("f").serial;
  std::string megabyte;
  while (megabyte.size() < 1024 * 1024)
    megabyte += std::string(1023, 'x') + "\n";
  // The queue is bounded: the producer waits for the passes, as a pump does.
  Sender<SessionOutput> output = core_.output_sender("f");
  std::jthread producer([&, output]() mutable {
    for (int i = 0; i < 70; ++i)
      (void)output.send(SessionOutput{"f", serial, megabyte});
    (void)output.send(SessionOutput{"f", serial, "LAST-PIECE\n"});
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (output.queued() < output.capacity() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(output.queued(), output.capacity());
  core_.poll();
  EXPECT_THAT(screen_of(core_, "f"), Not(HasSubstr("LAST-PIECE")));
  // The rest follows, in order, on the next passes.
  EXPECT_TRUE(poll_until(
      core_, [&] { return screen_of(core_, "f").find("LAST-PIECE") != std::string::npos; }, 120s));
}

// A producer faster than the core waits for it instead of growing the queue: what it sent arrives
// whole and in order, and the queue never holds more than its capacity.
TEST_F(CoreTest, OutputQueueHoldsTheProducerUpAndKeepsOrder) {
  ASSERT_TRUE(core_.start_session(make_project("o", "cat", "o"), 250, 24).ok());
  const SessionSerial serial = core_.sessions().at("o").serial;
  Sender<SessionOutput> output = core_.output_sender("o");
  constexpr int kPieces = 2000;
  std::atomic<bool> done{false};
  std::jthread producer([&, output]() mutable {
    for (int i = 0; i < kPieces; ++i)
      (void)output.send(SessionOutput{"o", serial, "piece-" + std::to_string(i) + "\n"});
    done = true;
  });
  std::size_t most = 0;
  EXPECT_TRUE(poll_until(core_, [&] {
    most = std::max(most, output.queued());
    return done && output.queued() == 0;
  }));
  EXPECT_LE(most, output.capacity());
  EXPECT_NE(output.capacity(), 0u);
  // The last lines of the canvas are the last pieces, in order.
  const std::string screen = screen_of(core_, "o");
  EXPECT_THAT(screen, HasSubstr("piece-" + std::to_string(kPieces - 2) + "\npiece-" + std::to_string(kPieces - 1)));
}

// With nobody draining the UI channel, flooding sessions used to fill unbounded queues; and a core
// torn down then must still end every thread it started and every program, without waiting for the
// window.
TEST_F(CoreTest, CoreWithAFullUiChannelStaysBoundedAndTearsDownInOrder) {
  auto [core, ui_not_drained] = AppCore::create("0.1.2");
  std::vector<long> programs;
  std::vector<std::filesystem::path> pid_files;
  for (const char* id : {"f1", "f2"}) {
    pid_files.push_back(std::filesystem::temp_directory_path() /
                        ("corvel-flood-" + std::to_string(::getpid()) + "-" + id));
    const std::string command = "echo $$ > " + pid_files.back().string() + "; exec seq 1 1000000000";
    ASSERT_TRUE(core.start_session(make_project(id, command, id), 80, 24).ok());
  }
  for (const auto& file : pid_files) {
    long pid = 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pid == 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream(file) >> pid;
      if (pid == 0) std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(pid, 0);
    programs.push_back(pid);
    std::filesystem::remove(file);
  }
  ASSERT_TRUE(poll_until(core, [&] { return !screen_of(core, "f1").empty() && !screen_of(core, "f2").empty(); }));
  // The window takes nothing: the pumps wait on the full UI channel, the programs on their terminal.
  std::vector<Sender<SessionOutput>> outputs{core.output_sender("f1"), core.output_sender("f2")};
  for (int pass = 0; pass < 20; ++pass) {
    core.poll();
    for (const auto& output : outputs)
      EXPECT_LE(output.queued(), output.capacity());
    std::this_thread::sleep_for(10ms);
  }
  outputs.clear();
  { AppCore gone = std::move(core); }  // joins the pumps and the session threads
  for (long pid : programs) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    std::getline(stat, all);
    const bool running = !all.empty() && all[all.rfind(')') + 2] != 'Z';
    EXPECT_FALSE(running) << "program " << pid << " outlived its core";
    if (running) ::kill(static_cast<pid_t>(-pid), SIGKILL);
  }
}

// ---- server messages ------------------------------------------------------------------------

TEST_F(CoreTest, StopOnlyFromThePhone) {
  with_link();
  for (const char* id : {"a", "b"})
    ASSERT_TRUE(core_.start_session(make_project(id, "cat", id), 80, 24).ok());
  link_.take_messages();
  for (const Json& ignored : {Json{{"dir_id", "a"}}, Json{{"dir_id", "a"}, {"source_role", "Phone"}},
                              Json{{"dir_id", "a"}, {"source_role", 1}}}) {
    SCOPED_TRACE(ignored.dump());
    message("stop", ignored);
    EXPECT_EQ(core_.sessions().size(), 2u);
  }
  message("stop", Json{{"dir_id", "a"}, {"source_role", "phone"}});
  EXPECT_EQ(core_.sessions().count("a"), 0u);
  message("stop", Json{{"dir_id", ""}, {"source_role", "phone"}});  // empty id: every session
  EXPECT_TRUE(core_.sessions().empty());
  EXPECT_THAT(types_of(link_.take_messages()), ElementsAre("pty_status", "pty_status"));
}

TEST_F(CoreTest, StartFromThePhone) {
  with_link();
  core_.config().projects.push_back(make_project("known", "sh", "k1", std::nullopt, 1));

  message("start", Json{{"dir_id", "k1"}});  // no command: ignored even for a known project
  EXPECT_TRUE(core_.sessions().empty());

  // A known project starts with its own settings; the message's command is not used.
  message("start", Json{{"dir_id", "k1"}, {"command", "cat"}, {"cols", 120.0}, {"rows", 65536 + 33}});
  ASSERT_EQ(core_.sessions().count("k1"), 1u);
  EXPECT_EQ(core_.sessions().at("k1").project.command, "sh");
  EXPECT_FALSE(core_.sessions().at("k1").canvas.raw());
  core_.send_input(std::string("k1"), "stty size\r");
  EXPECT_TRUE(wait_screen("k1", "33 80")) << screen_of(core_, "k1");

  // Starting it again is logged and not answered.
  link_.take_messages();
  message("start", Json{{"dir_id", "k1"}, {"command", "cat"}});
  EXPECT_THAT(env_.log_text(), HasSubstr("[core] remote start_session err: 该项目已在运行\n"));
  EXPECT_THAT(link_.take_messages(), IsEmpty());

  // Without an id: a project made from the message under the empty id, Raw, no working directory.
  message("start", Json{{"command", "sh"}, {"cols", "120"}});
  ASSERT_EQ(core_.sessions().count(""), 1u);
  const Session& made = core_.sessions().at("");
  EXPECT_EQ(made.project, (ProjectDir{std::string(), "sh", "", "sh", std::nullopt, 0}));
  EXPECT_TRUE(made.canvas.raw());
  core_.send_input(std::string(""), "stty size\r");
  EXPECT_TRUE(wait_screen("", "24 80")) << screen_of(core_, "");
  EXPECT_EQ(core_.config().projects.size(), 1u);  // not added to the list

  // An unknown id with name and cwd.
  message("start", Json{{"dir_id", "r9"}, {"command", "cat"}, {"name", "remote"}, {"cwd", "/tmp"}});
  ASSERT_EQ(core_.sessions().count("r9"), 1u);
  EXPECT_EQ(core_.sessions().at("r9").project, (ProjectDir{"r9", "remote", "/tmp", "cat", std::nullopt, 0}));
}

TEST_F(CoreTest, InputResizeAndRelayFindTheirSession) {
  message("input", Json{{"data", "nobody\r"}});  // no session: nothing
  message("resize", Json{{"cols", 100}});
  ASSERT_TRUE(core_.start_session(make_project("s", "sh", "s"), 80, 24).ok());
  message("resize", Json{{"dir_id", "s"}, {"cols", 100}});  // rows default to 30 here
  // Input and resize travel on separate channels: ask until the new size shows.
  int asked = 0;
  EXPECT_TRUE(poll_until(core_, [&] {
    if (asked++ % 25 == 0) message("input", Json{{"dir_id", "s"}, {"data", "stty size\r"}});
    return screen_of(core_, "s").find("30 100") != std::string::npos;
  }));
  message("relay", Json{{"data", "echo relayed-$((2*3))\r"}});
  EXPECT_TRUE(wait_screen("s", "relayed-6"));
  message("input", Json{{"dir_id", ""}, {"data", "echo empty-id-$((3*3))\r"}});  // an empty id: the first session
  EXPECT_TRUE(wait_screen("s", "empty-id-9"));
  message("input", Json{{"dir_id", "s"}});  // empty text is sent too: harmless
  message("input", Json{{"dir_id", "other"}, {"data", "echo lost\r"}});
  message("input", Json{{"dir_id", "s"}, {"data", "echo end-$((1+1))mark\r"}});
  EXPECT_TRUE(wait_screen("s", "end-2mark"));
  EXPECT_THAT(screen_of(core_, "s"), Not(HasSubstr("lost")));
}

// The tick runs quick passes between periods while the phone's input waits for its answer, so the
// echo is not held back a whole period; only input that reached a session asks for them, and only
// for a while.
TEST_F(CoreTest, TypedPhoneInputAsksForEchoPassesForAWhile) {
  message("input", Json{{"data", "nobody\r"}});
  EXPECT_FALSE(core_.take_echo_follow_up());
  ASSERT_TRUE(core_.start_session(make_project("s", "cat", "s"), 80, 24).ok());
  core_.send_input(std::string("s"), "typed in the window");  // the window sees its own echo at once
  EXPECT_FALSE(core_.take_echo_follow_up());
  message("input", Json{{"dir_id", "s"}, {"data", "a"}});
  EXPECT_TRUE(core_.take_echo_follow_up());
  EXPECT_TRUE(poll_until(core_, [&] { return !core_.take_echo_follow_up(); }));
}

// Two viewed sessions, "typed" and "bulk", that print nothing after "ready" (the terminal's own echo
// off), all their diffs so far taken: what they print next is what a test hands their queues.
class QuietPairTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    with_link();
    message("view_start", Json::object());
    for (const char* id : {"typed", "bulk"}) {
      ASSERT_TRUE(core_.start_session(make_project(id, "stty -echo; echo ready; exec sleep 60", id), 80, 24).ok());
      ASSERT_TRUE(wait_screen(id, "ready"));
    }
    core_.poll(AppCore::Pass::Period);
    link_.take_messages();
  }
  // Output of a session, as its pump hands it to the core.
  void prints(const std::string& id, std::string text) {
    (void)core_.output_sender(id).send(SessionOutput{id, core_.sessions().at(id).serial, std::move(text)});
  }
};

// Between periods a pass sends the diffs of a session that answers the phone's input, and nothing
// for a session that writes by itself: bulk output keeps its pace of one diff per period. The
// answer may come in pieces (a late prompt, the echo, the command's reply): each goes at once, up to
// a few diffs per input, and then the session is back at the period's pace.
TEST_F(QuietPairTest, PassBetweenPeriodsSendsOnlyTheAnswersToThePhone) {
  prints("bulk", "by itself\n");
  message("input", Json{{"dir_id", "typed"}, {"data", "k"}});
  prints("typed", "k");
  core_.poll(AppCore::Pass::Between);
  auto sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["dir_id"], "typed");
  EXPECT_TRUE(core_.take_echo_follow_up()) << "the reply may still come";

  // The rest of the reply, piece by piece: the first pieces go at once, then the period's pace.
  std::vector<std::string> at_once;
  for (int piece = 0; piece < 6; ++piece) {
    prints("typed", "\r\nreply " + std::to_string(piece));
    core_.poll(AppCore::Pass::Between);
    for (const auto& diff : link_.take_messages()) at_once.push_back(diff.dump());
  }
  ASSERT_EQ(at_once.size(), 3u) << "the echo and three pieces of its reply go between periods";
  EXPECT_THAT(at_once.back(), HasSubstr("reply 2"));
  EXPECT_FALSE(core_.take_echo_follow_up());
  core_.poll(AppCore::Pass::Period);
  sent = link_.take_messages();
  std::map<std::string, std::string> by_session;
  for (const auto& diff : sent) by_session[diff["dir_id"].get<std::string>()] = diff.dump();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(by_session["bulk"], HasSubstr("by itself"));
  EXPECT_THAT(by_session["typed"], HasSubstr("reply 5"));
}

// An answer to the phone does not wait for another session's backlog: the pass that takes the
// answer in sends its diff after that round, and the backlog goes in on the passes that follow.
TEST_F(QuietPairTest, AnAnswerGoesOutBeforeAnotherSessionsBacklogIsFed) {
  for (int piece = 0; piece < 16; ++piece)
    prints("bulk", "backlog " + std::to_string(piece) + "\r\n");
  message("input", Json{{"dir_id", "typed"}, {"data", "k"}});
  prints("typed", "k");
  core_.poll(AppCore::Pass::Between);
  auto sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["dir_id"], "typed");
  EXPECT_THAT(screen_of(core_, "bulk"), Not(HasSubstr("backlog 15")));
  EXPECT_TRUE(poll_until(core_, [&] { return screen_of(core_, "bulk").find("backlog 15") != std::string::npos; }));
}

TEST_F(CoreTest, AuthOkReplacesQuickCommandsAndProjectsInOrder) {
  with_link();
  core_.config().projects.push_back(make_project("local", "cat", "l1", "-n"));
  ::testing::internal::CaptureStderr();
  message("auth_ok", Json{{"type", "auth_ok"},
                          {"quick_commands", Json::array({Json{{"id", "7"}, {"command", "ls"}}})},
                          {"project_dirs",
                           Json::array({Json{{"name", "remote"}, {"path", "/srv"}, {"command", "make"}},
                                        Json{{"id", "l1"}, {"name", "local2"}, {"path", "/p"}, {"command", "cat"}}})}});
  std::string trace = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(trace, HasSubstr(std::string(kTraceTag) + "quick_commands from server: "));
  EXPECT_THAT(trace,
              HasSubstr(std::string(kTraceTag) + "parsed quick_commands: [QuickCommand { id: 7, command: \"ls\" }]\n"));
  EXPECT_EQ(core_.quick_commands(), (std::vector<QuickCommand>{{7, "ls"}}));
  ASSERT_EQ(core_.config().projects.size(), 2u);
  EXPECT_EQ(core_.config().projects[0].id, make_project_id("remote", "/srv"));
  EXPECT_EQ(core_.config().projects[1].args, std::optional<std::string>("-n"));  // fallback by id
  EXPECT_THAT(names_after(3), ElementsAre("quick:commands", "projects:changed", "ws:authenticated"));
  EXPECT_EQ(std::get<events::WsAuthenticated>(ui_.events()[2]).message["type"], "auth_ok");
  auto sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], sync_dirs_message(core_.config().projects));

  // An empty list keeps the local one (ids filled in) and the stored quick commands.
  ui_.clear();
  core_.config().projects.push_back(make_project("no-id", "cat"));
  message("auth_ok", Json{{"project_dirs", Json::array()}});
  EXPECT_EQ(core_.config().projects.size(), 3u);
  EXPECT_EQ(core_.config().projects[2].id, make_project_id("no-id", core_.config().projects[2].path));
  EXPECT_EQ(core_.quick_commands().size(), 1u);
  EXPECT_THAT(names_after(1), ElementsAre("ws:authenticated"));
  EXPECT_THAT(types_of(link_.take_messages()), ElementsAre("sync_dirs"));
}

TEST_F(CoreTest, SmallAnswers) {
  with_link();
  core_.config().projects = {make_project("a", "cat", "a1"), make_project("b", "cat")};
  message("list_dirs", Json::object());
  message("bind_ok", Json::object());  // no machine id: no "auth"
  message("quick_commands", Json{{"commands", "not an array"}});
  message("quick_commands", Json{{"commands", Json::array({Json{{"id", 3}, {"command", "pwd"}}})}});
  message("", Json{{"dir_id", "a1"}});
  message("unknown", Json::object());
  message("view_start", Json::array());
  auto sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], dirs_message(core_.config().projects));
  EXPECT_EQ(write_message(sent[1]), R"({"dir_id":"a1","mode":0,"type":"streaming_mode"})");
  EXPECT_EQ(core_.quick_commands(), (std::vector<QuickCommand>{{3, "pwd"}}));
  EXPECT_THAT(names_after(1), ElementsAre("quick:commands"));
}

TEST_F(CoreTest, ViewStartSendsModesStatusAndSnapshots) {
  with_link();
  core_.config().projects = {make_project("a", "cat", "a", std::nullopt, 1), make_project("n", "cat")};
  ASSERT_TRUE(core_.start_session(make_project("a", "cat", "a"), 80, 24).ok());
  ASSERT_TRUE(core_.start_session(make_project("e", "cat", "e"), 80, 24).ok());
  (void)core_.output_sender("a").send(SessionOutput{"a", core_.sessions().at("a").serial, "hello\r\nwor"});
  core_.poll();
  link_.take_messages();
  ui_.clear();

  message("view_start", Json::object());
  auto sent = link_.take_messages();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_EQ(write_message(sent[0]), R"({"dir_id":"a","mode":1,"type":"streaming_mode"})");
  // Per session: its status, then its snapshot when it has one; the session "e" has none.
  std::vector<std::string> rest;
  for (std::size_t i = 1; i < sent.size(); ++i)
    rest.push_back(write_message(sent[i]));
  const std::string status_a = write_message(pty_status_running_message(make_project("a", "cat", "a")));
  const std::string full_a = R"({"canvas":"full","dir_id":"a","lines":["hello","wor"],"type":"output"})";
  const std::string status_e = write_message(pty_status_running_message(make_project("e", "cat", "e")));
  if (rest.size() == 3 && rest[0] == status_e) {
    EXPECT_THAT(rest, ElementsAre(status_e, status_a, full_a));
  } else {
    EXPECT_THAT(rest, ElementsAre(status_a, full_a, status_e));
  }
  EXPECT_TRUE(core_.sessions().at("a").viewing);

  // The next diff holds only what changed after the snapshot.
  (void)core_.output_sender("a").send(SessionOutput{"a", core_.sessions().at("a").serial, "ld\r\n"});
  core_.poll();
  sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(write_message(sent[0]["rows"]), R"({"1":"world"})");
  // No UI event of its own (the sessions' own running notices may still come in).
  for (const auto& name : ui_.names_without_output())
    EXPECT_EQ(name, "pty:running");

  message("view_stop", Json::object());
  EXPECT_FALSE(core_.viewing());
  (void)core_.output_sender("a").send(SessionOutput{"a", core_.sessions().at("a").serial, "more\r\n"});
  core_.poll();
  EXPECT_THAT(link_.take_messages(), IsEmpty());
}

TEST_F(CoreTest, SetStreamingMode) {
  with_link();
  core_.config().projects = {make_project("a", "cat", "a", std::nullopt, 1), make_project("b", "cat", "")};
  ASSERT_TRUE(core_.start_session(make_project("a", "cat", "a", std::nullopt, 1), 80, 24).ok());
  link_.take_messages();

  message("set_streaming_mode", Json{{"dir_id", "a"}, {"mode", 2}});
  EXPECT_EQ(core_.config().projects[0].streaming_mode, 0);
  EXPECT_TRUE(core_.sessions().at("a").canvas.raw());
  auto sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["type"], "sync_dirs");
  EXPECT_EQ(write_message(sent[1]), R"({"dir_id":"a","mode":0,"type":"streaming_mode"})");
  EXPECT_THAT(names_after(1), Not(IsEmpty()));

  message("set_streaming_mode", Json{{"dir_id", "a"}, {"mode", 1}});
  EXPECT_FALSE(core_.sessions().at("a").canvas.raw());
  EXPECT_EQ(write_message(link_.take_messages().at(1)), R"({"dir_id":"a","mode":1,"type":"streaming_mode"})");

  // No "dir_id": the project whose id is the empty text.
  message("set_streaming_mode", Json{{"mode", 1}});
  EXPECT_EQ(core_.config().projects[1].streaming_mode, 1);
  link_.take_messages();

  // An id that no project has changes nothing, even with a session under it.
  ASSERT_TRUE(core_.start_session(make_project("x", "cat", "x"), 80, 24).ok());
  link_.take_messages();
  message("set_streaming_mode", Json{{"dir_id", "x"}, {"mode", 1}});
  EXPECT_TRUE(core_.sessions().at("x").canvas.raw());
  EXPECT_THAT(link_.take_messages(), IsEmpty());
}

// ---- project operations ---------------------------------------------------------------------

TEST_F(CoreTest, AddKeepsToTenAndToUniqueNames) {
  with_link();
  for (int i = 0; i < 9; ++i)
    ASSERT_TRUE(*core_.add_project(make_project("p" + std::to_string(i), "cat")));
  EXPECT_EQ(*core_.add_project(make_project("Test", "cat", "")), true);
  EXPECT_EQ(core_.config().projects.back().id, std::optional<std::string>(""));
  auto refused = core_.add_project(make_project("eleventh", "cat"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "项目目录最多 10 个");

  core_.config().projects.pop_back();
  link_.take_messages();
  ASSERT_TRUE(ui_.wait_until([](const auto& events) { return events.size() >= 10; }));
  ui_.clear();
  core_.config().projects.push_back(make_project("Test", "cat"));
  core_.config().projects.erase(core_.config().projects.begin());
  EXPECT_EQ(*core_.add_project(make_project("Test", "other")), false);
  EXPECT_THAT(link_.take_messages(), IsEmpty());
  EXPECT_EQ(*core_.add_project(make_project("test", "cat", "p1")), true);  // a duplicate id stays
  EXPECT_EQ(core_.config().projects.back().id, std::optional<std::string>("p1"));
  EXPECT_EQ(core_.config().projects.size(), 10u);
  EXPECT_THAT(types_of(link_.take_messages()), ElementsAre("sync_dirs"));
  EXPECT_THAT(names_after(1), ElementsAre("projects:changed"));
}

TEST_F(CoreTest, TwelveProjectsFromTheFileStayWhole) {
  for (int i = 0; i < 12; ++i)
    core_.config().projects.push_back(make_project("f" + std::to_string(i), "cat"));
  EXPECT_EQ(core_.add_project(make_project("new", "cat")).error(), "项目目录最多 10 个");
  EXPECT_EQ(core_.config().projects.size(), 12u);
}

TEST_F(CoreTest, UpdateKeepsTheIdAndReportsModeChanges) {
  with_link();
  core_.config().projects = {make_project("a", "cat", "a1"), make_project("plain", "cat")};
  EXPECT_FALSE(core_.update_project("missing", make_project("x", "cat")));
  EXPECT_THAT(link_.take_messages(), IsEmpty());

  EXPECT_TRUE(core_.update_project("a", make_project("renamed", "cat -n", "zz")));
  EXPECT_EQ(core_.config().projects[0], make_project("renamed", "cat -n", "a1"));
  EXPECT_THAT(types_of(link_.take_messages()), ElementsAre("sync_dirs"));

  EXPECT_TRUE(core_.update_project("renamed", make_project("renamed", "cat", std::nullopt, std::nullopt, 1)));
  auto sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(write_message(sent[1]), R"({"dir_id":"a1","mode":1,"type":"streaming_mode"})");

  // Without an id: stays without, and no "streaming_mode" is sent.
  EXPECT_TRUE(core_.update_project("plain", make_project("plain", "cat", "given", std::nullopt, 1)));
  EXPECT_EQ(core_.config().projects[1].id, std::nullopt);
  EXPECT_THAT(types_of(link_.take_messages()), ElementsAre("sync_dirs"));
}

TEST_F(CoreTest, DeleteStopsTheRunningSessionFirst) {
  with_link();
  core_.config().projects = {make_project("a", "cat", "a1"), make_project("b", "cat", "b1")};
  ASSERT_TRUE(core_.start_project("a", 80, 24).ok());
  ASSERT_TRUE(ui_.wait_until([](const auto& events) { return events.size() >= 2; }));
  link_.take_messages();
  ui_.clear();
  EXPECT_FALSE(core_.delete_project("zzz"));
  EXPECT_TRUE(core_.delete_project("a"));
  EXPECT_TRUE(core_.sessions().empty());
  EXPECT_EQ(core_.config().projects, (std::vector<ProjectDir>{make_project("b", "cat", "b1")}));
  auto sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(write_message(sent[0]), R"({"dir_id":"a1","status":"stopped","type":"pty_status"})");
  EXPECT_EQ(sent[1]["type"], "sync_dirs");
  EXPECT_THAT(names_after(2), ElementsAre("pty:exit", "projects:changed"));
}

// ---- link address, initialisation and pairing ------------------------------------------------

TEST(LinkAddress, FromTheServerSection) {
  struct Row {
    const char* note;
    ServerConfig server;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"defaults: the built-in service", ServerConfig{}, builtin_link_address()},
      {"a url wins, even with the default host", ServerConfig{"127.0.0.1", 8051, "wss://x.example/y?a=1"},
       "wss://x.example/y?a=1"},
      {"another host and port", ServerConfig{"localhost", 9000, std::nullopt}, "ws://localhost:9000/ws"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.note);
    EXPECT_EQ(link_address_for(row.server), row.expected);
  }
  EXPECT_EQ(builtin_link_address(), std::string("wss://") + build_info::kServiceHost + "/corvel/ws");
}

std::vector<unsigned char> base64_decode(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it)
    ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string read_qr(const std::filesystem::path& png) {
  std::string command = "zbarimg --raw -q " + png.string() + " 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
      out.append(buffer, n);
    ::pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

TEST_F(CoreTest, InitWithAnUnsupportedAddressStillShowsThePairingCode) {
  env_.write_config("server:\n  url: \"http://127.0.0.1:1/ws\"\nupdate_check: false\n");
  ::testing::internal::CaptureStderr();
  core_.init();
  std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(errors, HasSubstr("[AppCore] WS connect error: Unsupported scheme: http\n"));
  EXPECT_FALSE(core_.has_link());
  EXPECT_EQ(core_.machine_id().size(), 8u);
  EXPECT_THAT(names_after(3), ElementsAre("machine:id", "qr:code", "ws:status"));
  auto events = ui_.events();
  EXPECT_EQ(std::get<events::MachineId>(events[0]).machine_id, core_.machine_id());
  EXPECT_EQ(std::get<events::WsStatus>(events[2]).status, "就绪");

  // The pairing image reads back, with a real QR reader, as the address and the machine id.
  const std::string& url = std::get<events::QrCode>(events[1]).data_url;
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url.rfind(prefix, 0), 0u);
  auto png = base64_decode(url.substr(prefix.size()));
  ASSERT_FALSE(png.empty());
  auto file = env_.dir() / "pairing.png";
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  EXPECT_EQ(read_qr(file), "http://127.0.0.1:1/ws?machine=" + core_.machine_id());

  std::string log = env_.log_text();
  EXPECT_THAT(log, HasSubstr("[core] init start\n"));
  EXPECT_THAT(log, HasSubstr("[core] config loaded, update_check=false\n"));
}

TEST_F(CoreTest, InitQueuesAuthAndASecondFailedRunKeepsTheFirstLink) {
  // A loopback address other than the built-in one, on a closed port: no name lookup.
  env_.write_config("server:\n  host: 127.0.0.2\n  port: 9\nupdate_check: false\n");
  core_.init();
  ASSERT_TRUE(core_.has_link());
  EXPECT_EQ(core_.config().server.host, "127.0.0.2");

  env_.write_config("server:\n  url: \"ftp://x\"\nupdate_check: false\n");
  ::testing::internal::CaptureStderr();
  core_.init();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("[AppCore] WS connect error: Unsupported scheme: ftp\n"));
  EXPECT_TRUE(core_.has_link());
  EXPECT_EQ(core_.config().server.url, std::optional<std::string>("ftp://x"));
}

// ---- the tick -------------------------------------------------------------------------------

TEST(CoreTick, PumpsANeverInitialisedCoreAndSkipsWhilePoisoned) {
  TestEnvironment env;
  auto [core, ui] = AppCore::create("0.1.2");
  ChannelLink link = attach_channel_link(core);
  CoreHolder holder(std::move(core));
  {
    std::jthread tick([&](std::stop_token stop) { run_core_ticks(holder, stop, 20ms); });
    (void)link.events.send(ws::Connected{});
    auto got = ui.recv_timeout(10s);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::get<events::WsStatus>(*got.value).status, "connected");

    // A holder that failed inside poisons the lock; the tick keeps running but leaves the core alone.
    auto failed = holder.with([](AppCore&) { throw std::runtime_error("boom"); });
    EXPECT_FALSE(failed.ok());
    EXPECT_TRUE(holder.poisoned());
    (void)link.events.send(ws::Disconnected{});
    EXPECT_EQ(ui.recv_timeout(600ms).status, RecvStatus::Timeout);
    EXPECT_EQ(holder.with([](AppCore&) {}).error(), kPoisonedLockText);
  }
}

}  // namespace
}  // namespace corvel::testing

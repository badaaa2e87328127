// Sessions run by the core: how commands are started, the start and stop paths, stop-all, the
// first session, and the guard against a stopped session's late notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core_fixture.hpp"

namespace corvel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(SessionCommand, TableOfCommands) {
  struct Row {
    const char* note;
    std::string command;
    std::optional<std::string> args;
    SessionCommand expected;
  };
  using K = SessionCommand::Kind;
  const std::vector<Row> rows = {
      {"the Windows shell by its short name", "cmd", std::nullopt, {K::Program, "cmd"}},
      {"blanks and capitals still name the shell; the text stays as stored",
       " CMD.EXE ",
       std::nullopt,
       {K::Program, " CMD.EXE "}},
      {"a bare shell drops its arguments", "pwsh.exe", "-NoLogo", {K::Program, "pwsh.exe"}},
      {"powershell without .exe is not a bare shell", "powershell", std::nullopt, {K::ShellLine, "powershell"}},
      {"command and arguments joined by one blank", "git", "log --oneline", {K::ShellLine, "git log --oneline"}},
      {"empty arguments still add the blank", "git", "", {K::ShellLine, "git "}},
      {"a POSIX shell by name", "bash", std::nullopt, {K::Program, "bash"}},
      {"a POSIX shell by path drops its arguments", "/bin/sh", "-x", {K::Program, "/bin/sh"}},
      {"tabs and capitals around a POSIX shell", "\tZsh ", std::nullopt, {K::Program, "\tZsh "}},
      {"an ideographic space is white space too", "\u3000bash", std::nullopt, {K::Program, "\u3000bash"}},
      {"the Kelvin sign lower-cases to k", "\u212Ash", std::nullopt, {K::Program, "\u212Ash"}},
      {"a shell with an option inside the command is a command line",
       "bash -l",
       std::nullopt,
       {K::ShellLine, "bash -l"}},
      {"a name that merely starts like a shell", "shellcheck", "x.sh", {K::ShellLine, "shellcheck x.sh"}},
      {"a relative path is run by the shell", "./sh", std::nullopt, {K::ShellLine, "./sh"}},
      {"full-width letters are not ASCII letters",
       "\uFF43\uFF4D\uFF44",
       std::nullopt,
       {K::ShellLine, "\uFF43\uFF4D\uFF44"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.note);
    ProjectDir project = make_project("p", row.command, "id1", row.args);
    EXPECT_EQ(session_command_for(project), row.expected);
  }
}

class SessionControl : public CoreFixture {
 protected:
  SessionControl() { link_ = attach_channel_link(core_); }
};

TEST_F(SessionControl, StartReportsRunningAndRunsTheCommand) {
  ProjectDir project = make_project("demo", "printf", "p1", "'%s-%s\\n' one two");
  ASSERT_TRUE(core_.start_session(project, 80, 24).ok());

  ASSERT_EQ(core_.sessions().count("p1"), 1u);
  EXPECT_EQ(core_.sessions().at("p1").project, project);
  auto sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(write_message(sent[0]), write_message(Json{{"command", "printf"},
                                                       {"cwd", project.path},
                                                       {"dir_id", "p1"},
                                                       {"name", "demo"},
                                                       {"status", "running"},
                                                       {"type", "pty_status"}}));
  ASSERT_TRUE(ui_.wait_until([](const auto& events) {
    return !events.empty() && std::holds_alternative<events::PtyRunning>(events.front());
  }));
  EXPECT_EQ(std::get<events::PtyRunning>(ui_.events().front()).project, project);
  // The program ends by itself: its output reached the page; the core drops it without a message.
  ASSERT_TRUE(poll_until(core_, [&] { return core_.sessions().empty(); }));
  EXPECT_TRUE(ui_.wait_until([](const auto& events) {
    for (const auto& event : events) {
      if (auto* output = std::get_if<events::PtyOutput>(&event);
          output && output->data.find("one-two") != std::string::npos)
        return true;
    }
    return false;
  }));
  EXPECT_TRUE(ui_.wait_until([](const auto& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const AppEvent& e) { return std::holds_alternative<events::PtyExit>(e); });
  }));
  EXPECT_TRUE(link_.take_messages().empty());
  EXPECT_THAT(env_.log_text(), HasSubstr("[core] start_session id=p1 cmd=printf\n"));
}

TEST_F(SessionControl, RefusesUnknownNamesAndSecondStarts) {
  auto missing = core_.start_project("nope", 80, 24);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Project not found: nope");

  // Two projects without id share the empty session id.
  ASSERT_TRUE(core_.start_session(make_project("a", "cat"), 80, 24).ok());
  EXPECT_EQ(core_.sessions().count(""), 1u);
  auto second = core_.start_session(make_project("b", "cat"), 80, 24);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "该项目已在运行");
  EXPECT_EQ(core_.sessions().at("").project.name, "a");

  core_.config().projects.push_back(make_project("named", "cat", "n1"));
  ASSERT_TRUE(core_.start_project("named", 80, 24).ok());
  EXPECT_EQ(core_.sessions().count("n1"), 1u);
  EXPECT_EQ(core_.start_project("named", 80, 24).error(), "该项目已在运行");
}

TEST_F(SessionControl, StreamingModeDecidesTheCanvasAndTheLogLine) {
  struct Row {
    std::uint8_t mode;
    bool raw;
    const char* text;
  };
  for (const Row& row : {Row{1, false, "Optimized"}, Row{0, true, "Raw"}, Row{2, true, "Raw"}}) {
    SCOPED_TRACE(row.text);
    std::string id = "m" + std::to_string(row.mode);
    ASSERT_TRUE(core_.start_session(make_project(id, "cat", id, std::nullopt, row.mode), 80, 24).ok());
    EXPECT_EQ(core_.sessions().at(id).canvas.raw(), row.raw);
    EXPECT_THAT(env_.log_text(), HasSubstr("[core] session " + id + " streaming_mode=" + row.text + "\n"));
  }
}

TEST_F(SessionControl, EmptyWorkingDirectoryStartsInTheHomeFolder) {
  ProjectDir project = make_project("home", "pwd", "h1");
  project.path = "";
  ASSERT_TRUE(core_.start_session(project, 80, 24).ok());
  EXPECT_TRUE(poll_until(core_, [&] {
    auto names = ui_.names();
    return std::find(names.begin(), names.end(), "pty:exit") != names.end();
  }));
  bool seen = false;
  for (const auto& event : ui_.events()) {
    if (auto* output = std::get_if<events::PtyOutput>(&event)) {
      seen = seen || output->data.find((env_.dir() / "home").string()) != std::string::npos;
    }
  }
  EXPECT_TRUE(seen);
}

TEST_F(SessionControl, BareShellIsStartedItselfAndTakesInput) {
  ASSERT_TRUE(core_.start_session(make_project("shell", "sh", "s1", "-c 'echo args-used'"), 80, 24).ok());
  core_.send_input(std::string("s1"), "echo sum-$((40+2))\r");
  EXPECT_TRUE(wait_screen("s1", "sum-42"));
  EXPECT_THAT(screen_of(core_, "s1"), Not(HasSubstr("args-used\n")));
}

TEST_F(SessionControl, StopSendsStoppedAndExitOnceAndNothingLater) {
  ASSERT_TRUE(core_.start_session(make_project("c", "cat", "c1"), 80, 24).ok());
  ASSERT_TRUE(ui_.wait_until([](const auto& events) { return events.size() >= 2; }));  // both running notices
  link_.take_messages();
  ui_.clear();

  core_.stop_session("c1");
  EXPECT_TRUE(core_.sessions().empty());
  auto sent = link_.take_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(write_message(sent[0]), R"({"dir_id":"c1","status":"stopped","type":"pty_status"})");
  ASSERT_TRUE(ui_.wait_until([](const auto& events) { return !events.empty(); }));

  // The stopped session reports no exit of its own, now or later.
  std::this_thread::sleep_for(1500ms);
  core_.poll();
  EXPECT_THAT(ui_.names_without_output(), ElementsAre("pty:exit"));
  EXPECT_TRUE(link_.take_messages().empty());

  // A second stop of the same id does nothing.
  core_.stop_session("c1");
  EXPECT_TRUE(link_.take_messages().empty());
  EXPECT_THAT(ui_.names_without_output(), ElementsAre("pty:exit"));
}

TEST_F(SessionControl, StopWithoutIdStopsEverySession) {
  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(core_.start_session(make_project(id, "cat", id), 80, 24).ok());
  link_.take_messages();
  core_.stop_project(std::nullopt);
  EXPECT_TRUE(core_.sessions().empty());
  auto sent = link_.take_messages();
  std::vector<std::string> stopped;
  for (const auto& message : sent) {
    EXPECT_EQ(message["status"], "stopped");
    stopped.push_back(message["dir_id"]);
  }
  std::sort(stopped.begin(), stopped.end());
  EXPECT_THAT(stopped, ElementsAre("a", "b", "c"));
  ASSERT_TRUE(ui_.wait_until([](const auto& events) {
    return std::count_if(events.begin(), events.end(),
                         [](const AppEvent& e) { return std::holds_alternative<events::PtyExit>(e); }) == 3;
  }));
}

TEST_F(SessionControl, InputWithoutIdGoesToTheFirstSession) {
  core_.send_input(std::nullopt, "nobody listens\r");  // no session: nothing happens
  core_.resize_session(std::nullopt, 100, 40);
  EXPECT_EQ(core_.session_for(std::nullopt), nullptr);

  ASSERT_TRUE(core_.start_session(make_project("c", "cat", "c1"), 80, 24).ok());
  EXPECT_EQ(core_.session_for(std::nullopt), &core_.sessions().at("c1"));
  EXPECT_EQ(core_.session_for(std::string("c1")), &core_.sessions().at("c1"));
  EXPECT_EQ(core_.session_for(std::string("other")), nullptr);  // an id never falls back to the first
  core_.send_input(std::nullopt, "typed-once\r");
  core_.send_input(std::string("other"), "lost\r");
  EXPECT_TRUE(wait_screen("c1", "typed-once"));
  EXPECT_THAT(screen_of(core_, "c1"), Not(HasSubstr("lost")));
}

TEST_F(SessionControl, ResizeReachesExactlyOneOfTwoSessions) {
  // Run by the shell without job control, so the whole script gets the terminal's SIGWINCH.
  const std::string script = "trap 'stty size' WINCH; echo ready; while :; do sleep 0.05; done";
  ASSERT_TRUE(core_.start_session(make_project("a", script, "a"), 80, 24).ok());
  ASSERT_TRUE(core_.start_session(make_project("b", script, "b"), 80, 24).ok());
  ASSERT_TRUE(wait_screen("a", "ready"));
  ASSERT_TRUE(wait_screen("b", "ready"));

  core_.resize_session(std::nullopt, 100, 40);
  auto resized = [&] {
    int count = 0;
    for (const char* id : {"a", "b"})
      count += screen_of(core_, id).find("40 100") != std::string::npos;
    return count;
  };
  ASSERT_TRUE(poll_until(core_, [&] { return resized() >= 1; }));
  poll_until(
      core_, [] { return false; }, 500ms);
  EXPECT_EQ(resized(), 1);
  const std::string first = core_.sessions().begin()->first;
  EXPECT_THAT(screen_of(core_, first), HasSubstr("40 100"));
}

TEST_F(SessionControl, RunningProjectsKeepTheRecordAsStarted) {
  core_.config().projects.push_back(make_project("p", "cat", "p1"));
  ASSERT_TRUE(core_.start_project("p", 80, 24).ok());
  ProjectDir changed = make_project("p", "cat -n", "other-id", "--x", 1);
  ASSERT_TRUE(core_.update_project("p", changed));
  auto running = core_.get_running_projects();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0], make_project("p", "cat", "p1"));
  EXPECT_FALSE(core_.sessions().at("p1").canvas.raw());  // the mode switched at once
}

TEST_F(SessionControl, ViewingFlagFollowsTheCoreAtStart) {
  ASSERT_TRUE(core_.start_session(make_project("a", "cat", "a"), 80, 24).ok());
  EXPECT_FALSE(core_.sessions().at("a").viewing);
  core_.handle_server_message("view_start", Json::object());
  ASSERT_TRUE(core_.start_session(make_project("b", "cat", "b"), 80, 24).ok());
  EXPECT_TRUE(core_.sessions().at("a").viewing);
  EXPECT_TRUE(core_.sessions().at("b").viewing);
}

TEST_F(SessionControl, ProgramThatCannotStartEndsLikeAnExit) {
  // "cmd" is a bare shell name that this machine lacks: the spawn fails in the session.
  ASSERT_TRUE(core_.start_session(make_project("w", "cmd", "w1"), 80, 24).ok());
  ASSERT_TRUE(poll_until(core_, [&] { return core_.sessions().empty(); }));
  EXPECT_TRUE(ui_.wait_until([](const auto& events) {
    return std::any_of(events.begin(), events.end(),
                       [](const AppEvent& e) { return std::holds_alternative<events::PtyExit>(e); });
  }));
}

// Guards against a stopped session's exit notice or late output acting on a new session that was
// started under the same id before the pump drained them.
TEST_F(SessionControl, StaleNoticesOfAStoppedSessionAreIgnored) {
  ASSERT_TRUE(core_.start_session(make_project("x", "cat", "x"), 80, 24).ok());
  const SessionSerial old_serial = core_.sessions().at("x").serial;
  core_.stop_session("x");
  ASSERT_TRUE(core_.start_session(make_project("x", "cat", "x"), 80, 24).ok());
  ASSERT_NE(core_.sessions().at("x").serial, old_serial);

  (void)core_.output_sender("x").send(SessionOutput{"x", old_serial, "STALE OUTPUT\n"});
  (void)core_.exit_sender().send(SessionExit{"x", old_serial});
  core_.poll();
  ASSERT_EQ(core_.sessions().count("x"), 1u);
  EXPECT_THAT(screen_of(core_, "x"), Not(HasSubstr("STALE")));

  // The current session's own notices still count.
  (void)core_.output_sender("x").send(SessionOutput{"x", core_.sessions().at("x").serial, "fresh\n"});
  core_.poll();
  EXPECT_THAT(screen_of(core_, "x"), HasSubstr("fresh"));
}

// Guards against the real thing: a stopped session that was busy writing must not leak its last
// output into the session started right after it under the same id.
TEST_F(SessionControl, LateOutputOfAStoppedSessionNeverReachesTheNextOne) {
  ASSERT_TRUE(core_.start_session(make_project("x", "sh", "x"), 80, 24).ok());
  core_.send_input(std::string("x"), "trap '' HUP; while :; do echo OLD-OUTPUT; done\r");
  ASSERT_TRUE(wait_screen("x", "OLD-OUTPUT\nOLD-OUTPUT"));
  core_.stop_session("x");
  ASSERT_TRUE(core_.start_session(make_project("x", "cat", "x"), 80, 24).ok());
  core_.send_input(std::string("x"), "new-session\r");
  ASSERT_TRUE(wait_screen("x", "new-session"));
  poll_until(
      core_, [] { return false; }, 1s);
  EXPECT_THAT(screen_of(core_, "x"), Not(HasSubstr("OLD-OUTPUT")));
}

}  // namespace
}  // namespace corvel::testing

#include "core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/paths.hpp"
#include "test_dir.hpp"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "the file ends inside a line";
  return lines;
}

std::string unique_marker(const char* what) {
  return std::string(what) + "-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::filesystem::path beside_executable() {
  return corvel::platform::executable_path()->parent_path() / "pellomar.log";
}

constexpr int kWriterThreads = 8;
constexpr int kLinesPerThread = 200;
// Long lines make torn writes likely if a line were written in pieces.
constexpr std::size_t kBodySize = 3000;

std::string body_of(int thread) {
  return std::string(kBodySize, static_cast<char>('a' + thread));
}

// Each of kWriterThreads threads, all at once, hands `write` its kLinesPerThread lines in order:
// line `index` of thread `t` is "t:index:" and the thread's body.
void write_numbered_lines_at_once(void (*write)(int index, const std::string& text)) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriterThreads; ++t) {
    threads.emplace_back([t, write] {
      const std::string body = body_of(t);
      for (int i = 0; i < kLinesPerThread; ++i)
        write(i, std::to_string(t) + ":" + std::to_string(i) + ":" + body);
    });
  }
  for (auto& thread : threads)
    thread.join();
}

struct NumberedLine {
  std::string head;  // what the writer put before the text
  int thread = 0;
  int index = 0;
};

// Every line that write_numbered_lines_at_once wrote, each whole (`head_pattern`, a pattern without
// groups of its own, before the text, the body of its own thread), and each thread's lines in their
// order.
std::vector<NumberedLine> expect_whole_numbered_lines(const std::vector<std::string>& lines,
                                                      const std::string& head_pattern) {
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kWriterThreads * kLinesPerThread));
  std::vector<NumberedLine> numbered;
  std::vector<int> next(kWriterThreads, 0);
  const std::regex whole("(" + head_pattern + ")([0-9]+):([0-9]+):([a-z]+)");
  for (const auto& line : lines) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    if (m.empty()) return numbered;
    NumberedLine each{m[1].str(), std::stoi(m[2]), std::stoi(m[3])};
    EXPECT_LT(each.thread, kWriterThreads) << line.substr(0, 80);
    if (each.thread >= kWriterThreads) return numbered;
    EXPECT_EQ(each.index, next[static_cast<std::size_t>(each.thread)]++);
    EXPECT_EQ(m[4].str(), body_of(each.thread));
    numbered.push_back(std::move(each));
  }
  return numbered;
}

class LogFile : public corvel::testing::TempDirTest {};

TEST_F(LogFile, GoesToCorvelFolderBelowAppData) {
  setenv("APPDATA", (dir() / "appdata").c_str(), 1);  // the folder and its parent are made on demand
  corvel::write_log("[core] first");
  corvel::write_log("");
  corvel::write_log("two\nlines");
  auto lines = lines_of(read_file(dir() / "appdata" / "Corvel" / "log.log"));
  ASSERT_EQ(lines.size(), 4u);
  const std::regex stamp(R"(\[(0|[1-9][0-9]*)\] (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, stamp));
  EXPECT_EQ(m[2], "[core] first");
  ASSERT_TRUE(std::regex_match(lines[1], m, stamp));
  EXPECT_EQ(m[2], "");  // an empty message still gives a line
  ASSERT_TRUE(std::regex_match(lines[2], m, stamp));
  EXPECT_EQ(m[2], "two");
  EXPECT_EQ(lines[3], "lines");
}

TEST_F(LogFile, AppendsToAnExistingFile) {
  setenv("APPDATA", dir().c_str(), 1);
  std::filesystem::create_directories(dir() / "Corvel");
  std::ofstream(dir() / "Corvel" / "log.log") << "old\n";
  corvel::write_log("new");
  auto text = read_file(dir() / "Corvel" / "log.log");
  EXPECT_EQ(text.rfind("old\n[", 0), 0u);
  EXPECT_EQ(text.substr(text.size() - 5), " new\n");
}

// Without APPDATA the log used to go beside the executable; it follows the per-user data folder.
TEST_F(LogFile, FollowsTheDataFolderWithoutAppData) {
  struct Case {
    const char* why;
    const char* xdg_data_home;  // nullptr: unset
    std::filesystem::path expected;
  };
  unsetenv("APPDATA");
  setenv("HOME", (dir() / "home").c_str(), 1);
  const Case cases[] = {
      {"XDG_DATA_HOME set", "xdg", dir() / "xdg" / "Corvel" / "log.log"},
      {"XDG_DATA_HOME empty", "", dir() / "home" / ".local" / "share" / "Corvel" / "log.log"},
      {"XDG_DATA_HOME unset", nullptr, dir() / "home" / ".local" / "share" / "Corvel" / "log.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.xdg_data_home) {
      const std::string value = *c.xdg_data_home ? (dir() / c.xdg_data_home).string() : std::string();
      setenv("XDG_DATA_HOME", value.c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    const std::string marker = unique_marker(c.why);
    corvel::write_log(marker);
    EXPECT_NE(read_file(c.expected).find("] " + marker + "\n"), std::string::npos);
  }
}

// A data folder that could not be made used to drop every line; the log then goes to "pellomar.log"
// beside the running executable, and only when that cannot be written either is the line lost.
TEST_F(LogFile, FallsBackBesideTheExecutable) {
  struct Case {
    const char* why;
    std::string environment;  // the probe's whole environment
    bool pellomar_is_a_folder;
    bool expect_beside;
  };
  const std::filesystem::path bin = dir() / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(CORVEL_LOG_PROBE, bin / "log_probe");
  std::ofstream(dir() / "a-file") << "x";
  const std::string appdata_file = "APPDATA=" + (dir() / "a-file").string();
  const Case cases[] = {
      {"APPDATA names a file, so its folder cannot be made", appdata_file, false, true},
      {"no data folder at all (no APPDATA, XDG_DATA_HOME or HOME)", "", false, true},
      {"the fall-back file cannot be opened either", appdata_file, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::error_code ec;
    std::filesystem::remove_all(bin / "pellomar.log", ec);
    if (c.pellomar_is_a_folder) std::filesystem::create_directories(bin / "pellomar.log");
    const std::string marker = unique_marker("beside");
    const std::string command = "env -i " + c.environment + " '" + (bin / "log_probe").string() + "' " + marker;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    if (c.expect_beside) {
      auto lines = lines_of(read_file(bin / "pellomar.log"));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[[0-9]+\] )" + marker)));
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(bin / "pellomar.log"));
    }
    EXPECT_FALSE(std::filesystem::exists(dir() / "a-file" / "Corvel"));
  }
}

TEST_F(LogFile, AnUnopenableLogFileWritesNothingAnywhere) {
  setenv("APPDATA", dir().c_str(), 1);
  std::filesystem::create_directories(dir() / "Corvel" / "log.log");  // a folder in the file's place
  const std::string marker = unique_marker("unopenable");
  corvel::write_log(marker);
  EXPECT_EQ(read_file(beside_executable()).find(marker), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "Corvel" / "log.log"));
}

TEST_F(LogFile, ConcurrentLinesStayWholeAndInOrderPerThread) {
  setenv("APPDATA", dir().c_str(), 1);
  write_numbered_lines_at_once([](int, const std::string& text) { corvel::write_log(text); });
  expect_whole_numbered_lines(lines_of(read_file(dir() / "Corvel" / "log.log")), R"(\[[0-9]+\] )");
}

// Standard error had writers that sent a line's text and its line feed apart, so that lines of
// other threads could land between them: each line now goes out whole, in order per thread.
TEST(ErrorLines, ConcurrentLinesStayWholeAndInOrderPerThread) {
  ::testing::internal::CaptureStderr();
  // Both entries, so that trace lines and plain lines do not tear each other either.
  write_numbered_lines_at_once([](int index, const std::string& text) {
    if (index % 2 == 0) {
      corvel::write_error_line(text);
    } else {
      corvel::write_trace_line(text);
    }
  });
  const auto lines =
      expect_whole_numbered_lines(lines_of(::testing::internal::GetCapturedStderr()), R"((?:\[cmd\] )?)");
  for (const auto& line : lines)
    EXPECT_EQ(line.head, line.index % 2 == 1 ? "[cmd] " : "") << line.thread << ":" << line.index;
}

TEST(ErrorLines, WriteExactlyTheTextAndOneLineFeed) {
  struct Case {
    const char* why;
    void (*write)(std::string_view) noexcept;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a plain line keeps its prefix as given", corvel::write_error_line, "[PTY] error: spawn: no such file",
       "[PTY] error: spawn: no such file\n"},
      {"an empty line is still a line", corvel::write_error_line, "", "\n"},
      {"a trace line opens with the trace tag", corvel::write_trace_line, "get_projects: 2 items",
       "[cmd] get_projects: 2 items\n"},
      {"text after a NUL is kept", corvel::write_error_line, std::string("a\0b", 3), std::string("a\0b\n", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ::testing::internal::CaptureStderr();
    c.write(c.text);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.expected);
  }
}

}  // namespace

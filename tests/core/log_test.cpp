#include "core/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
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
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long lines make torn writes likely if a line were written in pieces.
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i)
        corvel::write_log(std::to_string(t) + ":" + std::to_string(i) + ":" + body);
    });
  }
  for (auto& thread : threads)
    thread.join();

  auto lines = lines_of(read_file(dir() / "Corvel" / "log.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  const std::regex whole(R"(\[[0-9]+\] ([0-9]+):([0-9]+):([a-z]+))");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[static_cast<std::size_t>(t)]++);
    EXPECT_EQ(m[3].str(), std::string(3000, static_cast<char>('a' + t)));
  }
}

}  // namespace

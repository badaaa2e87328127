#include "core/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "test_dir.hpp"

namespace {

using corvel::Config;
using corvel::parse_config;

TEST(ConfigParse, ReadsEveryKey) {
  auto parsed = parse_config(R"(
server:
  host: example.org
  port: 9000
  url: wss://example.org/ws
projects:
  - id: p1
    name: 构建
    path: /src
    command: make
    args: -j4
    streaming_mode: 1
  - name: b
    path: /b
    command: run
update_check: false
)");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->server.host, "example.org");
  EXPECT_EQ(parsed->server.port, 9000);
  EXPECT_EQ(parsed->server.url, "wss://example.org/ws");
  ASSERT_EQ(parsed->projects.size(), 2u);
  EXPECT_EQ(parsed->projects[0], (corvel::ProjectDir{"p1", "构建", "/src", "make", "-j4", 1}));
  EXPECT_EQ(parsed->projects[1], (corvel::ProjectDir{std::nullopt, "b", "/b", "run", std::nullopt, 0}));
  EXPECT_FALSE(parsed->update_check);
}

TEST(ConfigParse, AcceptedTexts) {
  const Config defaults;
  struct Case {
    const char* why;
    const char* text;
    Config expected;
  };
  auto with = [&](auto change) {
    Config c;
    change(c);
    return c;
  };
  const Case cases[] = {
      {"empty file", "", defaults},
      {"only comments", "# nothing\n  # here\n", defaults},
      {"an empty document", "---\n...\n", defaults},
      {"server with nothing after it", "server:\n", defaults},
      {"projects with nothing after it", "projects:\n", defaults},
      {"partial server keeps the other defaults", "server: {port: 1}", with([](Config& c) { c.server.port = 1; })},
      {"port in hex, octal, binary, with plus", "server: {port: 0x1F}", with([](Config& c) { c.server.port = 31; })},
      {"octal", "server: {port: 0o17}", with([](Config& c) { c.server.port = 15; })},
      {"binary", "server: {port: 0b101}", with([](Config& c) { c.server.port = 5; })},
      {"plus sign", "server: {port: +80}", with([](Config& c) { c.server.port = 80; })},
      {"largest port", "server: {port: 65535}", with([](Config& c) { c.server.port = 65535; })},
      {"a quoted port with the int tag", "server: {port: !!int \"81\"}", with([](Config& c) { c.server.port = 81; })},
      {"a plain port with the int tag", "server: {port: !!int 82}", with([](Config& c) { c.server.port = 82; })},
      {"a boolean with its tag", "update_check: !!bool false", with([](Config& c) { c.update_check = false; })},
      {"a number as host is text", "server: {host: 8051}", with([](Config& c) { c.server.host = "8051"; })},
      {"a plain tilde as host is text", "server: {host: ~}", with([](Config& c) { c.server.host = "~"; })},
      {"an empty host", "server: {host: }", with([](Config& c) { c.server.host = ""; })},
      {"url null is absent", "server: {url: null}", defaults},
      {"url tilde is absent", "server: {url: ~}", defaults},
      {"quoted null url is text", "server: {url: \"null\"}", with([](Config& c) { c.server.url = "null"; })},
      {"empty quoted url is text", "server: {url: ''}", with([](Config& c) { c.server.url = ""; })},
      {"booleans in three spellings", "update_check: FALSE", with([](Config& c) { c.update_check = false; })},
      {"True", "update_check: True", defaults},
      {"unknown keys skipped whatever they hold",
       "extra: {a: [1, {b: &x y}, *x, !!binary aGk=]}\nserver: {other: [1,2], port: 2}\n",
       with([](Config& c) { c.server.port = 2; })},
      {"aliases are followed", "base: &h {host: h1, port: 7}\nserver: *h\n", with([](Config& c) {
         c.server = {"h1", 7, std::nullopt};
       })},
      {"streaming_mode 255", "projects: [{name: n, path: p, command: c, streaming_mode: 255}]", with([](Config& c) {
         c.projects = {{std::nullopt, "n", "p", "c", std::nullopt, 255}};
       })},
      {"null id and args are absent", "projects: [{id: ~, name: n, path: p, command: c, args: null}]",
       with([](Config& c) {
         c.projects = {{std::nullopt, "n", "p", "c", std::nullopt, 0}};
       })},
      {"an empty id is text", "projects: [{id: '', name: n, path: p, command: c}]", with([](Config& c) {
         c.projects = {{"", "n", "p", "c", std::nullopt, 0}};
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto parsed = parse_config(c.text);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(ConfigParse, RejectedTexts) {
  struct Case {
    const char* why;
    const char* text;
  };
  const Case cases[] = {
      {"YAML syntax error", "server: [\n"},
      {"tab indentation error", "server:\n\thost: x\n"},
      {"a second document", "server: {port: 1}\n---\nserver: {port: 2}\n"},
      {"root is a sequence", "- a\n"},
      {"root is a scalar", "hello\n"},
      {"root is null spelled out", "~\n"},
      {"update_check no", "update_check: no"},
      {"update_check off", "update_check: off"},
      {"update_check 1", "update_check: 1"},
      {"update_check quoted", "update_check: \"true\""},
      {"update_check empty", "update_check:"},
      {"port quoted", "server: {port: \"8051\"}"},
      {"port 65536", "server: {port: 65536}"},
      {"port negative", "server: {port: -1}"},
      // An explicit tag of another type, or a sign where the integer rule has none, used to be read
      // as the plain value.
      {"port tagged as text", "server: {port: !!str 8051}"},
      {"port tagged as a float", "server: {port: !!float 80}"},
      {"port with the non-specific tag", "server: {port: ! 80}"},
      {"update_check tagged as text", "update_check: !!str true"},
      {"streaming_mode tagged as text", "projects: [{name: n, path: p, command: c, streaming_mode: !!str 1}]"},
      {"plus before hex", "server: {port: +0x10}"},
      {"minus zero", "server: {port: -0}"},
      {"minus before hex", "server: {port: -0x0}"},
      {"port fraction", "server: {port: 80.0}"},
      {"port beyond 64 bits", "server: {port: 99999999999999999999999}"},
      {"port with bad hex digit", "server: {port: 0x1G}"},
      {"port empty", "server: {port: }"},
      {"streaming_mode 256", "projects: [{name: n, path: p, command: c, streaming_mode: 256}]"},
      {"project without command", "projects: [{name: n, path: p}]"},
      {"project without name", "projects: [{path: p, command: c}]"},
      {"empty project entry", "projects:\n  -\n"},
      {"server null spelled out", "server: ~"},
      {"server null word", "server: null"},
      {"projects null spelled out", "projects: null"},
      {"server a scalar", "server: localhost"},
      {"projects a mapping", "projects: {a: 1}"},
      {"host a mapping", "server: {host: {a: 1}}"},
      {"name a sequence", "projects: [{name: [x], path: p, command: c}]"},
      {"duplicate root key", "update_check: true\nupdate_check: false\n"},
      {"duplicate server key", "server: {port: 1, port: 2}"},
      {"duplicate unknown key", "x: 1\nx: 2\n"},
      {"unknown anchor", "server: *nothing"},
      {"one broken project rejects the rest", "projects:\n - {name: a, path: p, command: c}\n - {name: b}\n"},
      {"deep nesting", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string text = c.text ? c.text : "x: " + std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(parse_config(text).ok());
  }
}

TEST(ConfigParse, NestingThroughAliasesIsBounded) {
  // Each anchor nests the previous one 100 levels deeper; following them must not exhaust the stack.
  std::string text;
  for (int i = 0; i < 50; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " " + std::string(100, '[');
    if (i > 0) text += "*a" + std::to_string(i - 1);
    text += std::string(100, ']') + "\n";
  }
  EXPECT_FALSE(parse_config(text).ok());
}

TEST(ConfigOverrides, PortText) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"8052", 8052},          {"+8052", 8052},         {"0", 0},
      {"65535", 65535},        {"65536", std::nullopt}, {" 8052", std::nullopt},
      {"8052a", std::nullopt}, {"", std::nullopt},      {"+", std::nullopt},
      {"-1", std::nullopt},    {"0x10", std::nullopt},  {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(corvel::parse_port_override(c.text), c.port);
  }
}

// Config files found through the real candidates, in a fresh working directory with a fresh home.
class ConfigFiles : public corvel::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::create_directories(dir() / "work");
    std::filesystem::create_directories(dir() / "home");
    ASSERT_EQ(chdir((dir() / "work").c_str()), 0);
    setenv("USERPROFILE", (dir() / "home").c_str(), 1);
    for (const char* name :
         {"PORTABLE_EXECUTABLE_DIR", "CONFIG_PATH", "SERVER_HOST", "SERVER_PORT", "SERVER_URL", "UPDATE_CHECK"}) {
      unsetenv(name);
    }
  }
  void write(const std::filesystem::path& path, const std::string& text) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string port_file(int port) { return "server:\n  port: " + std::to_string(port) + "\n"; }

  Config load(std::string* err = nullptr) const {
    testing::internal::CaptureStderr();
    Config config = corvel::load_config();
    std::string text = testing::internal::GetCapturedStderr();
    if (err) *err = text;
    return config;
  }
};

TEST_F(ConfigFiles, NoFileGivesTheDefaultsSilently) {
  std::string err;
  EXPECT_EQ(load(&err), Config{});
  EXPECT_EQ(err, "");
}

TEST_F(ConfigFiles, TheFirstExistingCandidateIsTheOnlyOneRead) {
  write(dir() / "portable" / "config.yaml", port_file(4));
  setenv("PORTABLE_EXECUTABLE_DIR", (dir() / "portable").c_str(), 1);
  write(dir() / "named.yaml", port_file(5));
  setenv("CONFIG_PATH", (dir() / "named.yaml").c_str(), 1);
  EXPECT_EQ(load().server.port, 4);

  write(dir() / "home" / ".tessaly" / "config.yaml", port_file(3));
  EXPECT_EQ(load().server.port, 3);
  write(dir() / "work" / "config.yml", port_file(2));
  EXPECT_EQ(load().server.port, 2);
  write(dir() / "work" / "config.yaml", port_file(1));
  EXPECT_EQ(load().server.port, 1);
}

TEST_F(ConfigFiles, ConfigPathIsTheLastCandidate) {
  write(dir() / "named.yaml", port_file(5));
  setenv("CONFIG_PATH", (dir() / "named.yaml").c_str(), 1);
  EXPECT_EQ(load().server.port, 5);
}

TEST_F(ConfigFiles, CandidatePaths) {
  setenv("PORTABLE_EXECUTABLE_DIR", "/portable", 1);
  setenv("CONFIG_PATH", "named.yaml", 1);
  setenv("USERPROFILE", "/home/u/", 1);  // a home that ends in a separator gets none added
  using P = std::filesystem::path;
  EXPECT_EQ(corvel::config_candidates(),
            (std::vector<P>{"./config.yaml", "./config.yml", "/home/u/.tessaly/config.yaml", "/portable/config.yaml",
                            "named.yaml"}));
  unsetenv("USERPROFILE");
  unsetenv("HOME");
  setenv("PORTABLE_EXECUTABLE_DIR", "", 1);
  unsetenv("CONFIG_PATH");
  EXPECT_EQ(corvel::config_candidates(),
            (std::vector<P>{"./config.yaml", "./config.yml", "~/.tessaly/config.yaml", "config.yaml", P()}));
}

TEST_F(ConfigFiles, HomeFallsBackToHomeVariable) {
  unsetenv("USERPROFILE");
  setenv("HOME", (dir() / "home").c_str(), 1);
  write(dir() / "home" / ".tessaly" / "config.yaml", port_file(3));
  EXPECT_EQ(load().server.port, 3);
}

TEST_F(ConfigFiles, ABrokenFirstCandidateGivesDefaultsAndNoOtherIsTried) {
  write(dir() / "work" / "config.yaml", "server: {port: 1}\nupdate_check: no\n");
  write(dir() / "named.yaml", port_file(5));
  setenv("CONFIG_PATH", (dir() / "named.yaml").c_str(), 1);
  setenv("SERVER_HOST", "override.example", 1);
  std::string err;
  Config config = load(&err);
  EXPECT_EQ(err, "[config] Failed to parse ./config.yaml\n");
  EXPECT_EQ(config.server.port, 8051);  // nothing of the broken file is used
  EXPECT_EQ(config.server.host, "override.example");
}

TEST_F(ConfigFiles, UnreadableCandidatesReportAndKeepDefaults) {
  std::filesystem::create_directories(dir() / "work" / "config.yaml");
  std::string err;
  EXPECT_EQ(load(&err), Config{});
  EXPECT_EQ(err.rfind("[config] Failed to read ./config.yaml: ", 0), 0u) << err;

  std::filesystem::remove(dir() / "work" / "config.yaml");
  write(dir() / "work" / "config.yaml", "server: {host: \"\xff\"}\n");
  EXPECT_EQ(load(&err), Config{});
  EXPECT_EQ(err.rfind("[config] Failed to read ./config.yaml: ", 0), 0u) << err;
}

TEST_F(ConfigFiles, EnvironmentOverridesApplyAfterTheFile) {
  write(dir() / "work" / "config.yaml", "server: {host: h, port: 1}\nupdate_check: false\n");
  setenv("SERVER_HOST", "h2", 1);
  setenv("SERVER_PORT", "+8052", 1);
  setenv("SERVER_URL", "", 1);
  setenv("UPDATE_CHECK", "False", 1);
  Config config = load();
  EXPECT_EQ(config.server, (corvel::ServerConfig{"h2", 8052, ""}));
  EXPECT_TRUE(config.update_check);  // only the exact text "false" turns it off

  setenv("SERVER_PORT", " 8053", 1);
  setenv("UPDATE_CHECK", "false", 1);
  config = load();
  EXPECT_EQ(config.server.port, 1);
  EXPECT_FALSE(config.update_check);

  setenv("UPDATE_CHECK", "", 1);
  EXPECT_TRUE(load().update_check);
}

TEST_F(ConfigFiles, ProjectsWithoutIdGetOneFromNameAndPath) {
  write(dir() / "work" / "config.yaml",
        "projects:\n  - {name: a, path: b, command: c}\n  - {id: keep, name: x, path: y, command: z}\n"
        "  - {name: abc, path: 'C:\\x', command: c}\n");
  Config config = load();
  ASSERT_EQ(config.projects.size(), 3u);
  EXPECT_EQ(config.projects[0].id, "00017389");
  EXPECT_EQ(config.projects[1].id, "keep");
  EXPECT_EQ(config.projects[2].id, "48b5224b");
}

}  // namespace

namespace {

TEST(ConfigParse, EveryCutOfAFileIsReadOrRejectedWithoutHarm) {
  // A file cut short anywhere (a half-written save) must never crash the reader; the cuts that still
  // form a valid file give the projects up to the cut, in order.
  const std::string text =
      "server:\n  host: \"h\"\n  port: 0x1F90\n  url: ~\nprojects:\n  - &p {id: a, name: n, path: '/p', command: c}\n"
      "  - *p\n  - name: |\n      block\n    path: p\n    command: c\n    streaming_mode: 1\nupdate_check: false\n";
  auto full = parse_config(text);
  ASSERT_TRUE(full.ok());
  int accepted = 0;
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto parsed = parse_config(text.substr(0, cut));
    if (!parsed.ok()) continue;
    ++accepted;
    ASSERT_LE(parsed->projects.size(), full->projects.size());
    for (std::size_t i = 0; i + 1 < parsed->projects.size(); ++i)
      EXPECT_EQ(parsed->projects[i], full->projects[i]);
  }
  EXPECT_GT(accepted, 0);
}

}  // namespace

// The installer download against a real HTTP server on 127.0.0.1, into a real folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "loopback_http_server.hpp"
#include "platform/files.hpp"
#include "test_environment.hpp"
#include "updater/http_get.hpp"
#include "updater/update_commands.hpp"

namespace {

namespace fs = std::filesystem;
using corvel::download_update_into;
using corvel::testing::http_response;
using corvel::testing::http_response_head;
using corvel::testing::HttpReply;
using corvel::testing::LoopbackHttpServer;
using corvel::testing::read_file;
using corvel::testing::ScopedEnv;
using corvel::testing::TempDir;

std::string system_text(int error_number) {
  return std::error_code(error_number, std::generic_category()).message();
}

// The path named in "GET <path> HTTP/1.1".
std::string request_path(const std::string& head) {
  auto start = head.find(' ') + 1;
  return head.substr(start, head.find(' ', start) - start);
}

class Download : public ::testing::Test {
 protected:
  // The environment is set before any server thread of the test starts.
  Download() {
    env_.clear_proxies();
    env_.set("APPDATA", (work_.path() / "appdata").string());
    env_.set("TMPDIR", handover_tmp_.string());
    fs::create_directories(folder_);
    fs::create_directories(handover_tmp_);
  }

  std::vector<fs::path> saved_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder_))
      files.push_back(entry.path());
    return files;
  }
  std::string log_text() const { return read_file(work_.path() / "appdata" / "Corvel" / "log.log"); }
  bool logged(const std::string& line) const { return log_text().find("] " + line + "\n") != std::string::npos; }

  // A download that must have succeeded: the answered path is a new file of the expected name
  // holding `body`, in a new folder that only this user can change, and both log lines are there.
  void expect_saved(const std::string& url, const std::string& body) {
    auto saved = download_update_into(url, folder_);
    ASSERT_TRUE(saved.ok()) << saved.error();
    const fs::path path(*saved);
    EXPECT_EQ(path.parent_path().parent_path(), fs::absolute(folder_));
    EXPECT_EQ(path.parent_path().filename().string().rfind("Corvel_update.", 0), 0u) << path;
    EXPECT_EQ(fs::symlink_status(path.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("Corvel_Update_[1-9][0-9]{12,}\\.exe"))) << path;
    EXPECT_EQ(read_file(path), body);
    EXPECT_TRUE(logged("[updater] downloading " + url + " -> " + *saved)) << log_text();
    EXPECT_TRUE(logged("[updater] downloaded " + std::to_string(body.size()) + " bytes to " + *saved)) << log_text();
  }

  // A download that must have failed with `prefix`: only the "downloading" line is logged.
  void expect_failed(const std::string& url, const std::string& prefix) {
    auto saved = download_update_into(url, folder_);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().rfind(prefix, 0), 0u) << saved.error();
    EXPECT_GT(saved.error().size(), prefix.size()) << "the cause is missing";
    const std::string log = log_text();
    const auto line = log.rfind("] [updater] downloading " + url + " -> ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_EQ(log.find("[updater] downloaded ", line), std::string::npos) << log;
  }

  ScopedEnv env_;
  TempDir work_;
  fs::path folder_ = work_.path() / "tmp";
  fs::path handover_tmp_ = work_.path() / "handover-tmp";  // the hand-over's temporary folder
};

TEST_F(Download, WhateverBodyTheServerSendsIsSavedWithAnyStatus) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {404, "<html><body>Not here</body></html>"},  // an error page is the download too
      {500, std::string("\0\x01\xff binary", 10)},  // byte for byte
      {200, ""},                                    // an empty file, "0 bytes"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    LoopbackHttpServer server([&](const std::string&) { return HttpReply{http_response(c.status, c.body)}; });
    expect_saved(server.url("/Corvel/Orlavo-latest.exe"), c.body);
  }
}

TEST_F(Download, RedirectsAreFollowedTenTimesButNotEleven) {
  // "/hop/<n>" redirects to "/hop/<n-1>"; "/hop/0" answers the body.
  LoopbackHttpServer server([](const std::string& head) {
    std::string path = request_path(head);
    int left = std::stoi(path.substr(5));
    if (left == 0) return HttpReply{http_response(200, "the installer")};
    return HttpReply{http_response(302, "", "Location: /hop/" + std::to_string(left - 1) + "\r\n")};
  });
  expect_saved(server.url("/hop/10"), "the installer");
  fs::remove_all(saved_files().at(0));
  expect_failed(server.url("/hop/11"), "download failed: ");
  EXPECT_TRUE(saved_files().empty());
}

TEST_F(Download, AnUnusableAddressFailsAndLeavesNoFile) {
  const std::string cases[] = {
      "http://:8080/installer.exe",  // no host
      "https://",                    // nothing but a scheme
      "127.0.0.1/installer.exe",     // no scheme
      "",                            // nothing
      "file:///etc/passwd",          // not a web address: no local file is read
      "ftp://127.0.0.1/installer",   // nor another protocol
  };
  for (const auto& url : cases) {
    SCOPED_TRACE(url);
    expect_failed(url, "download failed: ");
    EXPECT_TRUE(saved_files().empty());
  }
}

TEST_F(Download, ARefusedConnectionFailsAndLeavesNoFile) {
  // A bound socket that does not listen refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/installer.exe";
  expect_failed(url, "download failed: ");
  EXPECT_TRUE(saved_files().empty());
  ::close(fd);
}

// Guards against a body that broke off being left under the installer's name: the streamed file is
// removed again.
TEST_F(Download, AnAnswerThatBreaksOffLeavesNoFile) {
  LoopbackHttpServer server(
      [](const std::string&) { return HttpReply{http_response_head(200, 1 << 20) + "only the beginning"}; });
  expect_failed(server.url("/installer.exe"), "download failed: ");
  EXPECT_TRUE(saved_files().empty());
}

TEST_F(Download, AFolderThatCannotBeWrittenFailsWithTheSystemsText) {
  std::ofstream(work_.path() / "a-file") << "x";
  struct Case {
    const char* what;
    fs::path folder;
    std::string cause;
  };
  std::vector<Case> cases = {
      {"missing", work_.path() / "missing", system_text(ENOENT)},
      {"a file in its place", work_.path() / "a-file", system_text(ENOTDIR)},
  };
  if (::geteuid() != 0) {
    fs::create_directories(work_.path() / "read-only");
    fs::permissions(work_.path() / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({"read-only", work_.path() / "read-only", system_text(EACCES)});
  }
  LoopbackHttpServer server([](const std::string& head) {
    return HttpReply{http_response(200, request_path(head) == "/empty" ? "" : "installer bytes")};
  });
  for (const auto& c : cases) {
    for (const char* path : {"/full", "/empty"}) {
      SCOPED_TRACE(std::string(c.what) + " " + path);
      auto saved = download_update_into(server.url(path), c.folder);
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), "write failed: " + c.cause);
    }
  }
}

// Guards against a download waiting for ever on a server that stopped sending (the download's own
// limit is a minute; the same setting is tried here with one second).
TEST(HttpGet, ATransferThatReceivesNothingForTheStallLimitEnds) {
  ScopedEnv env;
  env.clear_proxies();
  const HttpReply stalled_head{"", true};
  const HttpReply stalled_body{http_response_head(200, 100) + "partial", true};
  for (const auto& reply : {stalled_head, stalled_body}) {
    SCOPED_TRACE(reply.bytes.empty() ? "nothing sent" : "body stopped");
    LoopbackHttpServer server([&](const std::string&) { return reply; });
    auto got =
        corvel::updater_detail::http_get(server.url("/installer.exe"), {.stall_timeout = std::chrono::seconds(1)},
                                         [](std::string_view) { return true; });
    EXPECT_FALSE(got.ok());
  }
}

// Guards against the page naming any file as the installer: only a file that a download of this
// process completed, in its own folder that nobody else can change, is taken, and each refusal is
// one line that says why. None of these reaches the point of starting anything.
TEST_F(Download, TheHandOverTakesOnlyADownloadOfThisProcessInItsPrivateFolder) {
  LoopbackHttpServer server([](const std::string&) { return HttpReply{http_response(200, "unsigned bytes")}; });
  const std::string not_ours = "installer refused: not a file that this agent downloaded";
  const std::string unreadable = "installer signature verification failed: cannot read the installer: ";
  struct Case {
    const char* what;
    std::function<std::string(const fs::path& file)> change;  // answers the path to hand over
    std::string error;
  };
  std::vector<Case> cases = {
      {"the download itself, which passes on to the signature check", [](const fs::path& f) { return f.string(); },
       "installer signature verification failed: no signature appended"},
      {"another file in the download's folder",
       [](const fs::path& f) {
         std::ofstream(f.parent_path() / "other.exe") << "x";
         return (f.parent_path() / "other.exe").string();
       },
       not_ours},
      {"the download's path through \".\"",
       [](const fs::path& f) { return (f.parent_path() / "." / f.filename()).string(); }, not_ours},
      {"the download's path through \"..\"",
       [](const fs::path& f) { return (f.parent_path() / ".." / f.parent_path().filename() / f.filename()).string(); },
       not_ours},
      {"a relative path", [](const fs::path& f) { return f.filename().string(); }, not_ours},
      {"its folder replaced by a link",
       [](const fs::path& f) {
         fs::path moved = f.parent_path().string() + ".moved";
         fs::rename(f.parent_path(), moved);
         fs::create_directory_symlink(moved, f.parent_path());
         return f.string();
       },
       "installer refused: its folder is a symbolic link"},
      {"its folder opened to other users",
       [](const fs::path& f) {
         fs::permissions(f.parent_path(), fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
         return f.string();
       },
       "installer refused: its folder is open to other users"},
      {"its folder removed",
       [](const fs::path& f) {
         fs::remove_all(f.parent_path());
         return f.string();
       },
       "installer refused: its folder cannot be opened: " + system_text(ENOENT)},
      {"the file replaced by a link",
       [](const fs::path& f) {
         fs::rename(f, f.string() + ".real");
         fs::create_symlink(f.string() + ".real", f);
         return f.string();
       },
       unreadable + "the file is a symbolic link"},
      {"the file removed",
       [](const fs::path& f) {
         fs::remove(f);
         return f.string();
       },
       unreadable + system_text(ENOENT)},
      {"the file replaced by a folder",
       [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
         return f.string();
       },
       unreadable + "not a regular file"},
  };
  if (::geteuid() == 0) {
    cases.push_back({"its folder given to another user",
                     [](const fs::path& f) {
                       fs::path folder = f.parent_path();
                       EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                       return f.string();
                     },
                     "installer refused: its folder belongs to another user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto saved = download_update_into(server.url("/installer.exe"), folder_);
    ASSERT_TRUE(saved.ok()) << saved.error();
    const std::string path = c.change(fs::path(*saved));
    auto handed = corvel::hand_over_to_installer(path);
    ASSERT_FALSE(handed.ok());
    EXPECT_EQ(handed.error(), c.error);
    EXPECT_TRUE(logged("[updater] launching installer: " + path)) << log_text();
    EXPECT_TRUE(fs::is_empty(handover_tmp_)) << "a refused hand-over leaves no copy and no script";
  }
}

// Guards against a name planted in a folder sending a file elsewhere: new files inside a private
// folder are made only under names that do not exist yet, and a copy never follows a link.
TEST(PrivateDir, MakesNewFilesOnlyAndNeverFollowsALink) {
  TempDir dir;
  auto made = corvel::platform::PrivateDir::make(dir.path(), "test.");
  ASSERT_TRUE(made.ok()) << made.error();
  const fs::path inside = made->path();
  EXPECT_EQ(fs::symlink_status(inside).permissions(), fs::perms::owner_all);
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "precious";
  fs::create_symlink(victim, inside / "link");
  fs::create_symlink(dir.path() / "nowhere", inside / "dangling");
  std::ofstream(inside / "existing") << "old";
  for (const char* name : {"link", "dangling", "existing", "", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(made->create_file(name).ok());
  }
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "nowhere")));
  EXPECT_EQ(read_file(inside / "existing"), "old");

  auto other = corvel::platform::PrivateDir::make(dir.path(), "test.");
  ASSERT_TRUE(other.ok()) << other.error();
  auto failed = other->copy_file_from(*made, "link");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->side, corvel::platform::CopyFailure::Side::reading);
  EXPECT_FALSE(fs::exists(fs::symlink_status(other->path() / "link")));

  auto file = made->create_file("new");
  ASSERT_TRUE(file.ok()) << file.error();
  ASSERT_TRUE(file->write("new bytes").ok());
  ASSERT_TRUE(file->close().ok());
  EXPECT_EQ(fs::status(inside / "new").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(other->copy_file_from(*made, "new").has_value());
  EXPECT_EQ(read_file(other->path() / "new"), "new bytes");
}

}  // namespace

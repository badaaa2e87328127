// The hand-over to a downloaded installer, end to end: a driver process downloads it from a
// loopback server and hands it over with its own TMPDIR and trust store (a CA made here), the real
// /bin/sh runs the script, and a stand-in installer leaves a marker.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "loopback_http_server.hpp"
#include "test_environment.hpp"
#include "updater/update_commands.hpp"

namespace {

namespace fs = std::filesystem;
using corvel::testing::ChildOutcome;
using corvel::testing::http_response;
using corvel::testing::HttpReply;
using corvel::testing::LoopbackHttpServer;
using corvel::testing::read_file;
using corvel::testing::run_child;
using corvel::testing::TempDir;
using corvel::testing::wait_until;

const std::string kDriver = CORVEL_UPDATER_DRIVER;
const std::string kInstaller = CORVEL_TEST_INSTALLER;
const std::string kSignTool = CORVEL_SIGN_INSTALLER;
constexpr const char* kRefusedPrefix = "refused: installer signature verification failed: ";

void run_tool(const std::vector<std::string>& argv) {
  ChildOutcome outcome = run_child(argv, {});
  ASSERT_EQ(outcome.exit_code, 0) << outcome.output;
}

// A folder this process cannot make anything in, whoever it runs as.
fs::path unwritable_folder(const fs::path& scratch) {
  if (::geteuid() != 0) {
    fs::path dir = scratch / "read-only";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    return dir;
  }
  return "/proc";  // not even root creates files there
}

class HandOver : public ::testing::Test {
 protected:
  // Certificates for every test of the suite: "trusted" is the CA the driver trusts; "rogue" one it
  // does not. Signers: "signer" (code signing, by trusted), "rogue_signer" (code signing, by rogue),
  // "tls" (TLS server usage, by trusted), "plain" (no extended key usage, by trusted).
  static void SetUpTestSuite() {
    keys_ = std::make_unique<TempDir>();
    fs::create_directories(keys_->path() / "no-certs");
    const std::string dir = keys_->path().string();
    run_tool({kSignTool, "ca", dir, "trusted"});
    run_tool({kSignTool, "ca", dir, "rogue"});
    run_tool({kSignTool, "cert", dir, "signer", "trusted", "codesign"});
    run_tool({kSignTool, "cert", dir, "rogue_signer", "rogue", "codesign"});
    run_tool({kSignTool, "cert", dir, "tls", "trusted", "serverauth"});
    run_tool({kSignTool, "cert", dir, "plain", "trusted", "none"});
    run_tool({kSignTool, "intermediate", dir, "sub_codesign", "trusted", "codesign"});
    run_tool({kSignTool, "intermediate", dir, "sub_tls", "trusted", "serverauth"});
    run_tool({kSignTool, "cert", dir, "sub_signer", "sub_codesign", "codesign"});
    run_tool({kSignTool, "cert", dir, "tls_sub_signer", "sub_tls", "codesign"});
  }
  static void TearDownTestSuite() { keys_.reset(); }

  void SetUp() override {
    tmp_ = work_.path() / "tmp";
    fs::create_directories(tmp_);
    marker_ = work_.path() / "marker";
  }

  // The test installer signed by `signer`, saved as `out`; the signature carries the certificate of
  // `intermediate` too when one is named.
  static fs::path signed_installer(const std::string& signer, const fs::path& out,
                                   const std::string& intermediate = "") {
    const std::string key_base = (keys_->path() / signer).string();
    std::vector<std::string> command = {kSignTool,         "sign",           kInstaller, out.string(),
                                        key_base + ".pem", key_base + ".key"};
    if (!intermediate.empty()) command.push_back((keys_->path() / (intermediate + ".pem")).string());
    ChildOutcome outcome = run_child(command, {});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
    return out;
  }

  // What the driver reported: the path it downloaded to, and what it printed after that line.
  struct Installed {
    ChildOutcome outcome;
    fs::path downloaded;  // empty when the download failed
    std::string after;    // the hand-over's lines
  };

  // Serves `installer_bytes` on loopback and runs the driver in `mode` ("install" or
  // "install-twice") on it, as the page does: download_update, then restart_update with its path.
  Installed install(const std::string& installer_bytes, const std::string& mode = "install",
                    const std::string& handover_tmp = "") {
    LoopbackHttpServer server([&](const std::string&) { return HttpReply{http_response(200, installer_bytes)}; });
    std::vector<std::string> argv = {kDriver, mode, server.url("/Corvel/Corvel-setup.exe")};
    if (!handover_tmp.empty()) argv.push_back(handover_tmp);
    Installed installed;
    installed.outcome = run_child(argv, {{"TMPDIR", tmp_.string()},
                                         {"SSL_CERT_FILE", (keys_->path() / "trusted.pem").string()},
                                         {"SSL_CERT_DIR", (keys_->path() / "no-certs").string()},
                                         {"APPDATA", (work_.path() / "appdata").string()},
                                         {"CORVEL_TEST_MARKER", marker_.string()},
                                         {"no_proxy", "*"}});
    // "downloaded <path>\n": the path may hold line breaks of its own, but it ends in ".exe".
    const std::string& output = installed.outcome.output;
    const std::string prefix = "downloaded ";
    const auto name = output.rfind("/Corvel_Update_");
    const auto end = name == std::string::npos ? name : output.find(".exe\n", name);
    if (output.rfind(prefix, 0) == 0 && end != std::string::npos) {
      installed.downloaded = output.substr(prefix.size(), end + 4 - prefix.size());
      installed.after = output.substr(end + 5);
    } else {
      installed.after = output;
    }
    return installed;
  }

  std::string log_text() const { return read_file(work_.path() / "appdata" / "Corvel" / "log.log"); }

  // The folders in the temporary folder whose names start with `prefix`.
  std::vector<fs::path> folders_named(const std::string& prefix) const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmp_)) {
      if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
    }
    return found;
  }

  // The download of `installed` is `bytes`, in a new folder of the temporary folder that only this
  // user can change.
  void expect_private_download(const Installed& installed, const std::string& bytes) {
    ASSERT_FALSE(installed.downloaded.empty()) << installed.outcome.output;
    const fs::path folder = installed.downloaded.parent_path();
    EXPECT_EQ(fs::canonical(folder.parent_path()), fs::canonical(tmp_));
    EXPECT_EQ(folder.filename().string().rfind("Corvel_update.", 0), 0u) << folder;
    EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::symlink_status(installed.downloaded).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(installed.downloaded), bytes);
  }

  // Installs the file `installer` and checks its hand-over as the overload below does.
  void expect_handed_over(const fs::path& installer) {
    const std::string bytes = read_file(installer);
    const auto start = std::chrono::steady_clock::now();
    expect_handed_over(install(bytes), bytes, start);
  }

  // Follows the script of `installed`, the install of `bytes` begun at `start`: the driver ended
  // with 0 at once, about 2 s later the installer runs (a verified copy in a private folder of the
  // temporary folder, in a session of its own) and the script, beside it, is gone.
  void expect_handed_over(const Installed& installed, const std::string& bytes,
                          std::chrono::steady_clock::time_point start) {
    EXPECT_EQ(installed.outcome.exit_code, 0) << installed.outcome.output;
    EXPECT_EQ(installed.after, "ok\n");
    ASSERT_FALSE(installed.downloaded.empty()) << installed.outcome.output;
    expect_private_download(installed, bytes);
    const std::vector<fs::path> folders = folders_named("Corvel_installer.");
    ASSERT_EQ(folders.size(), 1u);
    const fs::path script = folders[0] / "Corvel_updater.sh";
    // The script sleeps for 2 s first, so it is normally still there to be read.
    std::string script_text = fs::exists(script) ? read_file(script) : "";

    ASSERT_TRUE(wait_until([&] { return fs::exists(marker_); })) << "the installer never ran";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the script did not wait";
    std::string record = read_file(marker_);
    ASSERT_EQ(record.rfind("sid=", 0), 0u) << record;
    const long sid = std::stol(record.substr(4));
    const fs::path ran(record.substr(record.find("\nexe=") + 5));

    EXPECT_NE(sid, static_cast<long>(::getsid(0))) << "the installer should run in a session of its own";
    EXPECT_EQ(ran.filename(), installed.downloaded.filename());
    EXPECT_EQ(ran.parent_path(), fs::canonical(folders[0]));
    EXPECT_EQ(ran.parent_path().parent_path(), fs::canonical(tmp_));
    EXPECT_EQ(fs::status(ran.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(ran).permissions(), fs::perms::owner_all);
    EXPECT_EQ(read_file(ran), bytes) << "the file that ran is not the file handed over";
    if (!script_text.empty()) {
      EXPECT_NE(script_text.find(corvel::quote_for_shell(ran.string()) + " &\n"), std::string::npos) << script_text;
    }
    EXPECT_TRUE(wait_until([&] { return !fs::exists(script); })) << "the script did not delete itself";
    EXPECT_NE(log_text().find("] [updater] launching installer: " + installed.downloaded.string() + "\n"),
              std::string::npos)
        << log_text();
  }

  static std::unique_ptr<TempDir> keys_;
  TempDir work_;
  fs::path tmp_;
  fs::path marker_;
};

std::unique_ptr<TempDir> HandOver::keys_;

TEST_F(HandOver, ASignedInstallerIsStartedByTheScriptWhichThenDeletesItself) {
  expect_handed_over(signed_installer("signer", work_.path() / "Corvel_Update_1700000000000.exe"));
}

TEST_F(HandOver, ASignerCertifiedThroughAnIntermediateForCodeSigningIsAccepted) {
  expect_handed_over(signed_installer("sub_signer", work_.path() / "installer.exe", "sub_codesign"));
}

// Guards against a path that the shell reads as more than a file name: the temporary folder's path,
// which the installer's path and the script's start with, holds every kind of character /bin/sh
// gives a meaning to (quotes, expansions, command substitution, separators, redirections, patterns,
// a newline), and %-forms that must stay plain text too.
TEST_F(HandOver, APathWithShellCharactersStartsExactlyThatFile) {
  std::random_device random;
  const std::string witness = "corvel-injected-" + std::to_string(random());
  tmp_ = work_.path() / ("tmp dir $HOME `id` 'q' \"dq\" %TEMP% %% \\ ; & | < > * ? ~ # ! $(touch " + witness +
                         ") `touch " + witness + "`\nx");
  fs::create_directories(tmp_);
  expect_handed_over(signed_installer("signer", work_.path() / "installer.exe"));
  // The script runs in the driver's working folder, which is this test's.
  EXPECT_FALSE(fs::exists(fs::current_path() / witness));
}

// Guards against refusals that the page cannot show: each one is a single line that says the
// installer was refused and why, and nothing is left behind or started.
TEST_F(HandOver, AnUnusableInstallerIsRefusedWithItsReasonAndNothingStarts) {
  struct Case {
    const char* what;
    std::function<std::string(const fs::path& dir)> bytes;
    const char* reason;  // the start of the error's reason
  };
  auto signed_by = [](const std::string& signer, const std::string& intermediate = "") {
    return [signer, intermediate](const fs::path& dir) {
      return read_file(signed_installer(signer, dir / "i.exe", intermediate));
    };
  };
  auto signed_then = [](std::function<void(std::string&)> change) {
    return [change](const fs::path& dir) {
      std::string bytes = read_file(signed_installer("signer", dir / "installer.exe"));
      change(bytes);
      return bytes;
    };
  };
  constexpr std::size_t kTail = 40;  // the record and the marker
  const Case cases[] = {
      {"unsigned", [](const fs::path&) { return read_file(kInstaller); }, "no signature appended"},
      {"a changed byte in the program", signed_then([](std::string& b) { b[1000] = static_cast<char>(b[1000] ^ 1); }),
       "the signature does not match the file: "},
      {"signed by a CA the system does not trust", signed_by("rogue_signer"), "the signer is not trusted: "},
      {"certificate for TLS servers", signed_by("tls"), "the signer's certificate is not for code signing"},
      {"intermediate limited to TLS servers", signed_by("tls_sub_signer", "sub_tls"),
       "a certificate authority in the chain is not allowed to certify code signing"},
      {"intermediate missing from the signature", signed_by("sub_signer"), "the signer is not trusted: "},
      {"certificate without extended key usage", signed_by("plain"),
       "the signer's certificate is not for code signing"},
      {"signature cut short inside", signed_then([](std::string& b) { b.erase(b.size() - kTail - 100, 10); }),
       "the signature is malformed: "},
      {"signature bytes changed", signed_then([](std::string& b) {
         b[b.size() - kTail - 30] = static_cast<char>(b[b.size() - kTail - 30] ^ 0x55);
       }),
       "the signature does not match the file: "},
      {"file cut off", signed_then([](std::string& b) { b.resize(b.size() / 2); }), "no signature appended"},
      {"record of another id type", signed_then([](std::string& b) { b[b.size() - kTail + 2] = 1; }),
       "the signature record is not a PKCS#7 one"},
      {"length past the file's start",
       signed_then([](std::string& b) { b.replace(b.size() - kTail + 8, 4, "\xff\xff\xff\xff"); }),
       "the signature's length does not fit the file"},
      {"empty", [](const fs::path&) { return std::string(); }, "no signature appended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string bytes = c.bytes(dir.path());
    Installed installed = install(bytes);
    EXPECT_EQ(installed.outcome.exit_code, 3)
        << "the driver should go on after a refusal: " << installed.outcome.output;
    expect_private_download(installed, bytes);
    EXPECT_EQ(installed.after.rfind(kRefusedPrefix + std::string(c.reason), 0), 0u) << installed.after;
    EXPECT_EQ(installed.after.find('\n'), installed.after.size() - 1) << "not one line: " << installed.after;
    EXPECT_TRUE(folders_named("Corvel_installer.").empty()) << "a refused installer leaves no script and no copy";
    EXPECT_FALSE(fs::exists(marker_));
    std::error_code ignored;
    if (!installed.downloaded.empty()) fs::remove_all(installed.downloaded.parent_path(), ignored);
  }
}

TEST_F(HandOver, APathThatNoDownloadOfThisAgentMadeIsRefused) {
  const fs::path installer = signed_installer("signer", work_.path() / "Corvel_Update_1700000000000.exe");
  ChildOutcome outcome =
      run_child({kDriver, "handover", installer.string()}, {{"TMPDIR", tmp_.string()},
                                                            {"SSL_CERT_FILE", (keys_->path() / "trusted.pem").string()},
                                                            {"APPDATA", (work_.path() / "appdata").string()},
                                                            {"CORVEL_TEST_MARKER", marker_.string()}});
  EXPECT_EQ(outcome.exit_code, 3) << outcome.output;
  EXPECT_EQ(outcome.output, "refused: installer refused: not a file that this agent downloaded\n");
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(HandOver, AnUnwritableTemporaryFolderFailsWithWriteBat) {
  const std::string bytes = read_file(signed_installer("signer", work_.path() / "installer.exe"));
  Installed installed = install(bytes, "install", unwritable_folder(work_.path()).string());
  EXPECT_EQ(installed.outcome.exit_code, 3) << installed.outcome.output;
  EXPECT_EQ(installed.after.rfind("refused: write bat: ", 0), 0u) << installed.outcome.output;
  EXPECT_GT(installed.after.size(), std::string("refused: write bat: \n").size());
  EXPECT_FALSE(fs::exists(marker_));
}

// Guards against two hand-overs at once sharing one script: only one of them starts its checked
// installer, and the other is told so.
TEST_F(HandOver, OfTwoHandOversAtOnceOneStartsItsInstallerAndTheOtherIsRefused) {
  const std::string bytes = read_file(signed_installer("signer", work_.path() / "installer.exe"));
  Installed installed = install(bytes, "install-twice");
  EXPECT_EQ(installed.outcome.exit_code, 0) << installed.outcome.output;
  EXPECT_EQ(installed.after, "ok\nrefused: launch: the agent is already handing over to an installer\n");
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker_); })) << "the installer never ran";
  const std::vector<fs::path> folders = folders_named("Corvel_installer.");
  ASSERT_EQ(folders.size(), 1u);
  const std::string record = read_file(marker_);
  EXPECT_EQ(fs::path(record.substr(record.find("\nexe=") + 5)).parent_path(), fs::canonical(folders[0]));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(folders[0] / "Corvel_updater.sh"); }));
}

// Guards against another local user blocking or redirecting an update through names planted first
// in the shared temporary folder: the fixed script name and the predictable download names.
TEST_F(HandOver, NamesPlantedInTheSharedFolderByAnotherUserNeitherBlockNorRedirect) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root";
  const passwd* other = ::getpwnam("nobody");
  if (other == nullptr) GTEST_SKIP() << "no user \"nobody\"";
  const uid_t other_uid = other->pw_uid;
  const gid_t other_gid = other->pw_gid;

  enum class Plant { nothing, file, link_to_their_file, dangling_link, folder };
  struct Case {
    const char* what;
    Plant script;     // planted as "Corvel_updater.sh"
    Plant downloads;  // planted as "Corvel_Update_<ms>.exe" for every millisecond of the next minute
  };
  const Case cases[] = {
      {"the script's name as their file", Plant::file, Plant::nothing},
      {"the script's name as a link to their file", Plant::link_to_their_file, Plant::nothing},
      {"the script's name as a link to nowhere", Plant::dangling_link, Plant::nothing},
      {"the script's name as their folder", Plant::folder, Plant::nothing},
      {"the download's names as their files", Plant::nothing, Plant::file},
      {"the download's names as links to their file", Plant::nothing, Plant::link_to_their_file},
      {"the download's names as links to nowhere", Plant::nothing, Plant::dangling_link},
  };
  const std::string installer_bytes = read_file(signed_installer("signer", work_.path() / "installer.exe"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir shared;
    tmp_ = shared.path() / "tmp";
    fs::create_directories(tmp_);
    fs::permissions(tmp_, fs::perms::all | fs::perms::sticky_bit);  // as /tmp is
    fs::permissions(shared.path(), fs::perms::all);
    std::error_code ignored;
    fs::remove(marker_, ignored);
    const fs::path their_file = tmp_ / "theirs.sh";
    const fs::path nowhere = tmp_ / "redirected";
    const fs::path witness = tmp_ / "their-script-ran";
    const std::string their_text = "#!/bin/sh\ntouch '" + witness.string() + "'\n";

    // Everything the other user does is prepared here; the child only makes system calls.
    struct Planting {
      std::string name;
      Plant kind;
    };
    std::vector<Planting> plantings;
    if (c.script != Plant::nothing) plantings.push_back({(tmp_ / "Corvel_updater.sh").string(), c.script});
    const long long first_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    constexpr long long kPlantedMs = 60'000;
    if (c.downloads != Plant::nothing) {
      for (long long ms = first_ms; ms < first_ms + kPlantedMs; ++ms)
        plantings.push_back({(tmp_ / ("Corvel_Update_" + std::to_string(ms) + ".exe")).string(), c.downloads});
    }
    const std::string their_file_text = their_file.string();
    const std::string nowhere_text = nowhere.string();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(other_gid) != 0 || ::setuid(other_uid) != 0) ::_exit(10);
      int fd = ::open(their_file_text.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0777);
      if (fd < 0 || ::write(fd, their_text.data(), their_text.size()) != static_cast<ssize_t>(their_text.size()))
        ::_exit(11);
      ::close(fd);
      for (const auto& planting : plantings) {
        int made = 0;
        switch (planting.kind) {
          case Plant::file: {
            int planted = ::open(planting.name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            made = planted < 0 ? -1 : ::close(planted);
            break;
          }
          case Plant::link_to_their_file:
            made = ::symlink(their_file_text.c_str(), planting.name.c_str());
            break;
          case Plant::dangling_link:
            made = ::symlink(nowhere_text.c_str(), planting.name.c_str());
            break;
          case Plant::folder:
            made = ::mkdir(planting.name.c_str(), 0777);
            break;
          case Plant::nothing:
            break;
        }
        if (made != 0) ::_exit(12);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not plant: " << status;

    const auto start = std::chrono::steady_clock::now();
    const Installed installed = install(installer_bytes);
    if (c.downloads != Plant::nothing && !installed.downloaded.empty()) {
      // The download's own name was among those planted, or this row proved nothing.
      const std::string name = installed.downloaded.filename().string();
      const long long ms = std::stoll(name.substr(std::string("Corvel_Update_").size()));
      EXPECT_TRUE(ms >= first_ms && ms < first_ms + kPlantedMs) << name;
      EXPECT_TRUE(fs::exists(fs::symlink_status(tmp_ / name))) << name;
    }
    ASSERT_NO_FATAL_FAILURE(expect_handed_over(installed, installer_bytes, start));

    // Nothing of theirs was run, changed or made on our behalf.
    EXPECT_EQ(read_file(their_file), their_text);
    EXPECT_FALSE(fs::exists(witness));
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    for (const auto& planting : plantings) {
      struct stat info {};
      ASSERT_EQ(::lstat(planting.name.c_str(), &info), 0) << planting.name;
      EXPECT_EQ(info.st_uid, other_uid) << planting.name;
    }
  }
}

TEST(ShellQuoting, EveryCharacterReachesTheProgramUnchanged) {
  const std::string cases[] = {
      "",
      "plain",
      "two  blanks and\ttab",
      "'single' and \"double\" quotes",
      "'",
      "''''",
      "$HOME ${PATH} $(id) `id` $0 $@",
      "%PATH% %% %~f0",
      "back\\slash\\",
      "line\nbreak\r\n",
      "; & | < > * ? [a] ~ # ! { }",
      "-starts-with-a-dash",
      "\xe6\x9b\xb4\xe6\x96\xb0 \xff\xfe bytes",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    const fs::path out = dir.path() / "out";
    ChildOutcome outcome =
        run_child({"/bin/sh", "-c",
                   "printf '%s' " + corvel::quote_for_shell(text) + " > " + corvel::quote_for_shell(out.string())},
                  {});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
    EXPECT_EQ(read_file(out), text);
  }
}

}  // namespace

// The hand-over to a downloaded installer, end to end: a driver process calls it with its own
// TMPDIR and trust store (a CA made here), the real /bin/sh runs the script, and a stand-in
// installer leaves a marker.
#include <gtest/gtest.h>
#include <sys/stat.h>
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
#include "test_environment.hpp"
#include "updater/update_commands.hpp"

namespace {

namespace fs = std::filesystem;
using corvel::testing::ChildOutcome;
using corvel::testing::read_file;
using corvel::testing::run_child;
using corvel::testing::TempDir;
using corvel::testing::wait_until;

const std::string kDriver = CORVEL_UPDATER_DRIVER;
const std::string kInstaller = CORVEL_TEST_INSTALLER;
const std::string kSignTool = CORVEL_SIGN_INSTALLER;
constexpr const char* kRefusedPrefix = "refused: installer signature verification failed: ";

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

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

  ChildOutcome hand_over(const fs::path& installer) {
    return run_child({kDriver, "handover", installer.string()},
                     {{"TMPDIR", tmp_.string()},
                      {"SSL_CERT_FILE", (keys_->path() / "trusted.pem").string()},
                      {"SSL_CERT_DIR", (keys_->path() / "no-certs").string()},
                      {"APPDATA", (work_.path() / "appdata").string()},
                      {"CORVEL_TEST_MARKER", marker_.string()}});
  }

  std::string log_text() const { return read_file(work_.path() / "appdata" / "Corvel" / "log.log"); }

  // Hands `installer` over and follows the script: the driver ends with 0 at once, about 2 s later
  // the installer runs (a verified copy in a private folder, in a session of its own) and the
  // script is gone.
  void expect_handed_over(const fs::path& installer) {
    const auto start = std::chrono::steady_clock::now();
    ChildOutcome outcome = hand_over(installer);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
    EXPECT_EQ(outcome.output, "");
    const fs::path script = tmp_ / "Corvel_updater.sh";
    // The script sleeps for 2 s first, so it is normally still there to be read.
    std::string script_text = fs::exists(script) ? read_file(script) : "";

    ASSERT_TRUE(wait_until([&] { return fs::exists(marker_); })) << "the installer never ran";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "the script did not wait";
    std::string record = read_file(marker_);
    ASSERT_EQ(record.rfind("sid=", 0), 0u) << record;
    const long sid = std::stol(record.substr(4));
    const fs::path ran(record.substr(record.find("\nexe=") + 5));

    EXPECT_NE(sid, static_cast<long>(::getsid(0))) << "the installer should run in a session of its own";
    EXPECT_EQ(ran.filename(), installer.filename());
    EXPECT_EQ(ran.parent_path().parent_path(), fs::canonical(tmp_));
    EXPECT_EQ(ran.parent_path().filename().string().rfind("Corvel_installer.", 0), 0u) << ran;
    EXPECT_EQ(fs::status(ran.parent_path()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(ran).permissions(), fs::perms::owner_all);
    EXPECT_EQ(read_file(ran), read_file(installer)) << "the file that ran is not the file handed over";
    if (!script_text.empty()) {
      EXPECT_NE(script_text.find(corvel::quote_for_shell(ran.string()) + " &\n"), std::string::npos) << script_text;
    }
    EXPECT_TRUE(wait_until([&] { return !fs::exists(script); })) << "the script did not delete itself";
    EXPECT_NE(log_text().find("] [updater] launching installer: " + installer.string() + "\n"), std::string::npos)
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

// Guards against a path that the shell reads as more than a file name: every character below means
// something to /bin/sh (or to cmd, where the script came from), in the installer's name and in the
// temporary folder's.
TEST_F(HandOver, APathWithShellCharactersStartsExactlyThatFile) {
  std::random_device random;
  const std::string witness = "corvel-injected-" + std::to_string(random());
  tmp_ = work_.path() / "tmp dir $HOME `id` 'q' \"dq\" %TEMP% \\ ;\nx";
  fs::create_directories(tmp_);
  const fs::path source_dir = work_.path() / "dl $(id) 'a'";
  fs::create_directories(source_dir);
  const std::string name = "Corvel Update 'q' \"dq\" $HOME ${PATH} $(touch " + witness + ") `touch " + witness +
                           "` %PATH% %% ; & | < > * ? ~ # !\\\nsecond line.exe";
  expect_handed_over(signed_installer("signer", source_dir / name));
  // The script runs in the driver's working folder, which is this test's.
  EXPECT_FALSE(fs::exists(fs::current_path() / witness));
}

TEST_F(HandOver, AnUnusableInstallerIsRefusedAndNothingStarts) {
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& dir)> make;
    const char* reason;  // part of the error's reason
  };
  auto signed_then = [](std::function<void(std::string&)> change) {
    return [change](const fs::path& dir) {
      fs::path file = signed_installer("signer", dir / "installer.exe");
      std::string bytes = read_file(file);
      change(bytes);
      write_file(file, bytes);
      return file;
    };
  };
  constexpr std::size_t kTail = 40;  // the record and the marker
  const Case cases[] = {
      {"unsigned",
       [](const fs::path& dir) {
         fs::copy_file(kInstaller, dir / "installer.exe");
         return dir / "installer.exe";
       },
       "no signature appended"},
      {"a changed byte in the program", signed_then([](std::string& b) { b[1000] = static_cast<char>(b[1000] ^ 1); }),
       "does not match"},
      {"signed by a CA the system does not trust",
       [](const fs::path& dir) { return signed_installer("rogue_signer", dir / "i.exe"); }, "not trusted"},
      {"certificate for TLS servers", [](const fs::path& dir) { return signed_installer("tls", dir / "i.exe"); },
       "not for code signing"},
      {"intermediate limited to TLS servers",
       [](const fs::path& dir) { return signed_installer("tls_sub_signer", dir / "i.exe", "sub_tls"); },
       "not allowed to certify code signing"},
      {"intermediate missing from the signature",
       [](const fs::path& dir) { return signed_installer("sub_signer", dir / "i.exe"); }, "not trusted"},
      {"certificate without extended key usage",
       [](const fs::path& dir) { return signed_installer("plain", dir / "i.exe"); }, "not for code signing"},
      {"signature cut short inside", signed_then([](std::string& b) { b.erase(b.size() - kTail - 100, 10); }), ""},
      {"signature bytes changed", signed_then([](std::string& b) {
         b[b.size() - kTail - 30] = static_cast<char>(b[b.size() - kTail - 30] ^ 0x55);
       }),
       ""},
      {"file cut off", signed_then([](std::string& b) { b.resize(b.size() / 2); }), "no signature appended"},
      {"record of another id type", signed_then([](std::string& b) { b[b.size() - kTail + 2] = 1; }), "PKCS#7"},
      {"length past the file's start",
       signed_then([](std::string& b) { b.replace(b.size() - kTail + 8, 4, "\xff\xff\xff\xff"); }), "does not fit"},
      {"no file", [](const fs::path& dir) { return dir / "missing.exe"; }, "No such file or directory"},
      {"a folder", [](const fs::path& dir) { return dir; }, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path installer = c.make(dir.path());
    ChildOutcome outcome = hand_over(installer);
    EXPECT_EQ(outcome.exit_code, 3) << "the driver should go on after a refusal: " << outcome.output;
    EXPECT_EQ(outcome.output.rfind(kRefusedPrefix, 0), 0u) << outcome.output;
    EXPECT_NE(outcome.output.find(c.reason), std::string::npos) << outcome.output;
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a refused installer leaves no script and no copy";
    EXPECT_FALSE(fs::exists(marker_));
  }
}

TEST_F(HandOver, AnUnwritableTemporaryFolderFailsWithWriteBat) {
  tmp_ = unwritable_folder(work_.path());
  ChildOutcome outcome = hand_over(signed_installer("signer", work_.path() / "installer.exe"));
  EXPECT_EQ(outcome.exit_code, 3) << outcome.output;
  EXPECT_EQ(outcome.output.rfind("refused: write bat: ", 0), 0u) << outcome.output;
  EXPECT_GT(outcome.output.size(), std::string("refused: write bat: \n").size());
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

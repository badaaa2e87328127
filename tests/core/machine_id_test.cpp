#include "core/machine_id.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_dir.hpp"
#include "util/siphash.hpp"

namespace {

using corvel::platform::NetworkInterface;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

NetworkInterface interface_named(std::string name, std::array<std::uint8_t, 6> address) {
  return NetworkInterface{std::move(name), address};
}

TEST(SipHash13, MatchesTheReferenceVectorsWithZeroKeys) {
  // Known values with both keys zero: a tail-only message and one of exactly two blocks.
  char key_text[] = "abc\xff";
  EXPECT_EQ(static_cast<std::uint32_t>(corvel::siphash13(std::string_view(key_text, 4))), 0x895a251du);
  std::string unknown = "unknown-unknown";
  unknown += '\xff';
  ASSERT_EQ(unknown.size(), 16u);  // two whole blocks and an empty tail
  EXPECT_EQ(static_cast<std::uint32_t>(corvel::siphash13(unknown)), 0xe8a4f5c9u);
}

TEST(MachineId, WithNoHostAndNoInterfaceBothPartsAreUnknown) {
  EXPECT_EQ(corvel::make_machine_id(std::nullopt, {}), "e8a4f5c9");
}

TEST(MachineId, TakesTheFirstInterfaceThatIsNeitherVirtualNorZero) {
  const std::array<std::uint8_t, 6> mac{0x00, 0x1a, 0x2B, 0x3c, 0x4d, 0x5e};
  const std::string expected = corvel::make_machine_id("host", {interface_named("eth0", mac)});
  struct Case {
    const char* why;
    std::vector<NetworkInterface> interfaces;
  };
  const Case cases[] = {
      {"loopback in upper case is skipped",
       {interface_named("LoopBack0", {1, 2, 3, 4, 5, 6}), interface_named("eth0", mac)}},
      {"each filter word",
       {interface_named("Pseudo", {1}), interface_named("my VIRTUAL", {2}), interface_named("VMware1", {3}),
        interface_named("vboxnet0", {4}), interface_named("Hyper-V switch", {5}), interface_named("eth0", mac)}},
      {"the all-zero address is skipped", {interface_named("eth1", {}), interface_named("eth0", mac)}},
      {"the Kelvin sign lower-cases to k", {interface_named("LOOPBAC\xe2\x84\xaa", {9}), interface_named("eth0", mac)}},
      {"later interfaces are not looked at", {interface_named("eth0", mac), interface_named("wlan0", {7})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(corvel::make_machine_id("host", c.interfaces), expected);
  }
  EXPECT_NE(corvel::make_machine_id("host", {}), expected);
  EXPECT_NE(corvel::make_machine_id("other", {interface_named("eth0", mac)}), expected);
}

TEST(MachineId, KeyTextIsHostHyphenLowerCaseAddress) {
  const std::array<std::uint8_t, 6> mac{0xAA, 0x0b, 0x0c, 0xDD, 0xee, 0xff};
  std::string key = "pc-aa:0b:0c:dd:ee:ff";
  key += '\xff';
  char expected[9];
  std::snprintf(expected, sizeof expected, "%08x", static_cast<std::uint32_t>(corvel::siphash13(key)));
  EXPECT_EQ(corvel::make_machine_id("pc", {interface_named("en0", mac)}), expected);
}

TEST(MachineId, ValidIds) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"0123abcd", true},
      {"ABCDEF12\n", true},
      {" \t0123abcd\r\n", true},
      {"\xe3\x80\x80"
       "0123abcd",
       true},  // ideographic space trims too
      {"0123abcde", false},
      {"0123abcg", false},
      {"0123abc", false},
      {"", false},
      {"0123 abc", false},
      {"\xff"
       "123abcd",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(corvel::is_valid_machine_id(c.text), c.valid);
  }
}

class MachineIdFile : public corvel::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    setenv("USERPROFILE", dir().c_str(), 1);
  }
  std::filesystem::path id_file() const { return dir() / ".tessaly" / "machine_id"; }
  void write_id_file(const std::string& content) const {
    std::filesystem::create_directories(id_file().parent_path());
    std::ofstream(id_file(), std::ios::binary) << content;
  }
  std::string expected_new_id() const {
    return corvel::make_machine_id(corvel::platform::host_name(), corvel::platform::network_interfaces());
  }
};

TEST_F(MachineIdFile, DataDirFollowsUserProfileThenHomeThenWorkingDirectory) {
  EXPECT_EQ(corvel::data_dir(), dir() / ".tessaly");
  unsetenv("USERPROFILE");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(corvel::data_dir(), std::filesystem::path("/home/someone/.tessaly"));
  unsetenv("HOME");
  EXPECT_EQ(corvel::data_dir(), std::filesystem::path(".tessaly"));
}

TEST_F(MachineIdFile, KeepsAStoredIdWithItsCaseAndDoesNotRewriteIt) {
  write_id_file("ABCDEF12\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(corvel::get_machine_id(), "ABCDEF12");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(read_file(id_file()), "ABCDEF12\n");
}

TEST_F(MachineIdFile, ReplacesAMalformedStoredId) {
  for (const char* content : {"0123abcde", "0123abcg", "", "\xff\xfe\x30\x31"}) {
    SCOPED_TRACE(content);
    write_id_file(content);
    testing::internal::CaptureStdout();
    const std::string id = corvel::get_machine_id();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[machine_id] saved: " + id + " -> " + id_file().string() + "\n");
    EXPECT_EQ(id, expected_new_id());
    EXPECT_EQ(read_file(id_file()), id);
  }
}

TEST_F(MachineIdFile, MakesTheFolderAndFileOnFirstUseAndReadsThemLater) {
  testing::internal::CaptureStdout();
  const std::string id = corvel::get_machine_id();
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(corvel::is_valid_machine_id(id));
  EXPECT_EQ(read_file(id_file()), id);
  // A stored id stays even when it differs from what this machine would make now.
  write_id_file("00000001");
  EXPECT_EQ(corvel::get_machine_id(), "00000001");
}

TEST_F(MachineIdFile, WithoutAnyHomeTheFileIsBelowTheWorkingDirectory) {
  unsetenv("USERPROFILE");
  unsetenv("HOME");
  ASSERT_EQ(chdir(dir().c_str()), 0);
  testing::internal::CaptureStdout();
  const std::string id = corvel::get_machine_id();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(dir() / ".tessaly" / "machine_id"), id);
}

TEST_F(MachineIdFile, AnIdThatCannotBeSavedIsStillReturned) {
  // The data folder's place is taken by a file, so neither the folder nor the id file can be made.
  std::ofstream(dir() / ".tessaly") << "x";
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const std::string id = corvel::get_machine_id();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(id, expected_new_id());
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("[machine_id] Failed to create dir: "), std::string::npos) << err;
  EXPECT_NE(err.find("[machine_id] Failed to write: "), std::string::npos) << err;
}

}  // namespace

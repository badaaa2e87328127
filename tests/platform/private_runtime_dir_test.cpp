// The folder for the files of one run (the tray's icon), when the shared temporary folder is where
// it goes. The icon used to be written to "/tmp/corvel-<uid>/corvel-tray.png" whatever that name
// was: another user who made the folder first, open to all, with the file's name as a link, had the
// agent write through the link into a file of this user's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace corvel::platform {
namespace {

namespace fs = std::filesystem;

// The second local user of the tests that need one ("nobody").
constexpr uid_t kOtherUser = 65534;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets an environment variable for one test, or unsets it, and puts it back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The fixture's folders are open to the table rows of the tests below.
class PrivateRuntimeDir : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "corvel-runtime-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The stand-in for /tmp: everyone may make things in it.
    shared_ = root_ / "shared";
    fs::create_directory(shared_);
    ::chmod(shared_.c_str(), 01777);
    ::chmod(root_.c_str(), 0755);
    victim_ = root_ / "precious";
    std::ofstream(victim_) << "this user's own file";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // A folder in the shared one that another user made first, open to everyone (the other user is
  // "nobody" when the test runs as root; else the folder is only open, which is refused as well).
  void plant_open_folder(const fs::path& folder) {
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0777);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    }
  }
  // Writes the icon as the tray does; the folder used.
  fs::path write_icon() {
    auto dir = private_runtime_dir("corvel");
    EXPECT_TRUE(dir) << (dir ? "" : dir.error());
    if (!dir) return {};
    EXPECT_TRUE(dir->replace_file("corvel-tray.png", "PNG bytes"));
    return dir->path();
  }
  std::string own_name() const { return "corvel-" + std::to_string(::geteuid()); }

  fs::path root_;
  fs::path shared_;
  fs::path victim_;
};

TEST_F(PrivateRuntimeDir, WhatAnotherUserPlantedInTheSharedFolderChangesNoFileOfTheUsers) {
  const ScopedEnv tmpdir("TMPDIR", shared_.string());
  const ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  struct Plant {
    const char* what;
    void (*plant)(PrivateRuntimeDir& test, const fs::path& name);
  };
  const Plant plants[] = {
      {"nothing: the folder is made", [](PrivateRuntimeDir&, const fs::path&) {}},
      // An open folder under the name, with the icon's name a link to this user's file.
      {"an open folder with a link",
       [](PrivateRuntimeDir& test, const fs::path& name) {
         test.plant_open_folder(name);
         fs::create_symlink(test.victim_, name / "corvel-tray.png");
       }},
      // The folder's name itself a link to a folder of this user's.
      {"a link as the folder",
       [](PrivateRuntimeDir& test, const fs::path& name) {
         fs::create_directory(test.root_ / "home");
         fs::create_symlink(test.victim_, test.root_ / "home" / "corvel-tray.png");
         fs::create_directory_symlink(test.root_ / "home", name);
       }},
      // A plain file under the folder's name.
      {"a file as the folder",
       [](PrivateRuntimeDir&, const fs::path& name) { std::ofstream(name) << "in the way"; }},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    const fs::path name = shared_ / own_name();
    plant.plant(*this, name);
    const fs::path used = write_icon();
    ASSERT_FALSE(used.empty());
    EXPECT_EQ(read_text(victim_), "this user's own file");
    EXPECT_EQ(read_text(used / "corvel-tray.png"), "PNG bytes");
    // The folder used is this user's and closed to everyone else, and the icon is a file of its own.
    struct stat info {};
    ASSERT_EQ(::lstat(used.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 077, 0u);
    ASSERT_EQ(::lstat((used / "corvel-tray.png").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // A second start finds the same folder again when it was free, and replaces the icon whole.
    if (std::string(plant.what).rfind("nothing", 0) == 0) {
      EXPECT_EQ(used, name);
      EXPECT_EQ(write_icon(), name);
    } else {
      EXPECT_NE(used, name);
    }
    std::error_code ignored;
    fs::remove_all(name, ignored);
    fs::remove_all(used, ignored);
    fs::remove_all(root_ / "home", ignored);
  }
}

TEST_F(PrivateRuntimeDir, ARuntimeFolderIsUsedOnlyWhenItIsTheUsersAndClosed) {
  const ScopedEnv tmpdir("TMPDIR", shared_.string());
  // The user's own runtime folder: the icon goes below it.
  const fs::path own = root_ / "run-user";
  fs::create_directory(own);
  ::chmod(own.c_str(), 0700);
  {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", own.string());
    EXPECT_EQ(write_icon(), own / "corvel");
  }
  // A runtime folder open to others is not used: the shared folder's own place is.
  const fs::path open = root_ / "run-open";
  plant_open_folder(open);
  {
    const ScopedEnv runtime("XDG_RUNTIME_DIR", open.string());
    EXPECT_EQ(write_icon(), shared_ / own_name());
    EXPECT_FALSE(fs::exists(open / "corvel"));
  }
}

TEST_F(PrivateRuntimeDir, ReplacingAFileReplacesALinkAtItsNameWithoutFollowingIt) {
  const ScopedEnv tmpdir("TMPDIR", shared_.string());
  const ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  auto dir = private_runtime_dir("corvel");
  ASSERT_TRUE(dir);
  fs::create_symlink(victim_, dir->path() / "corvel-tray.png");
  ASSERT_TRUE(dir->replace_file("corvel-tray.png", "new"));
  EXPECT_EQ(read_text(victim_), "this user's own file");
  EXPECT_FALSE(fs::is_symlink(dir->path() / "corvel-tray.png"));
  EXPECT_EQ(read_text(dir->path() / "corvel-tray.png"), "new");
  EXPECT_FALSE(dir->replace_file("../escape", "x"));
}

}  // namespace
}  // namespace corvel::platform

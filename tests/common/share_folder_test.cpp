// The folder a first start shares, and the folders that need the user's word.
#include "common/ShareFolder.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace {

namespace fs = boost::filesystem;

// A home folder of its own and the XDG variables pointed into it.
class ShareFolderTest : public ::testing::Test {
protected:
  // Saves the variables before changing them. With both XDG variables unset, the code under test
  // has to use its defaults below the new HOME.
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* value = std::getenv(name);
      // The flag keeps "unset" apart from "set but empty", and the value is copied because later
      // setenv calls may change getenv's storage.
      saved_.push_back({name, value ? std::string(value) : std::string(), value != nullptr});
    }
    home_ = tmp_.str() + "/home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    for (const auto& v : saved_) {
      if (v.set)
        ::setenv(v.name, v.value.c_str(), 1);
      else
        ::unsetenv(v.name);
    }
  }

  void write_user_dirs(const std::string& folder, const std::string& text) {
    fs::create_directories(folder);
    test_support::write_file(folder + "/user-dirs.dirs", text);
  }

  struct variable {
    // Points at a string literal from SetUp, so it stays valid until TearDown and is not owned.
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<variable> saved_;
  test_support::temp_folder tmp_;
  std::string home_;
};

TEST_F(ShareFolderTest, PublicFolderComesFromUserDirsAndIsNeverTheHome) {
  // The expected path is appended to the home folder. Entries that are relative, commented out or
  // equal to the home all end at /Public.
  const struct {
    const char* name;
    std::string user_dirs;  // empty: no file
    std::string expected;   // under the home folder
  } cases[] = {
      {"no user-dirs.dirs", "", "/Public"},
      {"named under $HOME", "XDG_PUBLICSHARE_DIR=\"$HOME/Öffentlich\"\n", "/Öffentlich"},
      {"the home itself, as xdg-user-dirs marks a dropped folder", "XDG_PUBLICSHARE_DIR=\"$HOME/\"\n", "/Public"},
      {"the home without a slash", "XDG_PUBLICSHARE_DIR=\"$HOME\"\n", "/Public"},
      {"relative", "XDG_PUBLICSHARE_DIR=\"shared\"\n", "/Public"},
      {"commented out", "# XDG_PUBLICSHARE_DIR=\"$HOME/Nope\"\n", "/Public"},
      {"among others, the last one wins",
       "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PUBLICSHARE_DIR=\"$HOME/A\"\n"
       "XDG_PUBLICSHARE_DIR=\"$HOME/公共\"\n",
       "/公共"},
  };
  for (const auto& c : cases) {
    // The home is rebuilt for each case, so a folder or user-dirs.dirs left by the previous one
    // cannot influence the result.
    fs::remove_all(home_);
    fs::create_directories(home_);
    if (!c.user_dirs.empty())
      write_user_dirs(home_ + "/.config", c.user_dirs);
    // The folder is made open to visitors' listing whatever the umask.
    const mode_t old_mask = ::umask(077);
    // Under umask 077 an ordinary mkdir would yield at most 0700, so the 0755 expected below shows
    // that the mode is set regardless of the mask.
    const std::string folder = fendrel::public_share_folder();
    ::umask(old_mask);
    EXPECT_EQ(folder, home_ + c.expected) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so the mode
    // must be exactly 0755.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
  }

  // An absolute path, from the folder XDG_CONFIG_HOME names; an existing
  // folder keeps its mode.
  const std::string config = tmp_.str() + "/config";
  // Lies outside the home and starts as 0700, a mode that must survive the call.
  const std::string elsewhere = tmp_.str() + "/elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0700);
  write_user_dirs(config, "XDG_PUBLICSHARE_DIR=\"" + elsewhere + "\"\n");
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  // The home still holds the last case's .config/user-dirs.dirs, so this result also proves that
  // XDG_CONFIG_HOME takes precedence over it.
  EXPECT_EQ(fendrel::public_share_folder(), elsewhere);
  struct stat st {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ShareFolderTest, HomeAndFoldersHoldingTheDataFolderArePrivate) {
  fs::create_directories(home_ + "/Public");
  fs::create_directories(home_ + "/.local/share/Fendrel");
  fs::create_directories(tmp_.str() + "/other");
  fs::create_symlink(home_, tmp_.str() + "/link-to-home");
  // A folder is private if it is the home, or is or contains the data folder. The entries with
  // "/..", a trailing slash and a link need the path resolved before it is compared. An empty path
  // exposes nothing.
  const struct {
    std::string folder;
    bool exposes;
  } cases[] = {
      {home_, true},
      {home_ + "/", true},
      {home_ + "/Public/..", true},
      {tmp_.str() + "/link-to-home", true},
      {home_ + "/.local", true},
      {home_ + "/.local/share/Fendrel", true},
      {"/", true},
      {home_ + "/Public", false},
      {tmp_.str() + "/other", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fendrel::exposes_private_folders(c.folder), c.exposes) << c.folder;

  // The data folder follows XDG_DATA_HOME.
  const std::string data_home = tmp_.str() + "/other/data";
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  // Both answers are the reverse of the table's. The new data folder is never created and the old
  // one still exists on disk, so the variable decides, not what is present.
  EXPECT_TRUE(fendrel::exposes_private_folders(tmp_.str() + "/other"));
  EXPECT_FALSE(fendrel::exposes_private_folders(home_ + "/.local"));
}

TEST_F(ShareFolderTest, OnlyAFolderThatCanBeListedAndEnteredIsReadable) {
  const std::string folder = tmp_.str() + "/shared";
  fs::create_directories(folder);
  test_support::write_file(folder + "/a.txt", "a");
  std::string why;
  EXPECT_TRUE(fendrel::readable_folder(folder, why)) << why;
  EXPECT_FALSE(fendrel::readable_folder(folder + "/a.txt", why));
  EXPECT_FALSE(fendrel::readable_folder(folder + "/missing", why));
  EXPECT_FALSE(why.empty());

  // 0000 grants nothing, 0300 allows entering but not listing, and 0600 allows listing but not
  // entering. Each lacks at least one of the two rights needed.
  for (const mode_t mode : {0000, 0300, 0600}) {
    ::chmod(folder.c_str(), mode);
    // The checks below need permission bits to be enforced, which they normally are not for root.
    // The object lives until the end of the pass, so it covers the call.
    test_support::obey_file_permissions obey;
    // Cleared so that a reason found afterwards must come from this call and not from an earlier
    // failure.
    why.clear();
    EXPECT_FALSE(fendrel::readable_folder(folder, why)) << std::oct << mode;
    EXPECT_FALSE(why.empty());
  }
  ::chmod(folder.c_str(), 0700);
}

} // namespace

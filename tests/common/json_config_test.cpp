// Settings store: file format, restart, damaged files, password protection, threads.
#include "common/DataFolder.h"
#include "common/JsonConfig.h"
#include "common/PasswordProtector.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using test_support::read_file;
using test_support::temp_folder;
using test_support::write_file;

namespace {

// Drives the settings store through its public calls and checks the values, bytes and file modes
// that result. The fixture gives each test its own home, data and settings folders; a save
// followed by another open_store plays the part of a program restart. SetUp changes the
// environment of the whole process, so these tests rely on running one after another. The keyring
// tests at the end do without the fixture: run_child starts this same binary inside a private
// session bus, where one disabled test does the work and reads from kChildEnv which kind of
// keyring to expect.
constexpr const char* kPassword = "s3cret-Pässword";

// Every store test runs with its own per-user data folder and, unless it
// starts one, no session bus: the key goes to the key file.
class JsonConfigTest : public ::testing::Test {
protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    settings_ = tmp_.path() / "settings";
    // Only the settings folder is made here; the data folder is left for the code under test to
    // create.
    fs::create_directories(settings_);
    setenv("HOME", tmp_.str().c_str(), 1);
    setenv("XDG_DATA_HOME", data_.string().c_str(), 1);
    // All three variables go because a bus can also be found through a socket in the runtime
    // folder or started through the X display.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("DISPLAY");
  }

  // A new store on the same file: what the program sees after a restart.
  std::unique_ptr<JsonConfig> open_store() {
    // The result of load is dropped on purpose: a missing or damaged file must still give a usable
    // store. Tests that care about the result call load themselves.
    std::unique_ptr<JsonConfig> store(new JsonConfig("FendrelShare", settings_.c_str()));
    store->load();
    return store;
  }
  fs::path file() const { return settings_ / "FendrelShare.dat"; }
  fs::path key_file() const { return data_ / "Fendrel" / PasswordProtector::key_file_name(); }

  temp_folder tmp_;
  fs::path data_;
  fs::path settings_;
};

TEST_F(JsonConfigTest, SavedFileIsCompactSortedRawUtf8AndReadBackAfterRestart) {
  {
    auto store = open_store();
    EXPECT_TRUE(store->isEmpty());
    store->set_json("root_doc", "/home/用户/共享");
    store->set_json("port", "8080");
    // Too large for 32 bits, so the read after the restart also shows that the number is not cut
    // down.
    store->set_json("queryUpdateTime", Json::Value(Json::Int64(1700000000123)));
    store->set_json("password", kPassword);
    store->save();
    EXPECT_EQ(store->get_save_path(), file().string());
  }

  const std::string text = read_file(file());
  EXPECT_EQ(text.find(kPassword), std::string::npos) << "password in the clear";
  ASSERT_EQ(text.back(), '\n');
  // The first newline found is also the last character, so there is no other.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
  // Everything but the protected value is fixed.
  const std::string head = "{\"password\":\"";
  // Keys are sorted and "password" comes first, so the one value that differs from run to run sits
  // between head and tail.
  const std::string tail =
      "\",\"port\":\"8080\",\"queryUpdateTime\":1700000000123,\"root_doc\":\"/home/用户/共享\"}\n";
  ASSERT_EQ(text.compare(0, head.size(), head), 0) << text;
  // Strictly greater: the protected value must not be empty. It also keeps the subtraction in the
  // next check from wrapping below zero.
  ASSERT_GT(text.size(), head.size() + tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;

  struct stat st;
  ASSERT_EQ(stat(key_file().c_str(), &st), 0) << "no key file without a keyring";
  // The key file may be read and written by its owner and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::directory_iterator(settings_)->path(), file()) << "temporary file left behind";

  auto restarted = open_store();
  EXPECT_EQ(restarted->get_string("password", ""), kPassword);
  EXPECT_EQ(restarted->get_string("root_doc", ""), "/home/用户/共享");
  EXPECT_EQ(restarted->get_json("queryUpdateTime").asInt64(), 1700000000123);
}

TEST_F(JsonConfigTest, PasswordThatCannotBeDecryptedReadsEmptyAndIsNotDestroyed) {
  {
    auto store = open_store();
    store->set_json("password", kPassword);
    store->set_json("username", "me");
    store->save();
  }
  // The key is away (a keyring that is locked this time): nothing opens it.
  const std::string key = read_file(key_file());
  // Removing the key file, with its contents kept in memory, makes the stored password unreadable
  // without touching the settings file.
  fs::remove(key_file());
  {
    auto restarted = open_store();
    // Empty, not "default": the default is for a setting that is absent, and this one is there but
    // cannot be opened.
    EXPECT_EQ(restarted->get_string("password", "default"), "");
    EXPECT_EQ(restarted->get_string("username", ""), "me");
    // Saving another setting has to carry the unreadable password text over unchanged; the read
    // with the key restored proves that it did.
    restarted->set_json("port", "1");
    restarted->save();
  }
  // Once the key is back, the password is too.
  write_file(key_file(), key);
  {
    auto restarted = open_store();
    EXPECT_EQ(restarted->get_string("password", ""), kPassword);
  }
  // A new password replaces the one that could not be opened.
  fs::remove(key_file());
  {
    auto restarted = open_store();
    // The password already reads as empty here, yet setting it to empty must count as a change. If
    // it were taken for no change, the old password would come back with the key.
    restarted->set_json("password", "");
    restarted->save();
  }
  write_file(key_file(), key);
  EXPECT_EQ(open_store()->get_string("password", "default"), "");

  // Text that was never a protected value is treated like one whose key is missing.
  write_file(file(), "{\"password\":\"not base64 at all!\"}");
  EXPECT_EQ(open_store()->get_string("password", "default"), "");
}

TEST_F(JsonConfigTest, SharePasswordIsProtectedAndKeptApartFromTheTunnelPassword) {
  const std::string share = "share-Pässword";
  {
    auto store = open_store();
    store->set_json("password", kPassword);
    store->set_json("share_password", share);
    store->save();
  }
  const std::string text = read_file(file());
  // Both passwords contain this part, so one search covers the two of them.
  EXPECT_EQ(text.find("Pässword"), std::string::npos) << text;
  // Shows that the share password was written at all; otherwise the search above would pass on a
  // file that lacks it.
  EXPECT_NE(text.find("\"share_password\":\""), std::string::npos) << text;
  EXPECT_EQ(open_store()->get_string("share_password", ""), share);

  // Without the key both read empty; a new share password replaces only the
  // stored share password, the tunnel password stays as it was.
  const std::string key = read_file(key_file());
  fs::remove(key_file());
  {
    auto restarted = open_store();
    EXPECT_EQ(restarted->get_string("share_password", "default"), "");
    EXPECT_EQ(restarted->get_string("password", "default"), "");
    // Replaces one unreadable value while the other stays unreadable, so a save that dropped or
    // rewrote both would show in the last check.
    restarted->set_json("share_password", "");
    restarted->save();
  }
  write_file(key_file(), key);
  auto restarted = open_store();
  EXPECT_EQ(restarted->get_string("share_password", "default"), "");
  EXPECT_EQ(restarted->get_string("password", ""), kPassword);
}

TEST_F(JsonConfigTest, PasswordIsNeverWrittenInTheClearWhenNoKeyCanBeHad) {
  // No session bus (the fixture), and no key file can be made: its place is
  // taken by a folder, or its folder is read-only (which root writes anyway).
  const fs::path key_folder = key_file().parent_path();
  const struct {
    const char* name;
    // Puts the obstacle in place and returns whether it holds; a case that returns false is
    // skipped.
    std::function<bool()> block;
  } cases[] = {
      {"key file's place taken", [&] { return fs::create_directories(key_file()); }},
      {"read-only key folder",
       [&] {
         fs::create_directories(key_folder);
         // Mode 0500 still lets the owner list and enter the folder but not create files in it.
         // Root is not bound by that, so the case is skipped for root.
         return ::geteuid() != 0 && ::chmod(key_folder.c_str(), 0500) == 0;
       }},
  };
  for (const auto& c : cases) {
    // Each case starts without the folders and the settings file of the one before.
    fs::remove_all(data_);
    fs::remove(file());
    if (!c.block())
      continue;
    {
      auto store = open_store();
      store->set_json("password", kPassword);
      store->set_json("port", "8080");
      store->save();
    }
    ::chmod(key_folder.c_str(), 0700);
    // Tests for a regular file, not for existence, since in the first case a folder stands at this
    // path.
    ASSERT_FALSE(fs::is_regular_file(key_file())) << c.name;
    const std::string text = read_file(file());
    // The save must go through for the other settings even though the password cannot be
    // protected.
    EXPECT_NE(text.find("\"port\":\"8080\""), std::string::npos) << c.name << ": " << text;
    // Searches for the plain ASCII part, which would be found even if the "ä" had been written as
    // an escape.
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(JsonConfigTest, SaveKeepsTheModeOfTheFile) {
  // With this mask a newly created file gets 0644 at most, so 0660 and 0604 can only come from the
  // old file's mode being carried over.
  const mode_t old_mask = ::umask(022);
  for (const mode_t mode : {0600, 0660, 0604}) {
    write_file(file(), "{\"port\":\"1\"}");
    ASSERT_EQ(::chmod(file().c_str(), mode), 0);
    auto store = open_store();
    store->set_json("password", kPassword);
    store->save();
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask 07777 also covers the set-user, set-group and sticky bits, so none of them may
    // appear.
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(open_store()->get_string("password", ""), kPassword);
  }
  ::umask(old_mask);
}

TEST_F(JsonConfigTest, ProtectingTheSamePasswordTwiceGivesTwoTextsThatBothReadBack) {
  PasswordProtector protector(fendrel::user_data_folder());
  std::string first, second, plain;
  ASSERT_TRUE(protector.protect(kPassword, first));
  ASSERT_TRUE(protector.protect(kPassword, second));
  // Same protector and same input, so equal texts would mean that nothing fresh goes into each
  // call.
  EXPECT_NE(first, second) << "a nonce used twice";
  ASSERT_TRUE(protector.unprotect(first, plain));
  EXPECT_EQ(plain, kPassword);
  // Cleared so that the next comparison cannot pass on the value left by the first call.
  plain.clear();
  ASSERT_TRUE(protector.unprotect(second, plain));
  EXPECT_EQ(plain, kPassword);
}

TEST_F(JsonConfigTest, DamagedFilesNeverStopTheStore) {
  std::string binary(4096, '\0');
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (char& c : binary)
    c = static_cast<char>(random());
  const struct {
    const char* name;
    std::string contents;
    // What load returns. It can be false while settings read before the damage are kept: both
    // cut-off cases fail to load but still give port "8080".
    bool loads;
    const char* kept_port; // null: nothing kept
  } cases[] = {
      {"truncated", "{\"port\":\"8080\",\"root_doc\":\"/x", false, "8080"},
      {"cut after a key", "{\"port\":\"8080\",\"root_doc\":", false, "8080"},
      {"array", "[1,2,3]", false, nullptr},
      {"number", "42", false, nullptr},
      {"string", "\"port\"", false, nullptr},
      {"empty", "", false, nullptr},
      {"binary", binary, false, nullptr},
      {"nested past any stack", std::string(200000, '['), false, nullptr},
      {"object with trailing junk", "{\"port\":\"8080\"} junk", true, "8080"},
  };
  for (const auto& c : cases) {
    write_file(file(), c.contents);
    auto store = open_store();
    // A second store on the same file, because open_store does not pass on what load returned.
    JsonConfig probe("FendrelShare", settings_.c_str());
    EXPECT_EQ(probe.load(), c.loads) << c.name;
    EXPECT_EQ(store->get_string("port", "none"), c.kept_port ? c.kept_port : "none") << c.name;

    // Gives the store something to write: after most of these files it is empty, and an empty
    // store leaves an existing file alone.
    store->set_json("thread_num", "4");
    store->save();
    auto restarted = open_store();
    // Loads once more on top of the load in open_store, just to see the result.
    EXPECT_TRUE(restarted->load()) << c.name << ": the next save writes a sound file";
    EXPECT_EQ(restarted->get_string("thread_num", ""), "4") << c.name;
  }

  // A FIFO would block a plain read forever; it is not a settings file.
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_TRUE(open_store()->isEmpty());

  // A folder where the file should be: nothing read, nothing written, no crash.
  fs::remove(file());
  fs::create_directory(file());
  auto store = open_store();
  EXPECT_TRUE(store->isEmpty());
  store->set_json("port", "1");
  store->save();
  EXPECT_TRUE(fs::is_directory(file()));
  // The value stays in memory although the save had nowhere to put it.
  EXPECT_EQ(store->get_string("port", ""), "1");
}

TEST_F(JsonConfigTest, FileWithCommentsIsReadAndRewrittenWithout) {
  write_file(file(), "// written by hand\n{ /* the port */ \"port\" : \"9000\",\n"
                     "  \"a\": 1 // trailing\n}\n");
  auto store = open_store();
  EXPECT_EQ(store->get_string("port", ""), "9000");
  store->save();
  // "port" comes first in the input and last in the output, because keys are written sorted. The
  // number stays a number and the string a string.
  EXPECT_EQ(read_file(file()), "{\"a\":1,\"port\":\"9000\"}\n");
}

TEST_F(JsonConfigTest, ReadsConvertLikeTheLibraryAndFallBackToDefaults) {
  auto store = open_store();
  Json::Value list(Json::arrayValue);
  list.append(1);
  // The lambda is called on the spot, and update receives the object it returns.
  store->update([&] {
    Json::Value v;
    v["null"] = Json::Value();
    v["yes"] = true;
    v["real"] = 3.9;
    v["text"] = "12";
    v["list"] = list;
    // 2 to the power of 40 is 1099511627776, which does not fit an int: get_string gives the
    // digits, get_int the default.
    v["huge"] = Json::Value(Json::Int64(1) << 40);
    return v;
  }());
  // The expected results follow the stored type. A null counts as absent, true becomes 1, and 3.9
  // is cut to 3 but printed with 17 digits. The string "12" is not parsed as a number, so get_int
  // gives -1, and an array gives the default both ways.
  const struct {
    const char* key;
    std::string as_string;
    int as_int;
  } cases[] = {
      {"absent", "def", -1}, {"null", "def", -1},  {"yes", "true", 1}, {"real", "3.8999999999999999", 3},
      {"text", "12", -1},    {"list", "def", -1},  {"huge", "1099511627776", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store->get_string(c.key, "def"), c.as_string) << c.key;
    EXPECT_EQ(store->get_int(c.key, -1), c.as_int) << c.key;
  }
}

TEST_F(JsonConfigTest, UpdateMergesTopLevelOnlyAndIgnoresNonObjects) {
  auto store = open_store();
  Json::Value first;
  first["nested"]["a"] = 1;
  first["nested"]["b"] = 2;
  first["keep"] = "k";
  store->update(first);

  Json::Value second;
  second["nested"]["a"] = 5;
  store->update(second);
  // Compared as a whole object: had the two been merged, "b" would still be there and the values
  // would differ.
  EXPECT_EQ(store->get_json("nested"), second["nested"]) << "replaced whole, b gone";

  // Null, an empty object, a string and an array in turn; none of them may change or clear what is
  // stored.
  store->update(Json::Value());
  store->update(Json::Value(Json::objectValue));
  store->update(Json::Value("text"));
  store->update(Json::Value(Json::arrayValue));
  EXPECT_EQ(store->get_string("keep", ""), "k");
  EXPECT_EQ(store->get_json("nested"), second["nested"]);
}

TEST_F(JsonConfigTest, EmptyStoreNeverOverwritesAnExistingFile) {
  write_file(file(), "not json, but the user's");
  // Nothing is loaded, so this store is empty although the file is not.
  JsonConfig never_loaded("FendrelShare", settings_.c_str());
  never_loaded.save();
  EXPECT_EQ(read_file(file()), "not json, but the user's");

  // One setting is enough to make the save go ahead, and it then replaces the old contents whole.
  never_loaded.set_json("port", "7788");
  never_loaded.save();
  EXPECT_EQ(read_file(file()), "{\"port\":\"7788\"}\n");
}

TEST_F(JsonConfigTest, SettingsFileThatIsALinkStaysALink) {
  const fs::path real = tmp_.path() / "dotfiles.dat";
  write_file(real, "{\"port\":\"1\"}");
  fs::create_symlink(real, file());
  auto store = open_store();
  store->set_json("port", "2");
  store->save();
  // A save that simply renamed a new file over this path would replace the link and leave the real
  // file with port "1".
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(read_file(real), "{\"port\":\"2\"}\n");
}

TEST_F(JsonConfigTest, SaveIntoAMissingFolderFailsQuietly) {
  JsonConfig store("FendrelShare", (settings_ / "missing").c_str());
  store.set_json("port", "1");
  store.save();
  // The save must not create the missing folder.
  EXPECT_FALSE(fs::exists(settings_ / "missing"));
  EXPECT_EQ(store.get_string("port", ""), "1");
}

TEST_F(JsonConfigTest, RegistryKeepsTheFirstDirectoryAndTunvioUrlIsReadOnce) {
  const std::string other = (tmp_.path() / "other").string();
  // The name alone picks the instance: the second call gets the same pointer, and its folder is
  // ignored.
  JsonConfig* first = JsonConfig::GetInstance("RegistryTest", settings_.c_str());
  JsonConfig* second = JsonConfig::GetInstance("RegistryTest", other.c_str());
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->get_save_path(), (settings_ / "RegistryTest.dat").string());
  EXPECT_EQ(second->get_directory(), settings_.string());

  first->set_json("tunvio_url", "http://127.0.0.1:9/");
  // The trailing slash is taken off. This first read also fixes the value, so the set_json that
  // follows no longer changes what is returned.
  EXPECT_STREQ(first->get_tunvio_url(), "http://127.0.0.1:9");
  first->set_json("tunvio_url", "http://elsewhere");
  EXPECT_STREQ(first->get_tunvio_url(), "http://127.0.0.1:9");

  // No folder: a store in memory only, and no tunnel service by default.
  JsonConfig* memory = JsonConfig::GetInstance("RegistryTestNoDir", nullptr);
  EXPECT_EQ(memory->get_directory(), "");
  EXPECT_EQ(memory->get_save_path(), "");
  EXPECT_STREQ(memory->get_tunvio_url(), "");
  memory->set_json("kept", "in memory");
  memory->save();
  EXPECT_EQ(memory->get_string("kept", ""), "in memory");
  // A store without a folder must not fall back to the temporary folder.
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "RegistryTestNoDir.dat"));

  const std::string cwd = JsonConfig::current_directory();
  EXPECT_EQ(cwd, (fs::current_path() / ".").string());
}

TEST_F(JsonConfigTest, WritersAndReadersOnSeveralThreads) {
  auto store = open_store();
  // Set before any thread starts, so a reader that gets anything else has found a real error.
  store->set_json("password", kPassword);
  constexpr int kWriters = 4, kReaders = 4, kRounds = 200;
  std::atomic<bool> bad_read{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      const std::string key = "writer" + std::to_string(w);
      // Runs up to and including 200. That last round is even and goes through update, so each
      // writer ends with its key at 200, the value checked after the restart.
      for (int i = 0; i <= kRounds; ++i) {
        if (i % 2) {
          store->set_json(key, i);
        } else {
          Json::Value v;
          v[key] = i;
          // All writers overwrite this one key, while their own keys must survive each other's
          // updates.
          v["shared"] = std::to_string(i);
          store->update(v);
        }
        // Five saves per writer, at 0, 50, 100, 150 and 200, which may overlap with those of the
        // other writers.
        if (i % 50 == 0)
          store->save();
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds * 4; ++i) {
        // A reader may see any round from 0 to 200, or the default 0 before the first write, but
        // no larger number.
        if (store->get_int("writer0", 0) > kRounds ||
            store->get_string("password", "") != kPassword)
          bad_read = true;
        (void)store->get_string("shared", "");
        (void)store->isEmpty();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_FALSE(bad_read);
  // Made after all threads have ended, so the file holds the final values whichever writer saved
  // last.
  store->save();

  auto restarted = open_store();
  for (int w = 0; w < kWriters; ++w)
    EXPECT_EQ(restarted->get_int("writer" + std::to_string(w), -1), kRounds);
  EXPECT_EQ(restarted->get_string("password", ""), kPassword);
}

TEST_F(JsonConfigTest, UserDataFolderFollowsXdgRules) {
  EXPECT_EQ(fendrel::user_data_folder(), (data_ / "Fendrel").string());
  struct stat st;
  // Nothing in the test made this folder, so the call above must have, with access for its owner
  // only.
  ASSERT_EQ(stat((data_ / "Fendrel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The XDG rules call for an absolute path; a relative one is ignored and gives the same folder
  // under HOME as no value at all.
  setenv("XDG_DATA_HOME", "relative/path", 1);
  EXPECT_EQ(fendrel::user_data_folder(), (tmp_.path() / ".local/share/Fendrel").string());
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(fendrel::user_data_folder(), (tmp_.path() / ".local/share/Fendrel").string());

  // A folder others can write is no data folder, and the shared temporary
  // folder never stands in for one.
  chmod((tmp_.path() / ".local/share/Fendrel").c_str(), 0777);
  EXPECT_EQ(fendrel::user_data_folder(), "");
  // Copied into a string, since the pointer from getenv may no longer be valid after the next
  // setenv.
  const std::string home = getenv("HOME");
  setenv("HOME", "/proc/nonexistent", 1);  // cannot be made, not even by root
  EXPECT_EQ(fendrel::user_data_folder(), "");
  setenv("HOME", home.c_str(), 1);
}

// The password through a real Secret Service: the test runs itself again in a
// private session bus with an unlocked gnome-keyring, then checks what the
// child left behind.
const char* const kChildEnv = "FENDREL_KEYRING_CHILD";

int run_child(const temp_folder& tmp, const std::string& mode, const std::string& shell_body) {
  // The link names the running binary by its full path, so it is still found after the cd in the
  // command.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter = "--gtest_filter=JsonConfigKeyring.DISABLED_ChildSide";
  // The shell body stands in single quotes and so must not contain any. The binary's path becomes
  // $0 and the test flags become $@. After 90 seconds timeout ends the run, and 5 seconds later it
  // kills what is left.
  const std::string command =
      "cd '" + tmp.str() + "' && env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS "
      "HOME='" + tmp.str() + "' XDG_DATA_HOME='" + tmp.str() + "/data' XDG_RUNTIME_DIR='" +
      tmp.str() + "' " + kChildEnv + "=" + mode + " timeout -k 5 90 dbus-run-session -- sh -c '" +
      shell_body + "' \"" + self + "\" " + filter +
      " --gtest_also_run_disabled_tests </dev/null";
  const int status = std::system(command.c_str());
  // A shell ended by a signal gives -1, which cannot be mistaken for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Shell lines that start `daemon` in the background, wait until it owns the
// Secret Service name, run the child test, then stop the daemon.
std::string with_secret_service(const std::string& daemon) {
  // $! is the last process of a pipeline, so k is the daemon even when echo feeds it. The loop
  // makes up to 200 tries with pauses of 0.05 s, about 10 s, and then the test runs in any case.
  // Its exit code is saved before kill and wait overwrite $?.
  return daemon + " >/dev/null 2>&1 & k=$!; "
         "i=0; while [ $i -lt 200 ]; do "
         "dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
         "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null "
         "| grep -q true && break; i=$((i+1)); sleep 0.05; done; "
         "\"$0\" \"$@\"; rc=$?; kill $k; wait $k; exit $rc";
}

TEST(JsonConfigKeyring, PasswordKeyLivesInAnUnlockedSecretService) {
  // This folder also serves as the child's XDG_RUNTIME_DIR, which has to belong to its owner
  // alone.
  temp_folder tmp;
  ::chmod(tmp.path().c_str(), 0700);
  EXPECT_EQ(run_child(tmp, "keyring",
                      with_secret_service("echo -n test-pw | gnome-keyring-daemon --foreground "
                                          "--unlock --components=secrets")),
            0);
}

TEST(JsonConfigKeyring, KeyringThatNeverAnswersFallsBackInBoundedTime) {
  temp_folder tmp;
  ::chmod(tmp.path().c_str(), 0700);
  // The wait for the name still ends here, because the bus itself answers that question and not
  // the service that hangs.
  EXPECT_EQ(run_child(tmp, "hung", with_secret_service(HUNG_SECRET_SERVICE)), 0);
}

TEST(JsonConfigKeyring, LockedOrMissingKeyringFallsBackToTheKeyFile) {
  temp_folder tmp;
  ::chmod(tmp.path().c_str(), 0700);
  // A session bus whose keyring has no default collection (the daemon is
  // started on demand with no login keyring).
  EXPECT_EQ(run_child(tmp, "nokeyring", "exec \"$0\" \"$@\""), 0);
}

TEST(JsonConfigKeyring, DISABLED_ChildSide) {
  const char* mode = std::getenv(kChildEnv);
  // Guards against a run by hand with disabled tests switched on, where the environment from
  // run_child is absent.
  if (!mode)
    GTEST_SKIP() << "runs only inside a private session bus";
  const fs::path home = std::getenv("HOME");
  // Matches the XDG_DATA_HOME that run_child sets: "data" below the temporary home.
  const fs::path key_file = home / "data" / "Fendrel" / PasswordProtector::key_file_name();
  // In the other modes the key is expected in the key file.
  const bool keyring = std::string(mode) == "keyring";

  // A steady clock, so a change of the system time cannot distort the measured span.
  const auto started = std::chrono::steady_clock::now();
  {
    JsonConfig store("FendrelShare", home.c_str());
    store.set_json("password", kPassword);
    store.save();
  }
  // The keyring's own time-out is 25 s per call; ours is far below.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "no hang";
  EXPECT_EQ(read_file(home / "FendrelShare.dat").find(kPassword), std::string::npos);
  // The key must be in exactly one place: no file when the keyring took it, a file when it did
  // not.
  EXPECT_EQ(fs::exists(key_file), !keyring);
  if (keyring) {
    // The key is really in the keyring, where another client finds it.
    const int rc = std::system("secret-tool lookup purpose settings-key >/dev/null");
    EXPECT_EQ(rc, 0);
  }

  JsonConfig restarted("FendrelShare", home.c_str());
  restarted.load();
  // A new store has to fetch the key again from wherever the first one put it.
  EXPECT_EQ(restarted.get_string("password", ""), kPassword);
}

} // namespace

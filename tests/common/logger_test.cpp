// Log facade: default file sink, numbering, settings file, fallbacks, exit flush.
#include "common/Logger.h"

#include "test_support.h"

#include <boost/log/core.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sys/stat.h>
#include <sys/wait.h>

namespace fs = boost::filesystem;
using test_support::read_file;
using test_support::temp_folder;
using test_support::write_file;

namespace {

// Must run before any other test installs the facade in this process.
TEST(Logger, FacadeCallsBeforeInstallationDoNothing) {
  // The facade belongs to the whole process and no test here uninstalls it: drop_sinks takes away
  // sinks only. This test must therefore stay in a suite that runs before the LoggerTest fixture,
  // or this assertion fails.
  ASSERT_FALSE(Logger::hasInited());
  Logger::info("dropped ", 1);
  Logger::notify("dropped");
  Logger::error("dropped", std::string("too"));
  EXPECT_FALSE(Logger::hasInited());
}

// Closes the log files before their folder goes: a sink that is removed
// later would make its folder again to store its last file.
void drop_sinks() {
  // Flushing comes first because the sinks write from their own threads and may still hold queued
  // records. Once removed from the core, they are no longer reached by its flush.
  boost::log::core::get()->flush();
  boost::log::core::get()->remove_all_sinks();
}

// TearDown runs before the fixture's members are destroyed, so the sinks let go of their files
// while tmp still exists. It also keeps one test's sinks from receiving the next test's records.
class LoggerTest : public ::testing::Test {
protected:
  void TearDown() override { drop_sinks(); }
  temp_folder tmp;
};

// Flushes before returning so that the caller can read the log file at once. The check inside is
// EXPECT because gtest's ASSERT macros need a function that returns void.
std::string installed_log(const temp_folder& tmp, const std::string& text) {
  Logger::initInstance(tmp.str(), "FendrelShare", false);
  EXPECT_TRUE(Logger::hasInited());
  Logger::error(text);
  Logger::flush();
  return text;
}

TEST_F(LoggerTest, DefaultsWriteOnlyLevelThreeAsThreadTimeMessage) {
  Logger::initInstance(tmp.str(), "FendrelShare", false);
  Logger::info("info line");
  Logger::notify("notice line");
  Logger::instance()->log(Logger::level_warning, "warning line");
  Logger::error("Proxy exist,code:", 5, ",info:", std::string("text"));
  Logger::flush();

  const std::string text = read_file(tmp.path() / "logs" / "FendrelShare_00.log");
  // The whole file must match, so this one pattern also proves that the info, notice and warning
  // records are absent. The arguments are joined without separators: "Proxy exist,code:", 5,
  // ",info:" and "text" become one message.
  static const std::regex line(
      R"(0x[0-9a-f]+:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+:Proxy exist,code:5,info:text\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

// Counts how often it is written to a stream.
struct counted {
  // A pointer, so that a copy of this object still counts into the test's own variable.
  int* writes;
};
std::ostream& operator<<(std::ostream& out, const counted& c) {
  ++*c.writes;
  return out << "counted";
}

TEST_F(LoggerTest, RejectedRecordsAreNeverFormatted) {
  Logger::initInstance(tmp.str(), "FendrelShare", false);
  int writes = 0;
  Logger::info(counted{&writes});
  Logger::notify(counted{&writes});
  Logger::instance()->log(Logger::level_warning, counted{&writes});
  // Three calls below the threshold leave the counter at 0: the level is checked before any
  // argument is streamed, so a rejected call costs no formatting.
  EXPECT_EQ(writes, 0);
  Logger::error(counted{&writes});
  // The step from 0 to 1 shows that the counter works, which gives the zero above its meaning.
  EXPECT_EQ(writes, 1);
}

TEST_F(LoggerTest, ConsoleFlagAddsAConsoleSink) {
  // Capture starts before the sink is installed and ends only after the flush; otherwise the
  // record could still be queued when the text is collected.
  testing::internal::CaptureStderr();
  Logger::initInstance(tmp.str(), "FendrelShare", true);
  Logger::notify("not shown");
  Logger::error("on the console");
  Logger::flush();
  const std::string console = testing::internal::GetCapturedStderr();
  // The console line has no thread id and puts a space after the time, unlike the file line
  // checked below, where the message follows the colon directly. Matching the whole capture also
  // rules out the notice.
  static const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d+: on the console\n)");
  EXPECT_TRUE(std::regex_match(console, line)) << console;
  EXPECT_NE(read_file(tmp.path() / "logs" / "FendrelShare_00.log").find(":on the console\n"),
            std::string::npos);
}

TEST_F(LoggerTest, FilesRotateAtTenMebibytes) {
  Logger::initInstance(tmp.str(), "FendrelShare", false);
  // 11 * 1024 records of 1000 characters make 11,264,000 bytes before prefixes. That is above 10
  // MiB (10,485,760) and, prefixes included, far below 20 MiB, so exactly one change of file is
  // expected.
  const std::string filler(1000, 'x');
  for (int i = 0; i < 11 * 1024; ++i)
    Logger::error(filler);
  Logger::flush();
  const fs::path logs = tmp.path() / "logs";
  ASSERT_TRUE(fs::exists(logs / "FendrelShare_01.log"));
  // A record that would pass the limit starts the next file.
  EXPECT_LE(fs::file_size(logs / "FendrelShare_00.log"), 10u * 1024 * 1024);
  // A file is closed when the next record does not fit, so the unused rest is smaller than one
  // record. A record here is 1000 characters plus a short prefix, and 2048 bytes leave ample
  // margin.
  EXPECT_GE(fs::file_size(logs / "FendrelShare_00.log"), 10u * 1024 * 1024 - 2048);
  EXPECT_FALSE(fs::exists(logs / "FendrelShare_02.log"));
}

TEST_F(LoggerTest, NumberingContinuesAfterExistingFiles) {
  // Files 00 to 04 stand for earlier runs, so the next free number is 05.
  fs::create_directory(tmp.path() / "logs");
  for (int i = 0; i <= 4; ++i)
    write_file(tmp.path() / "logs" / ("FendrelShare_0" + std::to_string(i) + ".log"), "old\n");
  installed_log(tmp, "after restart");

  EXPECT_NE(read_file(tmp.path() / "logs" / "FendrelShare_05.log").find("after restart"),
            std::string::npos);
  // The newest old file must be neither appended to nor overwritten.
  EXPECT_EQ(read_file(tmp.path() / "logs" / "FendrelShare_04.log"), "old\n");
}

TEST_F(LoggerTest, SettingsFileThatCannotBeReadFallsBackToDefaults) {
  // The lambdas capture nothing, so they convert to plain function pointers and the table can hold
  // them.
  const struct {
    const char* name;
    void (*make)(const fs::path&);
  } cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      // Opening a FIFO for reading would wait for a writer forever.
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("missing.ini", p); }},
  };
  for (const auto& c : cases) {
    // A new program folder for each case, so that numbering starts at 00 and only this case's
    // bstlog.ini is present.
    temp_folder program;
    const fs::path ini = program.path() / "bstlog.ini";
    c.make(ini);
    testing::internal::CaptureStdout();
    installed_log(program, c.name);
    // All of standard output is compared, so the notice must match character for character and
    // appear once.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not open log settig file:" + ini.string() + "\n")
        << c.name;
    EXPECT_NE(read_file(program.path() / "logs" / "FendrelShare_00.log").find(c.name),
              std::string::npos);
    // TearDown would be too late here: program is destroyed at the end of each pass, and the sinks
    // must be closed before that.
    drop_sinks();
  }
}

TEST_F(LoggerTest, SettingsFileCanOpenEveryLevel) {
  const fs::path out = tmp.path() / "all.log";
  // The filter admits severity 0 and up, and the format holds the message alone, which lets the
  // test compare the complete file. The path is absolute, so the output does not depend on the
  // working directory.
  write_file(tmp.path() / "bstlog.ini", "[Core]\nFilter=\"%Severity% >= 0\"\n"
                                        "[Sinks.All]\nDestination=TextFile\nFileName=\"" +
                                            out.string() +
                                            "\"\nFormat=\"%Message%\"\nAutoFlush=true\n");
  testing::internal::CaptureStdout();
  Logger::initInstance(tmp.str(), "FendrelShare", false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  Logger::info("zero");
  Logger::notify("one");
  Logger::instance()->log(Logger::level_warning, "two");
  Logger::error("three");
  Logger::flush();
  // The four levels arrive in call order, one line each.
  EXPECT_EQ(read_file(out), "zero\none\ntwo\nthree\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "logs")) << "the settings file replaces the defaults";
}

TEST_F(LoggerTest, InvalidSettingsFileThrows) {
  // Unlike a file that cannot be opened, one that is read but names an unknown destination gives
  // no fallback: the exception leaves initInstance.
  write_file(tmp.path() / "bstlog.ini", "[Sinks.Bad]\nDestination=Nowhere\n");
  EXPECT_ANY_THROW(Logger::initInstance(tmp.str(), "FendrelShare", false));
}

TEST_F(LoggerTest, LogsFolderThatCannotBeMadeFallsBackToTemporaryFolder) {
  const fs::path temp = tmp.path() / "tmp";
  fs::create_directory(temp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied because setenv may invalidate what getenv returned. After that the old pointer serves
  // only to tell an unset variable from an empty one.
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", temp.c_str(), 1);

  const struct {
    const char* name;
    fs::path folder;
    void (*make)(const fs::path&);
  } cases[] = {
      // Root ignores permission bits, so the folder is made impossible by
      // other means: a file in its place, or a program folder that is a file.
      {"file named logs", tmp.path() / "a", [](const fs::path& f) {
         fs::create_directory(f);
         write_file(f / "logs", "");
       }},
      {"program folder is a file", tmp.path() / "b", [](const fs::path& f) { write_file(f, ""); }},
  };
  // Both cases fall back to the same temporary folder, so numbering continues between them: the
  // first expects FendrelShare_00.log, the second FendrelShare_01.log.
  int number = 0;
  for (const auto& c : cases) {
    c.make(c.folder);
    Logger::initInstance(c.folder.string(), "FendrelShare", false);
    Logger::error(c.name);
    Logger::flush();
    const std::string expected = "FendrelShare_0" + std::to_string(number++) + ".log";
    EXPECT_NE(read_file(temp / expected).find(c.name), std::string::npos) << c.name;
  }
  if (old_tmpdir)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

// Flushing at exit can be observed only from outside, so a separate process does the logging. The
// quotes keep a folder name with spaces in one argument. A failed assertion leaves only this
// function, and the calling test continues.
void run_exit_helper(const temp_folder& tmp, int lines) {
  const std::string command = std::string(LOGGER_EXIT_HELPER) + " '" + tmp.str() + "' " +
                              std::to_string(lines) + " </dev/null";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, so a normal end is checked before the exit code is
  // extracted.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The last records of a program reach the file even though the sinks write
// from their own threads.
TEST_F(LoggerTest, LastRecordsReachTheFileAtExit) {
  run_exit_helper(tmp, 2000);
  const std::string text = read_file(tmp.path() / "logs" / "FendrelShare_00.log");
  EXPECT_NE(text.find(":line 1999\n"), std::string::npos);
  const std::string last = ":Stop io_service!\n";
  // Without this guard a shorter text would make the subtraction below wrap round, and substr
  // would throw.
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

TEST_F(LoggerTest, OldestFilesGoOnceAllExceedOneHundredMebibytes) {
  const fs::path logs = tmp.path() / "logs";
  fs::create_directory(logs);
  // Sparse files: their size counts, they take no disk.
  for (int i = 0; i < 10; ++i) {
    // Ten files, 00 to 09, of 10 MiB each reach exactly 100 MiB, so whatever the helper writes
    // goes over the limit.
    const fs::path old = logs / ("FendrelShare_0" + std::to_string(i) + ".log");
    write_file(old, "");
    fs::resize_file(old, 10u * 1024 * 1024);
    // The times rise with the number: 00 is 1000 seconds old and 09 is 991, which makes 00 the
    // oldest.
    fs::last_write_time(old, std::time(nullptr) - 1000 + i);
  }
  run_exit_helper(tmp, 10);
  EXPECT_FALSE(fs::exists(logs / "FendrelShare_00.log"));
  // Removing 00 alone brings the total back to about 90 MiB, so no second file may go.
  EXPECT_TRUE(fs::exists(logs / "FendrelShare_01.log"));
  EXPECT_NE(read_file(logs / "FendrelShare_10.log").find("Stop io_service!"), std::string::npos);
}

} // namespace

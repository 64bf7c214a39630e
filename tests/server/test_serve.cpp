// fendrel-serve as a black box: start it, ask it for files, stop it with a signal.
#include "common/program.h"
#include "run_program.h"
#include "serve_process.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

using fendrel_test::kListening;
using fendrel_test::serve_process;

namespace {

// Each test gets a fixture of its own, so every test starts from a fresh folder holding one file.
// The five bytes of a.txt serve as the mark of a successful answer throughout.
class ServeProgram : public ::testing::Test {
protected:
  void SetUp() override {
    // Each % becomes a random hex digit, so runs at the same time do not share a folder.
    folder = fs::temp_directory_path() / fs::unique_path("fendrel-serve-test-%%%%-%%%%");
    fs::create_directories(folder);
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // a server starts.
    std::ofstream((folder / "a.txt").string()) << "hello";
  }
  void TearDown() override {
    boost::system::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    fs::remove_all(folder, ec);
  }
  fs::path folder;
};

TEST_F(ServeProgram, ServesTheFolderAndStopsCleanlyOnSignals) {
  for (int signal : {SIGTERM, SIGINT}) {
    // Port 0 lets the system choose a free port. The number it chose is then read from the
    // program's own output, as the second group of kListening.
    serve_process serve({"--address", "127.0.0.1", "--port", "0", "--threads", "2", folder.string()});
    const auto match = serve.wait_for(kListening);
    ASSERT_FALSE(match.empty());
    const auto port = static_cast<unsigned short>(std::stoi(match[2].str()));
    EXPECT_EQ(fendrel_test::get(port, "/a.txt").body, "hello");
    EXPECT_NE(fendrel_test::get(port, "/").body.find("a.txt"), std::string::npos);
    serve.signal(signal);
    EXPECT_EQ(serve.wait_exit(), 0) << signal;
  }
}

TEST_F(ServeProgram, TakenPortAndBadArgumentsEndWithAnError) {
  serve_process first({"--address", "127.0.0.1", "--port", "0", folder.string()});
  const auto match = first.wait_for(kListening);
  ASSERT_FALSE(match.empty());

  // `first` stays alive to the end of the test and still holds the port, so the second process
  // cannot listen on it.
  serve_process second({"--address", "127.0.0.1", "--port", match[2].str(), folder.string()});
  EXPECT_FALSE(second.wait_for(std::regex("Error listening on provided port\\.")).empty());
  // Failing to listen ends with 1, while the bad arguments below end with 2.
  EXPECT_EQ(second.wait_exit(), 1);

  // 70000 lies above 65535, the highest port. a.txt exists but is not a folder. 999999999999G is
  // about 10^21 bytes, more than a 64-bit number holds (about 1.8 * 10^19).
  const std::vector<std::vector<std::string>> bad = {
      {"--port", "70000"}, {"--threads", "0"}, {"--bogus"}, {(folder / "a.txt").string()},
      {"--cache-bytes", "0"}, {"--cache-bytes", "12X"}, {"--cache-bytes", "999999999999G"},
      {"--allow-host", "evil.example/x"}, {"--allow-host", ""}};
  for (const auto& args : bad) {
    serve_process wrong(args);
    EXPECT_EQ(wrong.wait_exit(), 2) << args[0];
  }
}

TEST_F(ServeProgram, AnOptionWithoutItsValueAtTheEndIsAnError) {
  // Every option that takes a value; one that read past the end would crash or serve.
  for (const char* option : {"--account", "--password-file", "--address", "--port", "--threads",
                             "--cache-files", "--cache-bytes", "--allow-host"}) {
    // The folder comes first so that the option is the very last argument, with nothing behind it
    // to take as a value.
    serve_process serve({folder.string(), option});
    // The option goes into the pattern unescaped, which works because letters and hyphens stand
    // for themselves there. The anchors demand the whole line.
    EXPECT_FALSE(serve.wait_for(std::regex(std::string("^fendrel-serve: ") + option +
                                           " needs a value$")).empty())
        << option;
    EXPECT_EQ(serve.wait_exit(), 2) << option;
  }
}

// Only names the share knows are answered: a page elsewhere that points a
// name of its own at the share gets 421 through its visitors' browsers.
TEST_F(ServeProgram, HostNamesAreCheckedAndAllowHostAddsOne) {
  // The name is given in mixed case and asked for in lower case below, so the comparison has to
  // ignore case. The second --allow-host must add to the first, not replace it.
  serve_process serve({"--address", "127.0.0.1", "--port", "0", "--allow-host", "Files.Example.net",
                       "--allow-host", "photos.example.net", folder.string()});
  const auto match = serve.wait_for(kListening);
  ASSERT_FALSE(match.empty());
  const auto port = static_cast<unsigned short>(std::stoi(match[2].str()));
  char machine[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even when it is
  // cut.
  ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
  // Addresses pass with or without a port, as does a name with a trailing dot. Several refused
  // names begin with an accepted one, so comparing only the start would let them through; "80x" is
  // not a port.
  const struct {
    std::string host;
    bool answered;
  } cases[] = {
      {"127.0.0.1:" + match[2].str(), true},
      {"192.168.1.20", true},
      {"[::1]:7788", true},
      {"localhost", true},
      {"LOCALHOST:80", true},
      {machine, true},
      {std::string(machine) + ".local", true},
      {"files.example.net", true},
      {"files.example.net.:8080", true},
      {"photos.example.net", true},
      {"rebound.example.com", false},
      {"files.example.net.rebound.example.com", false},
      {"127.0.0.1.nip.io", false},
      {"localhost.rebound.example.com", false},
      {"files.example.net:80x", false},
  };
  for (const auto& c : cases) {
    const auto answer = fendrel_test::send_request(
        port, "GET /a.txt HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
    if (c.answered) {
      EXPECT_EQ(answer.body, "hello") << c.host << "\n" << answer.head;
      continue;
    }
    // Only the status line is compared, up to the first line end.
    EXPECT_EQ(answer.head.substr(0, answer.head.find("\r\n")), "HTTP/1.1 421 Misdirected Request")
        << c.host;
    // One line that tells the owner what to do.
    EXPECT_NE(answer.body.find("--allow-host"), std::string::npos) << answer.body;
    // The first newline must be the last byte, which means exactly one line. An empty body would
    // also pass here, as both sides wrap to the same value, but the check above has already failed
    // it.
    EXPECT_EQ(answer.body.find('\n'), answer.body.size() - 1) << answer.body;
  }
  // Other methods and HEAD are turned away the same way, HEAD without a body.
  const auto head = fendrel_test::send_request(port, "HEAD / HTTP/1.1\r\nHost: rebound.example.com\r\n\r\n");
  EXPECT_EQ(head.head.compare(0, 12, "HTTP/1.1 421"), 0) << head.head;
  EXPECT_EQ(head.body, "");
  // A client without a Host (HTTP/1.0) is not a browser's page.
  EXPECT_EQ(fendrel_test::send_request(port, "GET /a.txt HTTP/1.0\r\n\r\n").body, "hello");
}

// A file's tag is made with a key of the process: another server run gives
// the same file another tag, so tags tell nothing lasting about the disk.
TEST_F(ServeProgram, FileTagsDifferFromOneRunToTheNext) {
  std::vector<std::string> tags;
  for (int run = 0; run < 2; ++run) {
    serve_process serve({"--address", "127.0.0.1", "--port", "0", folder.string()});
    const auto match = serve.wait_for(kListening);
    ASSERT_FALSE(match.empty());
    const auto port = static_cast<unsigned short>(std::stoi(match[2].str()));
    const std::string head = fendrel_test::get(port, "/a.txt").head;
    // Searching from the line end on finds the field only at the start of a header line.
    const auto at = head.find("\r\nETag: ");
    ASSERT_NE(at, std::string::npos) << head;
    // The search for the end starts two characters on, past the line end that opens the match. If
    // the tag is the last field, nothing is found and substr simply takes the rest.
    tags.push_back(head.substr(at, head.find("\r\n", at + 2) - at));
    // Within one run the tag must stay the same, or the difference below would prove nothing.
    EXPECT_EQ(fendrel_test::get(port, "/a.txt").head.find(tags.back()) != std::string::npos, true);
  }
  EXPECT_NE(tags[0], tags[1]);
}

// Standard output of fendrel-serve with `args`, and its exit status.
std::pair<std::string, int> serve_output(const std::string& args) {
  // The arguments reach the shell unquoted, so they must be plain words. Error output is dropped,
  // which leaves only what went to standard output.
  const std::string command = FENDREL_BINARY_DIR "/apps/fendrel-serve " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe)
    return {"popen failed", -1};
  std::string text;
  char chunk[4096];
  std::size_t n;
  // Reading to the end before pclose keeps the child from blocking on a full pipe.
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0)
    text.append(chunk, n);
  const int status = ::pclose(pipe);
  // A program ended by a signal has no exit status and gives -1, which no real status (0 to 255)
  // equals.
  return {text, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST_F(ServeProgram, VersionAndHelpGoToStandardOutput) {
  const std::string version = std::string("fendrel-serve ") + http::server2::g_version_text + "\n";
  EXPECT_EQ(serve_output("--version"), std::make_pair(version, 0));
  const auto help = serve_output("--help");
  EXPECT_EQ(help.second, 0);
  // Searching backwards from position 0 can match only at the very start, so 0 means the text
  // begins with the usage line.
  EXPECT_EQ(help.first.rfind("usage: fendrel-serve ", 0), 0u) << help.first;
  for (const char* option : {"--password-file FILE", "--cache-bytes N", "--version"})
    EXPECT_NE(help.first.find(option), std::string::npos) << option;
}

// What curl prints for `url`: the body, a blank and the status code.
// `credentials` ("user:password") go with -u when not empty.
std::string curl(const std::string& url, const std::string& credentials) {
  // The status follows the body after a blank, as in "hello 200". The time limit keeps a silent
  // server from hanging the test.
  std::vector<std::string> args = {"curl", "-s", "--max-time", "20", "-o", "-", "-w", " %{http_code}"};
  if (!credentials.empty())
    args.insert(args.end(), {"-u", credentials});
  args.push_back(url);
  return fendrel_test::run_program(args).out;
}

TEST_F(ServeProgram, SharePasswordComesFromAFileOrTheEnvironment) {
  const std::string file = (folder / "pw").string();
  // Binary mode keeps the "\r\n" as written. The password holds a colon and a blank, so it must
  // not be split again after the colon that ends the user name.
  std::ofstream(file, std::ios::binary) << "fi:le pw\r\nsecond line\n";
  // Each wrong password is one the server could take by mistake: the file's second line, or the
  // value of the other source.
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* environment;
    std::string right;
    std::string wrong;
  } cases[] = {
      {"file, first line without its end", {"--password-file", file}, nullptr, "fi:le pw", "second line"},
      {"environment", {}, "env pw", "env pw", "fi:le pw"},
      {"file before environment", {"--password-file", file}, "env pw", "fi:le pw", "env pw"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--address", "127.0.0.1", "--port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(folder.string());
    // The variable is set only around the start, so that one case's password does not reach the
    // next.
    if (c.environment)
      ::setenv("FENDREL_SHARE_PASSWORD", c.environment, 1);
    serve_process serve(args);
    ::unsetenv("FENDREL_SHARE_PASSWORD");
    const auto match = serve.wait_for(kListening);
    ASSERT_FALSE(match.empty()) << c.name;
    const std::string url = "http://127.0.0.1:" + match[2].str() + "/a.txt";
    EXPECT_EQ(curl(url, "anyone:" + c.right), "hello 200") << c.name;
    // The user name may be anything, even empty; only the password counts.
    EXPECT_EQ(curl(url, ":" + c.right), "hello 200") << c.name;
    // The empty string makes curl send no credentials at all.
    for (const std::string& refused : {"anyone:" + c.wrong, std::string()}) {
      const std::string answer = curl(url, refused);
      // The last four characters are the blank and the three digits of the status.
      EXPECT_EQ(answer.substr(answer.size() - 4), " 401") << c.name << ": " << answer;
      EXPECT_EQ(answer.find("hello"), std::string::npos) << c.name;
    }
  }

  // An unreadable or empty file is an error; a password argument does not exist.
  std::ofstream((folder / "empty").string());
  // The first line is empty, so the file counts as empty although a second line follows.
  std::ofstream((folder / "blank").string()) << "\r\nsecret\n";
  const struct {
    std::vector<std::string> args;
    int status;
    const char* says;
  } errors[] = {
      {{"--password-file", (folder / "missing").string()}, 1, "cannot read the password file"},
      {{"--password-file", (folder / "empty").string()}, 1, "the password file is empty"},
      {{"--password-file", (folder / "blank").string()}, 1, "the password file is empty"},
      {{"--password", "secret"}, 2, "bad argument: --password$"},
  };
  for (const auto& e : errors) {
    std::vector<std::string> args = e.args;
    args.push_back(folder.string());
    serve_process serve(args);
    EXPECT_FALSE(serve.wait_for(std::regex(e.says)).empty()) << e.says;
    EXPECT_EQ(serve.wait_exit(), e.status) << e.says;
    // Neither the second line of the blank file nor the value given to --password may show up in
    // the output.
    EXPECT_TRUE(serve.wait_for(std::regex("secret"), 1s).empty()) << e.says;
  }
}

} // namespace

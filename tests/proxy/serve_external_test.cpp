// fendrel-serve --external as a black box, against the tunnel service double
// and the test plugin: provisioning, the tunnel's life, signals, updates.
#include "tests/proxy/tunnel_double.h"
#include "tests/server/test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/filter/bzip2.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <json/json.h>
#include <sodium.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// Runs the real program as a child process and judges it by its output, its exit status, the files
// it leaves and the requests that reach the service double. SetUp builds a private folder tree, a
// signing key and a published plugin and script; a test then changes `store`, the control file or
// `env_changes`, and `launch` turns these into a settings file, an environment and a child. Output
// goes to files, so waiting means polling those files, while the plugin's own log gives a second
// view of the same run. Tests that loop over rows share one fixture, so each row has to undo what
// the row before it left behind.
extern char** environ;

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using tunneltest::behaviour;
using tunneltest::read_file;
using tunneltest::write_file;

namespace {

const char kPluginPath[] = "/dl/plugins/linux";
const char kScriptPath[] = "/dl/rc/fendrelJs";
const char kScript[] = "/* tunnel service page script */ window.fendrelTest = 1;\n";

using fendrel_test::eventually;

std::string unbzip2(const std::string& data) {
  namespace io = boost::iostreams;
  // The chain is read from its last element, so the decompressor goes in first and the source
  // last. The source refers to the bytes of `data` without copying them, which holds here because
  // the copy loop ends before the function returns.
  io::filtering_istream in;
  in.push(io::bzip2_decompressor());
  in.push(io::array_source(data.data(), data.size()));
  std::ostringstream out;
  io::copy(in, out);
  return out.str();
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after the last hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// One fendrel-serve child with standard output and error going to files.
class serve_process {
public:
  // Builds the argument and environment arrays, starts the child and keeps its pid. The
  // environment is exactly `env`: nothing is inherited from the test runner, so whatever the child
  // needs must be listed. Both output files are truncated, so a second launch on the same paths
  // does not match lines of the first.
  serve_process(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const std::string& out_path,
                const std::string& err_path)
      : out_path_(out_path), err_path_(err_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The arrays hold pointers into `program`, `args` and `env`, which therefore have to outlive
    // the posix_spawn call. The first entry is the program's own path, and the null pointer pushed
    // last marks the end of the list.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env)
      envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // posix_spawn takes the path as given, without a PATH search, and returns the error number
    // instead of setting errno, so the check below is against 0 and not -1.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
      throw std::runtime_error("cannot start " + program);
  }

  ~serve_process() {
    // The guard matters: once wait_exit has reaped the child, `pid_` is -1, and kill(-1, ...)
    // would signal every process the user may signal. The waitpid after SIGKILL collects the
    // child, so it does not linger as a zombie, and it has really ended when the destructor
    // returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string out() const { return read_file(out_path_); }
  std::string err() const { return read_file(err_path_); }

  // The first match of `pattern` in standard error (or output), waiting for it.
  std::smatch wait_err(const std::regex& pattern, std::chrono::milliseconds timeout = 15s) {
    // On timeout the result is an empty match, which callers test with empty().
    return wait_in(err_path_, pattern, timeout);
  }
  std::smatch wait_out(const std::regex& pattern, std::chrono::milliseconds timeout = 15s) {
    return wait_in(out_path_, pattern, timeout);
  }

  // Exit status; -1 when it did not end in time or ended by a signal.
  int wait_exit(std::chrono::milliseconds timeout = 15s) {
    int status = 0;
    const bool ended = eventually(
        [&] {
          // WNOHANG makes each poll return at once. Setting `pid_` to -1 after reaping records the
          // end for the poll's own result, and keeps `signal` and the destructor from using a pid
          // that the system may since have given to another process.
          if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_)
            pid_ = -1;
          return pid_ < 0;
        },
        timeout);
    if (!ended)
      return -1;
    // Death by a signal becomes -1 and so cannot be taken for a clean status 0, which is what the
    // shutdown checks expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  bool running() {
    return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
  }

  void signal(int number) {
    if (pid_ > 0)
      ::kill(pid_, number);
  }

private:
  std::smatch wait_in(const std::string& path, const std::regex& pattern,
                      std::chrono::milliseconds timeout) {
    std::smatch match;
    // std::smatch keeps iterators into the searched string, so the text has to live in a member
    // and not in the lambda. The next wait replaces that text: take what is needed from a match,
    // as start() does with the port, before waiting again.
    text_ = std::string();
    eventually(
        [&] {
          // Reads the whole file afresh on each poll, so a line caught half written simply fails
          // to match and is found on a later round.
          text_ = read_file(path);
          return std::regex_search(text_, match, pattern);
        },
        timeout);
    return match;
  }

  pid_t pid_ = -1;
  std::string out_path_;
  std::string err_path_;
  std::string text_; // the text the last match points into
};

// Public members: table rows spoil the fixture through lambdas.
class ServeExternal : public ::testing::Test {
public:
  void SetUp() override {
    root = fs::temp_directory_path() / fs::unique_path("fendrel-external-%%%%-%%%%-%%%%");
    // `launch` passes root/xdg as XDG_DATA_HOME, so this is the folder the program uses as its
    // data folder. It is made owner-only because external sharing is refused when the group or
    // others can write to it, as PluginWhereOthersCanWriteNeverRuns shows.
    data = root / "xdg" / "Fendrel";
    fs::create_directories(data);
    fs::permissions(data, fs::owner_all);
    fs::create_directories(root / "home");
    fs::create_directories(root / "share");
    write_file((root / "share" / "a.txt").string(), "hello from the share");
    // A copy of the program, so that no plugin beside the build's binary is found.
    fs::create_directories(root / "bin");
    program = (root / "bin" / "fendrel-serve").string();
    fs::copy_file(FENDREL_SERVE, program);
    fs::permissions(program, fs::owner_all);

    plugin = read_file(FENDREL_TEST_PLUGIN);
    // A fatal failure in SetUp keeps the test body from running, so an unreadable plugin file is
    // reported here and not as a puzzling tunnel failure later.
    ASSERT_FALSE(plugin.empty());
    key = tunneltest::make_key_pair();
    service = std::make_unique<tunneltest::tunnel_double>();
    service->publish_plugin(plugin, key);
    service->publish_script(kScript, key);
    service->answer_update(R"({"needUpdate":false,"forcedUpdate":false,"currentVersion":10003})");
    // The spaces and the newline are deliberate extra input around the hex digits: the tests that
    // connect with this file show that surrounding blanks are accepted. Other tests write the bare
    // digits.
    write_file(data_file("plugin-key.pub"), "  " + key.public_hex() + "\n");
    // The address belongs to this particular double. A test that replaces `service` has to set
    // this member again before it launches.
    store["tunvio_url"] = service->base_url();
    control_path = (root / "control").string();
    log_path = (root / "plugin.log").string();
  }

  void TearDown() override {
    // The child goes first, so it is gone before the service it talks to and the folder it writes
    // in. The removal takes an error code because a throw here would hide the test's own result.
    serve.reset();
    service.reset();
    boost::system::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string data_file(const std::string& name) const { return (data / name).string(); }
  std::string plugin_log() const { return read_file(log_path); }

  // A member of the settings file as the program left it; null when absent.
  Json::Value stored_member(const std::string& name) const {
    Json::Value saved;
    std::istringstream in(read_file(data_file("FendrelShare.dat")));
    // A missing, half-written or non-object file yields null just as an absent member does, so
    // callers can poll this function while the program is saving.
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &saved, nullptr) || !saved.isObject())
      return Json::Value();
    return saved[name];
  }

  // Control lines for the test plugin; the log line is always added.
  void control(const std::string& lines) { write_file(control_path, lines + "\nlog=" + log_path + "\n"); }

  // Writes the store and starts the program; with --external unless `args`
  // says otherwise. Returns the listening port, 0 when it never listened.
  unsigned short start(std::vector<std::string> args = {"--external"},
                       const char* password = nullptr) {
    launch(std::move(args), password);
    // The program is started with port 0 and the system picks a free one, so the real number can
    // be learned only from this line. The first group captures it, and `port` then serves
    // share_answers and the direct requests.
    const auto match = serve->wait_err(std::regex("sharing .* on 127\\.0\\.0\\.1:([0-9]+)"));
    if (match.empty())
      return 0;
    port = static_cast<unsigned short>(std::stoi(match[1].str()));
    return port;
  }

  void launch(std::vector<std::string> args = {"--external"}, const char* password = nullptr) {
    // A control file that is already there is kept, so a test may call control() before the
    // launch, or reuse the lines of its previous launch.
    if (!fs::exists(control_path))
      control("");
    Json::StreamWriterBuilder builder;
    // The settings file is overwritten from `store` at each launch, so what the program saved in
    // an earlier run is lost unless the test puts it into `store`.
    write_file(data_file("FendrelShare.dat"), Json::writeString(builder, store));

    std::vector<std::string> env = {"HOME=" + (root / "home").string(),
                                    "XDG_DATA_HOME=" + (root / "xdg").string(),
                                    "FENDREL_TEST_PLUGIN_CONTROL=" + control_path};
    // Neither the user's keyring nor display: the key file in the data folder.
    for (const char* name : {"PATH", "TMPDIR", "FENDREL_TEST", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                             "LSAN_OPTIONS"}) {
      // Of the runner's own variables just these names pass, and only when set; an unset one stays
      // unset and does not become empty.
      if (const char* value = std::getenv(name))
        env.push_back(std::string(name) + "=" + value);
    }
    // A null pointer leaves the variable out, while an empty string defines it as empty. The two
    // are different inputs to the program, and the table of accounts uses both.
    if (password)
      env.push_back(std::string("FENDREL_TUNNEL_PASSWORD=") + password);
    // "NAME=value" sets a variable, a bare "NAME" removes it.
    for (const std::string& change : env_changes) {
      // For a bare name find() gives npos, and substr then returns the whole text, so both forms
      // yield the name. The old entry is erased before the new one is added: "TMPDIR=/x" first
      // drops an inherited TMPDIR, so the variable is not listed twice.
      const std::string name = change.substr(0, change.find('='));
      env.erase(std::remove_if(env.begin(), env.end(),
                               [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; }),
                env.end());
      if (change.find('=') != std::string::npos)
        env.push_back(change);
    }
    // The caller's arguments go after the address and port and before the shared folder, which
    // stays the last argument.
    std::vector<std::string> all = {"--address", "127.0.0.1", "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back((root / "share").string());
    // The old child has to be gone before the new one opens the same output files. Assignment
    // alone would construct the new process first and kill the old one afterwards, with both alive
    // for a while.
    serve.reset();
    serve = std::make_unique<serve_process>(program, all, env, (root / "out.txt").string(),
                                            (root / "err.txt").string());
  }

  // The share answers a real request.
  bool share_answers() {
    // Uses the port of the last successful start(). After a bare launch() `port` has not been
    // updated, so this would ask the wrong address.
    return fendrel_test::get(port, "/a.txt").body == "hello from the share";
  }

  // SIGTERM (or `signal`) ends the program with status 0 within a bound
  // roomy enough for sanitizer builds (the promise is 2 s).
  void expect_clean_exit(int signal = SIGTERM) {
    // `serve` stays in place after the exit, so a test can still read out() and err() until the
    // next launch.
    serve->signal(signal);
    EXPECT_EQ(serve->wait_exit(8s), 0) << serve->err();
  }

  fs::path root;
  fs::path data;
  std::string program;
  std::string plugin;
  tunneltest::key_pair key;
  std::unique_ptr<tunneltest::tunnel_double> service;
  // Starts as an object and not as null, so it is written as a JSON object even when it has no
  // members.
  Json::Value store{Json::objectValue};
  std::string control_path;
  std::string log_path;
  std::unique_ptr<serve_process> serve;
  unsigned short port = 0;
  std::vector<std::string> env_changes;
};

// The double itself, where it could be wrong: what it signs and compresses,
// and each misbehaviour.
TEST(TunnelDouble, ServesSignedCompressedFilesAndMisbehavesOnRequest) {
  const auto key = tunneltest::make_key_pair();
  ASSERT_EQ(key.public_hex().size(), 64u);
  // The literal is split because a hex escape takes as many hex digits as follow it: in one piece,
  // the E would be read as part of the escape.
  std::string plugin = "\x7f" "ELF";
  // The filler repeats every 251 bytes, since 251 is prime and 7919 is no multiple of it. With the
  // four bytes before it the sample is 50004 bytes long and takes the byte values 0 to 250, zero
  // bytes included.
  for (int i = 0; i < 50000; ++i)
    plugin.push_back(static_cast<char>(i * 7919 % 251));
  auto service = std::make_unique<tunneltest::tunnel_double>();
  service->publish_plugin(plugin, key);
  service->serve("/raw", "body without length", behaviour::no_content_length);
  service->serve("/slow", std::string(3000, 's'), behaviour::slow);
  service->serve("/stalled", "never sent", behaviour::stall);
  service->serve("/gone", "hidden", behaviour::not_found);
  const unsigned short port = service->port();
  EXPECT_EQ(service->base_url(), "http://127.0.0.1:" + std::to_string(port));

  // The query string must not stop the file from being found. It is kept in targets(), while
  // hits() counts by the path without it; both are checked further down.
  const auto compressed = fendrel_test::get(port, "/dl/plugins/linux?x=1");
  EXPECT_NE(compressed.head.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(compressed.head.find("Content-Length: " + std::to_string(compressed.body.size())),
            std::string::npos);
  // Compared inside EXPECT_TRUE so that a failure does not print 50 kB of binary data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(unbzip2(compressed.body) == plugin);

  const std::string signature = fendrel_test::get(port, "/dl/plugins/linux.sig").body;
  // Has to be fatal: the verify call below reads 64 bytes from this pointer, whatever the string's
  // real length.
  ASSERT_EQ(signature.size(), 64u);
  // Signed as a service signs: the purpose, then the compressed bytes.
  const auto verify = [&](const tunneltest::key_pair& k, const std::string& message) {
    // Returns 0 for a valid signature and -1 otherwise, hence EXPECT_EQ with 0 for the good case
    // and EXPECT_NE for the two bad ones.
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(),
                                       reinterpret_cast<const unsigned char*>(k.public_key.data()));
  };
  const std::string message = "fendrel-signed-v1 plugin\n" + compressed.body;
  EXPECT_EQ(verify(key, message), 0);
  EXPECT_NE(verify(tunneltest::make_key_pair(), message), 0);
  // The purpose is part of the signed message, so a signature made for the plugin does not hold
  // for the same bytes offered as a page script.
  EXPECT_NE(verify(key, "fendrel-signed-v1 page-script\n" + compressed.body), 0);

  for (const char* missing : {"/nothing", "/gone"}) {
    const auto r = fendrel_test::get(port, missing);
    EXPECT_NE(r.head.find("HTTP/1.1 404 Not Found"), std::string::npos) << missing;
  }
  const auto raw = fendrel_test::get(port, "/raw");
  // Without a length the end of the body is marked by the closing of the connection, and such an
  // answer must still count as complete.
  EXPECT_EQ(raw.head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(raw.body, "body without length");
  EXPECT_TRUE(raw.complete);

  {
    fendrel_test::raw_client slow(port);
    slow.send("GET /slow HTTP/1.0\r\n\r\n");
    // Half a second must not be enough for the answer: even with the headers counted in, fewer
    // than 3000 bytes may have come. The rest is then read and joined to this part before it is
    // split, so no byte is lost between the two reads.
    const std::string early = slow.read(std::string::npos, 500ms);
    EXPECT_LT(early.size(), 3000u);
    const auto whole = fendrel_test::split(early + slow.read(), slow.closed());
    EXPECT_EQ(whole.body, std::string(3000, 's'));
  }

  fendrel_test::raw_client stalled(port);
  stalled.send("GET /stalled HTTP/1.0\r\n\r\n");
  const auto head = fendrel_test::split(stalled.read(std::string::npos, 1s), stalled.closed());
  // "never sent" has 10 characters. The length is announced but no body follows, so a client is
  // left waiting in the middle of a transfer, and split() reports the answer as incomplete.
  EXPECT_NE(head.head.find("Content-Length: 10"), std::string::npos);
  EXPECT_TRUE(head.body.empty());
  EXPECT_FALSE(head.complete);

  EXPECT_EQ(service->hits("/dl/plugins/linux"), 1);
  const std::vector<std::string> expected = {"/dl/plugins/linux?x=1", "/dl/plugins/linux.sig",
                                             "/nothing", "/gone", "/raw", "/slow", "/stalled"};
  // Compares the full list in order, so an extra, missing or reordered request fails. The
  // signature is listed as a path of its own, which is why hits() above is 1 and not 2.
  EXPECT_EQ(service->targets(), expected);

  // Destroying it ends the stalled answer too, promptly.
  const auto before = std::chrono::steady_clock::now();
  // The stalled connection is still open at this point. The time limit shows that the destructor
  // does not wait for that answer to finish, and the read afterwards shows that the client sees
  // the connection close.
  service.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  stalled.read(std::string::npos, 5s);
  EXPECT_TRUE(stalled.closed());
}

TEST_F(ServeExternal, ConnectedTunnelPrintsItsAddressAndStartsWithTheRightAccount) {
  // The rows cover which source wins: in the first, the account on the command line beats the
  // stored one. `user_seen` and `password_seen` are what the plugin must have been handed, as read
  // from its log.
  struct {
    const char* name;
    const char* stored_user; // nullptr: none stored
    std::vector<std::string> args;
    const char* password; // FENDREL_TUNNEL_PASSWORD, nullptr: unset
    std::string user_seen;
    std::string password_seen;
  } cases[] = {
      {"account and password given", "stored", {"--external", "--account", "alice"}, "s3cret-Pw", "alice", "s3cret-Pw"},
      {"stored account, empty password", "carol", {"--external"}, "", "carol", ""},
      {"account given, no password anywhere", nullptr, {"--external", "--account", "dave"}, nullptr, "dave", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the log keeps the previous row's "init" line from satisfying this row, and removing
    // the plugin forces a new download, without which the download steps checked below would not
    // be printed.
    fs::remove(log_path);
    fs::remove(data_file("proxy_client_online.api"));
    store.removeMember("username");
    if (c.stored_user)
      store["username"] = c.stored_user;
    control("connect=success\nurl=http://tunnel.test/share/");
    ASSERT_NE(start(c.args, c.password), 0);

    // This wait also orders the checks after it: once the address is printed the plugin has been
    // started, so its log and the step lines can be read without polling. The leading group ties
    // the match to the start of a line.
    EXPECT_FALSE(serve->wait_out(std::regex("(^|\n)external: http://tunnel\\.test/share/\n")).empty())
        << serve->out() << serve->err();
    EXPECT_NE(plugin_log().find("init user=" + c.user_seen + " password=" + c.password_seen +
                                " params=ps[0].n=partner&ps[0].v=fendrel&ps[1].n=port&ps[1].v="),
              std::string::npos)
        << plugin_log();
    const std::string err = serve->err();
    for (const char* step : {"proxy 1 0 ", "proxy 3 0", "proxy 4 0 开始解压缩...", "proxy 5 0 解压缩结束",
                             "proxy 6 0 正启动外网服务...", "proxy 7 0 启动成功"})
      EXPECT_NE(err.find(step), std::string::npos) << step << "\n" << err;
    // The checked plugin is in place under its final name, byte for byte.
    EXPECT_TRUE(read_file(data_file("proxy_client_online.api")) == plugin);
    EXPECT_TRUE(share_answers());

    // The account the plugin reported is kept; its password never in the clear.
    std::string stored;
    // The account may be saved after the address is printed, so this polls. `stored` keeps the raw
    // text of the last round for the search for the password below.
    EXPECT_TRUE(eventually([&] {
      stored = read_file(data_file("FendrelShare.dat"));
      return stored_member("username") == c.user_seen;
    }, 5s)) << stored;
    // An empty string is found at position 0 of any text, so these searches make sense only for a
    // password that has characters.
    if (!c.password_seen.empty()) {
      EXPECT_EQ(stored.find(c.password_seen), std::string::npos);
      EXPECT_EQ(serve->err().find(c.password_seen), std::string::npos);
      EXPECT_EQ(serve->out().find(c.password_seen), std::string::npos);
    }
    expect_clean_exit();
    // Stopped through the plugin before its run ended.
    const std::string log = plugin_log();
    // The stop request must come before the end of the run. If the plugin was not asked to stop,
    // the first find gives npos, which is less than nothing, and the check fails.
    EXPECT_LT(log.find("stop\n"), log.find("run-end 1\n")) << log;
  }
}

// Asked for any free port, the share listens on one the tunnel must bridge to.
TEST_F(ServeExternal, PluginIsToldThePortTheShareListensOn) {
  control("connect=success");
  ASSERT_NE(start(), 0);
  ASSERT_FALSE(serve->wait_out(std::regex("external: ")).empty()) << serve->err();
  // The text after the number is part of the search, so the whole port must match: with the "&"
  // behind it, 4321 is not found inside 43210.
  EXPECT_NE(plugin_log().find(" params=ps[0].n=partner&ps[0].v=fendrel&ps[1].n=port&ps[1].v=" +
                              std::to_string(port) +
                              "&ps[2].n=address&ps[2].v=127.0.0.1&ps[3].n=proxy_port&ps[3].v="),
            std::string::npos)
      << plugin_log();
  expect_clean_exit();
}

TEST_F(ServeExternal, PluginThatFailsItsCheckIsNeverLoadedAndTheShareRuns) {
  // Each row breaks one link of the check: the signing key, the signature file, the signed bytes,
  // the compression or the local key file. The malformed key still has 64 characters, but ends in
  // "zz"; the short one has 63 valid digits.
  struct {
    const char* name;
    std::function<void(ServeExternal&)> spoil;
    const char* message; // expected on standard error, besides the failed decompression
  } cases[] = {
      {"signed by another key",
       [](ServeExternal& t) { t.service->publish_plugin(t.plugin, tunneltest::make_key_pair()); }, ""},
      {"no signature published",
       [](ServeExternal& t) { t.service->serve("/dl/plugins/linux.sig", "", behaviour::not_found); }, ""},
      {"signature of other bytes",
       [](ServeExternal& t) {
         t.service->serve("/dl/plugins/linux.sig", tunneltest::sign(t.plugin + "x", t.key));
       },
       ""},
      {"not bzip2 data",
       [](ServeExternal& t) { t.service->serve("/dl/plugins/linux", t.plugin); }, ""},
      {"malformed key file",
       [](ServeExternal& t) { write_file(t.data_file("plugin-key.pub"), t.key.public_hex().substr(2) + "zz\n"); },
       "plugin-key.pub"},
      {"key file one digit short",
       [](ServeExternal& t) { write_file(t.data_file("plugin-key.pub"), t.key.public_hex().substr(1)); },
       "plugin-key.pub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path);
    // Publishing again and rewriting the key file repair what the previous row spoiled. They must
    // come before `spoil`, or they would undo this row's damage too.
    service->publish_plugin(plugin, key);
    write_file(data_file("plugin-key.pub"), key.public_hex());
    c.spoil(*this);
    control("connect=success");
    ASSERT_NE(start(), 0);

    // The same failure line is expected for every row, whatever the cause. Waiting for it is what
    // gives meaning to the absence checks below: by then the program has dealt with the plugin.
    EXPECT_FALSE(serve->wait_err(std::regex("proxy 5 1 解压缩失败")).empty()) << serve->err();
    EXPECT_NE(serve->err().find(c.message), std::string::npos) << serve->err();
    EXPECT_FALSE(fs::exists(data_file("proxy_client_online.api")));
    EXPECT_TRUE(share_answers());
    EXPECT_EQ(serve->err().find("proxy 6 0"), std::string::npos) << serve->err();
    EXPECT_EQ(serve->out().find("external:"), std::string::npos);
    EXPECT_EQ(plugin_log().find("init"), std::string::npos) << plugin_log();
    expect_clean_exit();
    // Checked a second time because the shutdown must not move a rejected download into place
    // either.
    EXPECT_FALSE(fs::exists(data_file("proxy_client_online.api")));
  }
}

TEST_F(ServeExternal, SignalsEndTheProgramFromEveryTunnelState) {
  // `reached` names the line that shows the state has been entered, so the signal is sent in that
  // state and not somewhere on the way to it. It is used as a regular expression, where the dots
  // match any character.
  struct {
    const char* name;
    std::string control;
    behaviour plugin_download;
    std::string reached; // on standard error once the state is reached
    int signal;
  } cases[] = {
      {"plugin download in progress", "connect=success", behaviour::stall, "proxy 1 0", SIGTERM},
      {"connected", "connect=success", behaviour::normal, "proxy 7 0 启动成功", SIGINT},
      {"restart pause", "exits=-1\nblock=0\nsleep_ms=600000", behaviour::normal, "proxy 7 -1 外网服务重启...", SIGTERM},
      {"ended", "exits=5\nmsg=gone for good\nblock=0", behaviour::normal, "proxy 7 5 gone for good", SIGTERM},
      {"start failed", "init=null", behaviour::normal, "proxy 6 1 启动失败", SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path);
    fs::remove(data_file("proxy_client_online.api"));
    // Replaces the plugin file but not its signature, which stays from SetUp and has to fit the
    // same compressed bytes. In the first row the answer stalls, so the download cannot finish by
    // itself.
    service->serve(kPluginPath, tunneltest::bzip2(plugin), c.plugin_download);
    control(c.control);
    const bool downloading = c.plugin_download == behaviour::stall;
    // The double counts over all rows, so the check below looks for one more request than before
    // this launch.
    const int downloads = service->hits(kPluginPath);
    // Whether the share listens during the download is not promised.
    if (downloading)
      launch();
    else
      ASSERT_NE(start(), 0);
    ASSERT_FALSE(serve->wait_err(std::regex(c.reached)).empty()) << serve->err();
    if (downloading) {
      // The progress line alone does not show that the request has gone out. Waiting for the hit
      // means the signal interrupts an open transfer.
      ASSERT_TRUE(eventually([&] { return service->hits(kPluginPath) == downloads + 1; }));
    } else {
      if (c.name == std::string("restart pause")) {
        // The plugin's log confirms that the pause itself has begun. It is set to 600000 ms, ten
        // minutes, while expect_clean_exit waits 8 s, so the test passes only if the signal cuts
        // the pause short.
        ASSERT_TRUE(eventually([&] { return plugin_log().find("sleep\n") != std::string::npos; }));
      }
      EXPECT_TRUE(share_answers());
    }
    expect_clean_exit(c.signal);
    // A cancelled download leaves nothing to load.
    if (downloading) {
      EXPECT_FALSE(fs::exists(data_file("proxy_client_online.api")));
    }
  }
}

TEST_F(ServeExternal, RecoverableEndsRestartTheTunnelUntilAPositiveCode) {
  // One entry per run: the first ends with -1, the second with an empty entry that is reported as
  // 0, the third with 7. The first two lead to a restart and the positive code ends the series.
  control("exits=-1,,7\nblock=0\nmsg=over");
  ASSERT_NE(start(), 0);
  EXPECT_FALSE(serve->wait_err(std::regex("proxy 7 7 over")).empty()) << serve->err();
  const std::string err = serve->err();
  const auto first_restart = err.find("proxy 7 -1 外网服务重启...");
  const auto second_restart = err.find("proxy 7 0 外网服务重启...");
  EXPECT_NE(first_restart, std::string::npos) << err;
  EXPECT_NE(second_restart, std::string::npos) << err;
  EXPECT_LT(first_restart, second_restart);
  // Three runs give three success lines, three inits and two pauses, since a pause lies only
  // between runs. The restart line with code 0 has a different text, so it does not add to this
  // count.
  EXPECT_EQ(count_of(err, "proxy 7 0 启动成功"), 3u) << err;

  // No fourth run after the positive code, and the share keeps running.
  const std::string log = plugin_log();
  EXPECT_EQ(count_of(log, "init user="), 3u) << log;
  EXPECT_EQ(count_of(log, "sleep\n"), 2u) << log;
  EXPECT_NE(log.find("run-end 3\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("run 4\n"), std::string::npos) << log;
  EXPECT_TRUE(share_answers());
  expect_clean_exit();
}

TEST_F(ServeExternal, OddExitCodesEndTheTunnelWithoutEndingTheProgram) {
  // The last code does not fit in a 32-bit int, whose limit is 2147483647, and "abc" is no number.
  // For these two rows just the plugin's text is expected, not a particular code in the line.
  struct {
    const char* code;
    const char* final_line;
  } cases[] = {
      {"60", "proxy 7 60 test plugin exit"},
      {"abc", "test plugin exit"},
      {"99999999999", "test plugin exit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    fs::remove(log_path);
    control(std::string("exits=") + c.code + "\nblock=0");
    ASSERT_NE(start(), 0);
    EXPECT_FALSE(serve->wait_err(std::regex(c.final_line)).empty()) << serve->err();
    EXPECT_TRUE(share_answers());
    EXPECT_TRUE(serve->running());
    EXPECT_EQ(plugin_log().find("run 2"), std::string::npos) << plugin_log();
    expect_clean_exit();
  }
}

// The failure callback comes from a plugin thread and reads the failure text
// back from inside the callback.
TEST_F(ServeExternal, ConnectFailureIsLoggedWithThePluginsText) {
  // The two codes differ so that they can be told apart: 7 comes with the failed connection and 3
  // with the end of the run, and each must appear in its own line.
  control("connect=fail:7\nlast_info=no route to the service\nexits=3\nblock=0");
  ASSERT_NE(start(), 0);
  EXPECT_FALSE(serve->wait_err(std::regex("Proxy exist,code:7,info:no route to the service")).empty())
      << serve->err();
  EXPECT_FALSE(serve->wait_err(std::regex("proxy 7 3 test plugin exit")).empty()) << serve->err();
  EXPECT_EQ(serve->out().find("external:"), std::string::npos);
  EXPECT_TRUE(share_answers());
  expect_clean_exit();
}

TEST_F(ServeExternal, ForcedUpdateEndsTheProgramWithTheUpdateAddress) {
  // A stored answer dated now is less than a day old, so the start does not ask again and the
  // stored members decide. That isolates the second and third rows from the service.
  const std::string now = std::to_string(std::time(nullptr));
  // The third row stores a forced update to version 10003, the same version that the update query
  // in StartAsksForUpdatesOnceADay sends as its own. An update already installed must not block
  // the start.
  struct {
    const char* name;
    std::string stored; // members merged into the store
    std::string answer;
    bool refuses;
    const char* address;
  } cases[] = {
      {"answer forces", "{}",
       R"({"needUpdate":true,"forcedUpdate":true,"currentVersion":10004,"updateUrl":"http://x/"})", true,
       "http://x/"},
      {"stored answer forces",
       R"({"needUpdate":true,"forcedUpdate":true,"currentVersion":10004,"updateUrl":"http://stored.example/","queryUpdateTime":)" +
           now + "}",
       "{}", true, "http://stored.example/"},
      {"stored answer names this version",
       R"({"needUpdate":false,"forcedUpdate":true,"currentVersion":10003,"updateUrl":"http://stored.example/","queryUpdateTime":)" +
           now + "}",
       "{}", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no plugin in place an accepted start has to download it, so the count of downloads
    // below can show whether a refused start went that far.
    fs::remove(data_file("proxy_client_online.api"));
    store = Json::Value(Json::objectValue);
    store["tunvio_url"] = service->base_url();
    Json::Value extra;
    std::istringstream in(c.stored);
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &extra, nullptr));
    for (const auto& name : extra.getMemberNames())
      store[name] = extra[name];
    service->answer_update(c.answer);
    control("connect=success");
    const int downloads = service->hits(kPluginPath);

    if (!c.refuses) {
      ASSERT_NE(start(), 0);
      EXPECT_FALSE(serve->wait_out(std::regex("external: ")).empty()) << serve->err();
      expect_clean_exit();
      continue;
    }
    // Uses launch() because start() would wait for a listening line, which a refused start need
    // not print.
    launch();
    const int status = serve->wait_exit(20s);
    EXPECT_NE(status, 0);
    // -1 stands for both a timeout and death by a signal. The program has to end by itself with a
    // failure status.
    EXPECT_NE(status, -1) << "still running\n" << serve->err();
    EXPECT_NE(serve->err().find(c.address), std::string::npos) << serve->err();
    // A stored answer is known before anything is fetched, so no download may happen. In the first
    // row the verdict has to come from the service first, and no promise is made about requests
    // sent meanwhile.
    if (c.stored != "{}") {
      EXPECT_EQ(service->hits(kPluginPath), downloads) << "a refused start downloads nothing";
    }
  }
}

TEST_F(ServeExternal, StartAsksForUpdatesOnceADay) {
  const long long now = static_cast<long long>(std::time(nullptr));
  // The limit is a day of 86400 seconds: 86460 is one minute past it and asks again, 3600 is well
  // within it. A time in the future counts as recent, so a clock that was set back does not cause
  // a query.
  struct {
    const char* name;
    Json::Value query_time; // null: none stored
    bool asks;
  } cases[] = {
      {"never asked", Json::Value(), true},
      {"an hour ago", Json::Value(Json::Int64(now - 3600)), false},
      {"a day and a minute ago", Json::Value(Json::Int64(now - 86460)), true},
      {"in the future", Json::Value(Json::Int64(now + 3600)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new double starts its counters at zero, so hits() below speaks for this row alone. Its
    // address differs from the old one's, hence the new tunvio_url.
    service = std::make_unique<tunneltest::tunnel_double>();
    service->publish_plugin(plugin, key);
    service->publish_script(kScript, key);
    service->answer_update(R"({"needUpdate":false})");
    store = Json::Value(Json::objectValue);
    store["tunvio_url"] = service->base_url();
    if (!c.query_time.isNull())
      store["queryUpdateTime"] = c.query_time;
    control("connect=success");
    ASSERT_NE(start(), 0);
    // The page script is asked for at the same start, after the update query.
    ASSERT_TRUE(eventually([&] { return service->hits("/dl/rc/fendrelJs.sig") > 0; }));
    ASSERT_FALSE(serve->wait_out(std::regex("external: ")).empty());
    if (c.asks) {
      ASSERT_TRUE(eventually([&] { return service->hits("/config/fendrelweb") > 0; }));
      const auto targets = service->targets();
      EXPECT_NE(std::find(targets.begin(), targets.end(), "/config/fendrelweb?a=1&v=10003&n=linux"),
                targets.end());
      // The answer was merged and the time of the question kept.
      EXPECT_TRUE(eventually([&] { return stored_member("queryUpdateTime").isIntegral(); }));
    } else {
      // Zero can be checked at once: the wait for the script's signature above has already passed
      // the point where an update query would have been sent.
      EXPECT_EQ(service->hits("/config/fendrelweb"), 0);
    }
    expect_clean_exit();
  }
}

TEST_F(ServeExternal, WithoutExternalNoServiceIsContacted) {
  control("connect=success");
  ASSERT_NE(start({}), 0);
  EXPECT_TRUE(share_answers());
  EXPECT_NE(fendrel_test::get(port, "/").body.find("a.txt"), std::string::npos);
  // Long enough for any request the start could have sent.
  ::usleep(1500 * 1000);
  // Looks at the full request list and not at single paths, so a request to an unexpected address
  // would fail the test too. The control file was written as usual; the missing plugin log shows
  // that the plugin was not started.
  EXPECT_TRUE(service->targets().empty());
  EXPECT_FALSE(fs::exists(data_file("proxy_client_online.api")));
  EXPECT_FALSE(fs::exists(log_path));
  expect_clean_exit();
}

TEST_F(ServeExternal, ListingPagesLoadThePublishedScriptOnlyWhenSigned) {
  for (const bool signed_right : {true, false}) {
    SCOPED_TRACE(signed_right ? "signed" : "signed by another key");
    service = std::make_unique<tunneltest::tunnel_double>();
    service->publish_plugin(plugin, key);
    service->publish_script(kScript, signed_right ? key : tunneltest::make_key_pair());
    service->answer_update(R"({"needUpdate":false})");
    store["tunvio_url"] = service->base_url();
    control("connect=success");
    ASSERT_NE(start(), 0);

    // The page refers to the script in both rows; the signature decides what that address
    // delivers, not whether the page links to it.
    EXPECT_NE(fendrel_test::get(port, "/").body.find("/_external_/scripts/customer.js"), std::string::npos);
    const auto script = [&] { return fendrel_test::get(port, "/_external_/scripts/customer.js").body; };
    if (signed_right) {
      EXPECT_TRUE(eventually([&] { return script() == kScript; })) << script();
    } else {
      // The order matters for a negative check. First the signature must have been fetched, then
      // the script gets another 1500 ms to turn up wrongly; without the first wait the check could
      // pass before the program had looked at the file at all.
      ASSERT_TRUE(eventually([&] { return service->hits("/dl/rc/fendrelJs.sig") > 0; }));
      EXPECT_FALSE(eventually([&] { return script() == kScript; }, 1500ms));
    }
    expect_clean_exit();
  }
}

TEST_F(ServeExternal, PresentPluginIsUsedUntilMarkedOutdated) {
  // The program runs from root/bin, so this is the lib folder next to its own bin folder, the
  // place where an installed plugin is found.
  const fs::path installed = root / "lib" / "fendrel" / "proxy_client_online.api";
  struct {
    const char* name;
    bool in_data_folder;
    bool installed_copy;
    bool outdated;
    int downloads;
  } cases[] = {
      {"data folder copy", true, false, false, 0},
      {"installed copy", false, true, false, 0},
      {"outdated data folder copy", true, false, true, 1},
      // The outdated one may be the installed copy: a fresh one goes first.
      {"outdated installed copy", false, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log_path);
    fs::remove(data_file("proxy_client_online.api"));
    fs::remove_all(root / "lib");
    if (c.in_data_folder)
      write_file(data_file("proxy_client_online.api"), plugin);
    if (c.installed_copy) {
      fs::create_directories(installed.parent_path());
      write_file(installed.string(), plugin);
    }
    // Removed first because `store` carries over from row to row, and a leftover mark would make a
    // present plugin count as outdated.
    store.removeMember("proxy_need_update");
    if (c.outdated)
      store["proxy_need_update"] = 1;
    const int before = service->hits(kPluginPath);
    control("connect=success");
    ASSERT_NE(start(), 0);
    EXPECT_FALSE(serve->wait_out(std::regex("external: ")).empty()) << serve->err();
    EXPECT_NE(plugin_log().find("init user="), std::string::npos);
    EXPECT_EQ(service->hits(kPluginPath) - before, c.downloads);
    // The installed copy must be left as it was: not deleted when it is outdated, and not created
    // by a download, which goes to the data folder.
    EXPECT_EQ(fs::exists(installed), c.installed_copy);
    expect_clean_exit();
  }
}

// Killed after the plugin was decompressed but before it was checked and
// renamed: nothing under the final name, and the next start fetches it anew.
TEST_F(ServeExternal, CrashBeforeThePluginIsInPlaceLeavesNoPlugin) {
  // Large enough that decompressing and checking take a while.
  const std::string big = plugin + std::string(60 << 20, '\0');
  service->publish_plugin(big, key);
  launch();
  // Looks for a name that starts with the final name plus a dot and ends in ".tmp". The middle
  // part is left open, so the test does not depend on how the program makes the temporary name
  // unique.
  const auto staged = [&] {
    for (auto it = fs::directory_iterator(data); it != fs::directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name.rfind("proxy_client_online.api.", 0) == 0 && name.size() > 4 &&
          name.compare(name.size() - 4, 4, ".tmp") == 0)
        return true;
    }
    return false;
  };
  // Polls every half millisecond, because the temporary file exists just for a short time and a
  // slower loop could miss it.
  bool seen = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    seen = staged();
    if (!seen)
      ::usleep(500);
  }
  ASSERT_TRUE(seen) << serve->err();
  serve.reset();  // SIGKILL
  EXPECT_FALSE(fs::exists(data_file("proxy_client_online.api")));

  // The smaller plugin is published for the second start. The final comparison with `plugin`
  // therefore shows both that it was fetched anew and that nothing of the interrupted, larger file
  // was reused.
  service->publish_plugin(plugin, key);
  control("connect=success");
  ASSERT_NE(start(), 0);
  EXPECT_FALSE(serve->wait_out(std::regex("external: ")).empty()) << serve->err();
  EXPECT_TRUE(read_file(data_file("proxy_client_online.api")) == plugin);
  expect_clean_exit();
}

// An account given for a run that never connected does not replace the stored one.
TEST_F(ServeExternal, AccountOfARunThatNeverConnectedIsNotKept) {
  // The counterpart to the connected runs, where the account on the command line does replace the
  // stored one. The member is read after the exit, so a save made during shutdown would be noticed
  // as well.
  store["username"] = "kept";
  control("init=null");
  ASSERT_NE(start({"--external", "--account", "passing@host"}, "pw"), 0);
  EXPECT_FALSE(serve->wait_err(std::regex("proxy 6 1 ")).empty()) << serve->err();
  expect_clean_exit();
  EXPECT_EQ(stored_member("username"), "kept");
}

} // namespace

namespace {

// Code, keys and settings only from a folder that is the user's own: a plugin
// planted where others can write never runs, and the local share goes on.
TEST_F(ServeExternal, PluginWhereOthersCanWriteNeverRuns) {
  // The planted plugin is told this path through FENDREL_PLANTED_MARK. The file's absence is the
  // evidence that its code did not run.
  const std::string mark = (root / "planted.mark").string();
  const fs::path shared = root / "tmp";
  struct {
    const char* name;
    std::function<void(ServeExternal&)> arrange;
    const char* said;  // on standard error
  } cases[] = {
      {"no data folder: the shared temporary folder instead",
       [&](ServeExternal& t) {
         // A home that cannot be made, not even by root.
         t.env_changes = {"HOME=/proc/nonexistent", "XDG_DATA_HOME", "TMPDIR=" + shared.string()};
         fs::copy_file(FENDREL_PLANTED_PLUGIN, shared / "proxy_client_online.api");
         // The key and the service address in the shared folder are the genuine ones, so the
         // refusal has to come from the folder itself and not from a wrong key or a missing
         // service.
         write_file((shared / "plugin-key.pub").string(), t.key.public_hex());
         write_file((shared / "FendrelShare.dat").string(),
                    "{\"tunvio_url\":\"" + t.service->base_url() + "\"}");
       },
       "external sharing refused"},
      {"data folder others can write",
       [&](ServeExternal& t) {
         fs::copy_file(FENDREL_PLANTED_PLUGIN, t.data / "proxy_client_online.api");
         fs::permissions(t.data, fs::all_all);
       },
       "external sharing refused"},
      {"data folder its group can write",
       [&](ServeExternal& t) {
         fs::copy_file(FENDREL_PLANTED_PLUGIN, t.data / "proxy_client_online.api");
         ::chmod(t.data.c_str(), 0770);
       },
       "external sharing refused"},
      {"plugin others can write",
       [&](ServeExternal& t) {
         // Here the folder keeps its strict permissions and the file alone is open to others.
         // External sharing is thus not refused as a whole; the start of the plugin fails instead,
         // which is why this row expects a different line.
         fs::copy_file(FENDREL_PLANTED_PLUGIN, t.data / "proxy_client_online.api");
         ::chmod(t.data_file("proxy_client_online.api").c_str(), 0666);
       },
       "proxy 6 1 "},
      {"plugin of another user",
       [&](ServeExternal& t) {
         fs::copy_file(FENDREL_PLANTED_PLUGIN, t.data / "proxy_client_online.api");
         // Giving a file away needs root. Without it the row cannot be set up, and the marker
         // tells the loop to skip it before anything is launched.
         if (::chown(t.data_file("proxy_client_online.api").c_str(), 65534, 65534) != 0)
           t.env_changes = {"SKIP"};
       },
       "proxy 6 1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back what the rows change: the environment, the mark, the shared folder, the planted
    // file and the folder's permissions. The shared folder gets the sticky bit and full access,
    // like a system's temporary folder.
    env_changes.clear();
    fs::remove(mark);
    fs::remove_all(shared);
    fs::create_directories(shared);
    fs::permissions(shared, fs::all_all | fs::sticky_bit);
    fs::remove(data_file("proxy_client_online.api"));
    fs::permissions(data, fs::owner_all);
    c.arrange(*this);
    if (env_changes == std::vector<std::string>{"SKIP"})
      continue;  // not root: no file of another user can be made
    // Added after `arrange`, since the first row assigns the whole list and would drop an entry
    // made earlier. The comparison with the skip marker also relies on the list holding nothing
    // else.
    env_changes.push_back("FENDREL_PLANTED_MARK=" + mark);
    const int downloads = service->hits(kPluginPath);
    control("connect=success");
    ASSERT_NE(start(), 0) << serve->err();

    EXPECT_FALSE(serve->wait_err(std::regex(c.said)).empty()) << serve->err();
    EXPECT_TRUE(share_answers());
    EXPECT_FALSE(fs::exists(mark)) << "the planted plugin ran";
    EXPECT_EQ(serve->out().find("external:"), std::string::npos);
    // A rejected plugin must not be quietly replaced by a download either.
    EXPECT_EQ(service->hits(kPluginPath), downloads);
    expect_clean_exit();
    // Asked again after the exit, because plugin code could also run while the program shuts down.
    EXPECT_FALSE(fs::exists(mark)) << "the planted plugin ran";
  }
  fs::permissions(data, fs::owner_all);
}

// No service configured (the default): nothing is fetched or asked; a missing
// plugin is said as such, and the plugin beside the program runs without a
// word about downloads or stops.
TEST_F(ServeExternal, WithoutAServiceOnlyAnInstalledPluginIsUsed) {
  store.removeMember("tunvio_url");
  control("connect=success");
  ASSERT_NE(start(), 0);
  EXPECT_FALSE(serve->wait_err(std::regex("proxy 6 1 外网访问插件未安装")).empty()) << serve->err();
  EXPECT_FALSE(serve->wait_err(std::regex("external sharing did not start")).empty());
  EXPECT_TRUE(share_answers());
  expect_clean_exit();
  // Saved now, because the next start truncates the error file.
  const std::string missing = serve->err();

  const fs::path installed = root / "lib" / "fendrel" / "proxy_client_online.api";
  fs::create_directories(installed.parent_path());
  write_file(installed.string(), plugin);
  ASSERT_NE(start(), 0);
  EXPECT_FALSE(serve->wait_out(std::regex("external: ")).empty()) << serve->err();
  EXPECT_NE(plugin_log().find("init user="), std::string::npos);
  expect_clean_exit();
  const std::string ran = serve->err();
  // "ownload" matches the word with a capital or a small first letter. The first run may not
  // mention a stop either, as no tunnel was ever started.
  for (const char* noise : {"proxy 9 ", "正停止外网服务", "proxy 1 ", "ownload"})
    EXPECT_EQ(missing.find(noise), std::string::npos) << noise << "\n" << missing;
  for (const char* noise : {"proxy 1 ", "ownload"})
    EXPECT_EQ(ran.find(noise), std::string::npos) << noise << "\n" << ran;
  // The only stop said is the one at the end.
  EXPECT_GT(ran.find("proxy 9 "), ran.find("proxy 7 0 启动成功")) << ran;
  // The same double has served since SetUp, so the empty list covers both runs. The last check
  // adds that the installed plugin is used where it lies and is not copied into the data folder.
  EXPECT_TRUE(service->targets().empty());
  EXPECT_FALSE(fs::exists(data_file("proxy_client_online.api")));
}

} // namespace

// The tunnel inside one process: the plugin wrapper, the lifecycle on the
// server object, plugin provisioning and the update check, against the test
// plugin and the tunnel service double on loopback.
#include "tunnel_double.h"

#include "../server/test_client.h"

#include "common/JsonConfig.h"
#include "common/Logger.h"
#include "common/program.h"
#include "net/NetWorkHelper.h"
#include "proxy/ProxyClientAPI.h"
#include "server/server.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = boost::filesystem;
using fendrel_test::eventually;
using tunneltest::behaviour;

namespace {

using clock_type = std::chrono::steady_clock;

// One data folder, one double and one settings store for the whole process:
// the store keeps its folder and its service address once opened.
struct process_state {
  // Parent of the data folder and home of the log files. The random part of its name keeps two
  // runs of the test program at the same time from sharing settings or plugins.
  fs::path home;
  fs::path data;
  // Runs until the process ends, because the address written into the settings file at startup has
  // to stay reachable for every test. Its answers and hit counts therefore carry over from one
  // test to the next.
  std::unique_ptr<tunneltest::tunnel_double> service;
  // The trusted pair: SetUp writes its public half to plugin-key.pub. Tests of a refusal sign with
  // a second, freshly made pair instead.
  tunneltest::key_pair key;
  std::string plugin;  // the test plugin's bytes
};

// Builds the shared state on the first call; later calls return the same object. The
// function-local static makes that safe from several threads, and since the object is never
// deleted, it outlives every fixture and every static destructor.
process_state& state() {
  static process_state* s = [] {
    auto* p = new process_state;
    p->home = fs::temp_directory_path() / fs::unique_path("fendrel-proxy-%%%%-%%%%");
    fs::create_directories(p->home);
    // Has to come before the store or a server looks for the data folder. The last argument
    // overwrites a value already in the environment, so the tests do not work on the real data
    // folder of whoever runs them.
    setenv("XDG_DATA_HOME", p->home.string().c_str(), 1);
    p->data = p->home / "Fendrel";
    fs::create_directories(p->data);
    p->service = std::make_unique<tunneltest::tunnel_double>();
    p->key = tunneltest::make_key_pair();
    p->plugin = tunneltest::read_file(FENDREL_TEST_PLUGIN);
    // Written after the double is created, since the address comes from it, and before the store
    // is opened below, since the store reads its service address only then.
    tunneltest::write_file((p->data / "FendrelShare.dat").string(),
                           "{\"tunvio_url\":\"" + p->service->base_url() + "\"}");
    JsonConfig::GetInstance(http::server2::g_program_name, p->data.string().c_str());
    // Errors on the console help when a case fails; the log files go with the folder.
    Logger::initInstance(p->home.string(), "proxy_test", true);
    return p;
  }();
  return *s;
}

// Passes no folder and so depends on state() having opened the store with one. SetUp calls state()
// first for this reason; code that runs outside the fixture would have to do the same.
JsonConfig* store() { return JsonConfig::GetInstance(http::server2::g_program_name, nullptr); }

std::string data_file(const std::string& name) { return (state().data / name).string(); }

std::string plugin_file() { return data_file(PROXY_CLIENT_PLUGIN_NAME); }

// Lines the test plugin logged, in order.
std::vector<std::string> lines_of(const std::string& path) {
  // A file that does not exist yet gives an empty list rather than an error. Tests rely on this
  // when they poll the log before the plugin has written to it, or assert that it was never
  // loaded.
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Searching backwards from position 0 can match only at the start of a line, so this is a
// starts-with test. "run 1" does not count "run-end 1", but it would count "run 10".
int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines)
    n += l.rfind(prefix, 0) == 0;
  return n;
}

// Action, code and text, in the order proxy_client_status receives them. Tuples compare member by
// member, so a whole expected sequence can be checked with one ==. The action is kept as a plain
// int: 7, for example, is proxy_client_run.
typedef std::tuple<int, int, std::string> notice;

// Records every report the tunnel makes.
class recording_server : public http::server2::server {
public:
  using http::server2::server::server;

  // Reports arrive from the tunnel thread while a test reads the list, so each access to it takes
  // the mutex.
  void proxy_client_status(proxy_actions action, int code, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.emplace_back(action, code, text);
  }
  // Neither this hook nor the next calls the base class. What the tests later find in the settings
  // store was therefore put there outside these hooks.
  void on_proxy_connect_success() override { ++successes; }
  void on_proxy_connect_failed(int code) override { failed_code = code; }

  // Hands out a copy, so a caller can walk the list without holding the lock while the tunnel goes
  // on reporting.
  std::vector<notice> notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  void clear_notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.clear();
  }
  // Goes through notices() and must not take the mutex itself: a std::mutex cannot be locked twice
  // by the same thread.
  bool has(const notice& n) {
    for (const auto& seen : notices())
      if (seen == n)
        return true;
    return false;
  }
  // The last report of the run action, once the tunnel thread has ended.
  bool ended_with(int code) {
    // Looks at the last notice only. After a recoverable end the last one is the restart text or
    // the next successful start, so the poll goes on; it succeeds once nothing follows the
    // plugin's own exit text with this code.
    return eventually([&] {
      const auto all = notices();
      return !all.empty() && all.back() == notice(proxy_client_run, code, "test plugin exit");
    });
  }

  // Atomic because the tests poll these two from the main thread while the plugin's callbacks set
  // them.
  std::atomic<int> successes{0};
  std::atomic<int> failed_code{0};

private:
  std::mutex mutex_;
  std::vector<notice> notices_;
};

// Gives each test its own server, share folder and emptied data folder, while the service double,
// key and settings store stay shared. Tests steer the plugin through the control file and learn
// what it did from the log file, so most assertions are about lines in that log.
class Tunnel : public ::testing::Test {
protected:
  // Also called in the middle of a test to start over, so it has to bring back everything a test
  // may have changed: files, the double's plugin answers and the settings listed below. A setting
  // that is not listed stays in the store until a test clears it.
  void SetUp() override {
    state();
    folder = fs::temp_directory_path() / fs::unique_path("fendrel-share-%%%%-%%%%");
    fs::create_directories(folder);
    control = (folder / "control").string();
    log = (folder / "plugin.log").string();
    // The plugin is loaded into this very process and finds its control file through the
    // environment, so the variable has to be set before any plugin is loaded.
    setenv("FENDREL_TEST_PLUGIN_CONTROL", control.c_str(), 1);
    set_control("");
    // Every test starts with no plugin, no verdict and the test key trusted.
    for (auto it = fs::directory_iterator(state().data); it != fs::directory_iterator(); ++it) {
      // The settings file is spared because the store was opened on it once and is not opened
      // again for each test.
      if (it->path().filename() != "FendrelShare.dat")
        fs::remove_all(it->path());
    }
    tunneltest::write_file(data_file("plugin-key.pub"), state().key.public_hex() + "\n");
    // Repeated for every test because several of them replace the download or its signature with a
    // missing, stalled, oversized or wrongly signed one.
    state().service->publish_plugin(state().plugin, state().key);
    for (const char* key : {"proxy_need_update", "queryUpdateTime", "username", "password"})
      store()->set_json(key, Json::Value());

    // Cache, handler and server are built on one another in this order, and TearDown takes them
    // apart in reverse.
    cache = std::make_unique<http::server2::file_cache>(folder.string());
    cache->add_internal_regions();
    handler = std::make_unique<http::server2::file_server>(*cache);
    http::server2::server_options options(*handler);
    // Port 0 lets the system choose a free port, so parallel runs do not collide. Tests that speak
    // HTTP get the real number from run_server().
    options.address("127.0.0.1").port("0").reuse_address(true).thread_pool(
        std::make_shared<httpd::thread_pool>(2));
    server = std::make_unique<recording_server>(options, *cache);
    // The plugin sees the port of the options; "0" would not tell it apart.
    server->port = "7788";
  }

  // The stop comes first because it ends the network loop, without which the join would wait
  // forever. Tests that never ran the loop, or joined it themselves, are covered by the joinable
  // check. The folder goes last, when no plugin can write its log there any more.
  void TearDown() override {
    server->stop();
    if (loop.joinable())
      loop.join();
    server.reset();
    handler.reset();
    cache.reset();
    fs::remove_all(folder);
  }

  // The test plugin's control file; `log` is always added.
  void set_control(const std::string& text) {
    // Renamed into place: a plugin reading it meanwhile sees old or new, never half.
    tunneltest::write_file(control + ".new", text + "\nlog=" + log + "\n");
    fs::rename(control + ".new", control);
  }
  // Puts the plugin in place without download or signature. The copy throws if the target exists,
  // so it works once per SetUp unless the test removes the file in between.
  void install_plugin() { fs::copy_file(FENDREL_TEST_PLUGIN, plugin_file()); }

  // Stops the tunnel. A stop that does not end it fails the test within
  // seconds instead of leaving it to hang until the harness gives up.
  void stop_tunnel() {
    // Shared with the detached thread by value: if the stop hangs, that thread outlives this call,
    // and a flag on the stack would be gone when it is finally set.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([this, done] {
      server->stopProxyClient();
      *done = true;
    }).detach();
    if (eventually([&] { return done->load(); }, std::chrono::seconds(10)))
      return;
    ADD_FAILURE() << "the tunnel did not stop within 10 s";
    std::fflush(stdout);
    // Ends the process without running TearDown, whose own stop could hang in the same way. No
    // buffers are sure to be written on this path, hence the flush before it.
    std::_Exit(1);
  }
  std::vector<std::string> plugin_log() { return lines_of(log); }

  // Needed only where a test talks HTTP or watches the network loop end. Callers treat a result of
  // 0 as a server that is not listening. TearDown joins the thread.
  unsigned short run_server() {
    loop = std::thread([this] { server->run(); });
    return server->wait_until_listening(std::chrono::seconds(10));
  }

  fs::path folder;
  std::string control;
  std::string log;
  std::unique_ptr<http::server2::file_cache> cache;
  std::unique_ptr<http::server2::file_server> handler;
  std::unique_ptr<recording_server> server;
  std::thread loop;
};

// --- The plugin wrapper ---

TEST_F(Tunnel, WrapperReportsWhatCannotBeLoadedAndTriesAgain) {
  const std::string partial = FENDREL_PARTIAL_PLUGIN;
  // One row for each stage at which init() can fail: opening the file, finding an export, and
  // making the client. The control text matters only in the last row.
  struct {
    const char* name;
    std::string path;
    const char* control;
    const char* printed;
  } cases[] = {
      {"missing file", (folder / "none.api").string(), "", "load dll failed:"},
      {"no get_config", partial, "", "load reverse_proxy_client_get_config failed:"},
      {"init gives null", FENDREL_TEST_PLUGIN, "init=null", "execute reverse_proxy_client_init failed:"},
  };
  for (const auto& c : cases) {
    set_control(c.control);
    ProxyClientAPI wrapper(c.path, "u", "p", nullptr, nullptr, nullptr);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(wrapper.init()) << c.name;
    EXPECT_FALSE(wrapper.init()) << c.name;
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Loaded afresh each time: the message comes twice.
    const auto first = out.find(c.printed);
    ASSERT_NE(first, std::string::npos) << c.name << ": " << out;
    // The search starts one past the first hit, so it cannot find the same message again.
    EXPECT_NE(out.find(c.printed, first + 1), std::string::npos) << c.name << ": " << out;
    // After a failed init there is no client, and the wrapper has to answer with neutral values, 0
    // and an empty string, instead of calling into a plugin.
    EXPECT_EQ(wrapper.run(), 0) << c.name;
    EXPECT_EQ(wrapper.get_config("error.code"), "") << c.name;
  }
}

TEST_F(Tunnel, WrapperStopBeforeInitOnlySetsTheFlagAndInitClearsIt) {
  set_control("exits=7\nblock=0");
  // 6 is the length of "params" without its terminating zero. The data is declared before the
  // wrapper and so outlives it, and both inits below must log the same text.
  reserved_data reserved{nullptr, const_cast<char*>("params"), 6};
  ProxyClientAPI wrapper(FENDREL_TEST_PLUGIN, "user", "secret", &reserved, nullptr, nullptr);
  EXPECT_EQ(wrapper.get_config("error.code"), "");
  wrapper.stop();
  EXPECT_TRUE(wrapper.stop_requested());
  EXPECT_TRUE(plugin_log().empty()) << "nothing was loaded, so nothing was told";
  ASSERT_TRUE(wrapper.init());
  EXPECT_FALSE(wrapper.stop_requested());
  // Runs on the test's own thread, so the plugin has to return by itself: block=0 sees to that,
  // and exits=7 is the code read back as error.code afterwards.
  wrapper.run();
  EXPECT_EQ(wrapper.get_config("error.code"), "7");
  ASSERT_TRUE(wrapper.init());
  const auto lines = plugin_log();
  ASSERT_EQ(count_prefix(lines, "init "), 2);
  EXPECT_EQ(lines[0], "init user=user password=secret params=params");
  // Starts at the second line because the first is already known to be an init. The count of 2
  // asserted above guarantees that the list is long enough for this.
  const auto second = std::find_if(lines.begin() + 1, lines.end(),
                                   [](const std::string& l) { return l.rfind("init ", 0) == 0; });
  ASSERT_NE(second, lines.end());
  EXPECT_EQ(*second, lines[0]) << "the same arguments again";
  // The client of the ended run is freed before the new one is made.
  EXPECT_EQ(count_prefix(lines, "free"), 1);
}

// --- The lifecycle ---

TEST_F(Tunnel, RestartsAfterARecoverableEndAndStopsAtAPositiveCode) {
  install_plugin();
  // Each run takes the next code. The first ends with -1 and is restarted, the second ends with 3
  // and is final, which gives two successful starts with one restart notice between them.
  set_control("exits=-1,3\nblock=0");
  store()->set_json("username", Json::Value("alice"));
  store()->set_json("password", Json::Value("pw"));
  ASSERT_TRUE(server->startProxyClient());
  // The start returns while the tunnel goes on in its own thread, so the end has to be awaited
  // before notices and log are compared.
  ASSERT_TRUE(server->ended_with(3));
  // Nothing ran before: no stop is reported.
  const std::vector<notice> expected = {
      {6, 0, "正启动外网服务..."}, {7, 0, "启动成功"},          {7, -1, "外网服务重启..."},
      {7, 0, "启动成功"},          {7, 3, "test plugin exit"},
  };
  EXPECT_EQ(server->notices(), expected);
  const auto lines = plugin_log();
  ASSERT_EQ(count_prefix(lines, "init "), 2);
  // Three name and value pairs, numbered from 0. The address comes from the server options and
  // 7788 from the port SetUp assigned, not from the port 0 used for binding.
  EXPECT_EQ(lines[0], "init user=alice password=pw params=ps[0].n=partner&ps[0].v=fendrel&ps[1].n=port&ps[1].v=7788"
                      "&ps[2].n=address&ps[2].v=127.0.0.1");
  EXPECT_EQ(count_prefix(lines, "sleep"), 1);
  // Ended for good, but the wrapper stays until the tunnel is stopped.
  EXPECT_TRUE(server->proxy_running());
  // The stop is needed even though the plugin has ended: proxy_running() tells whether a wrapper
  // exists, not whether a run is in progress.
  server->stopProxyClient();
  EXPECT_FALSE(server->proxy_running());
}

TEST_F(Tunnel, ExitCodesDecideBetweenRestartAndEnd) {
  // The codes are used up from the left, one per run, so the run count shows how far the tunnel
  // got. With ",5" the empty entry restarts and 5 ends the second run: two runs. With "abc,5" the
  // first entry already ends it with code 1, and the 5 is never reached. A number too large for an
  // int ends the same way as text.
  struct {
    const char* exits;
    int final_code;
    int runs;
  } cases[] = {
      {",5", 5, 2},           // empty reads as 0: restart
      {"abc,5", 1, 1},        // not a number: ends, the process goes on
      {"99999999999,5", 1, 1},
      {"+0,5", 5, 2},
      // The plugin's own codes: -1 (lost) restarts, every positive one ends.
      {"-1,5", 5, 2},
      {"1,3", 1, 1},          // no or unreadable account
      {"2,3", 2, 1},          // login refused
      {"3,5", 3, 1},          // host key
      {"4,3", 4, 1},          // forward refused
      {"5,3", 5, 1},          // tunnel.json
      {"6,3", 6, 1},          // parameter text
      {"60", 60, 1},
  };
  install_plugin();
  for (const auto& c : cases) {
    // The log grows across runs and clients; without a fresh one, the count of run-end lines would
    // include those of earlier rows.
    fs::remove(log);
    set_control(std::string("exits=") + c.exits + "\nblock=0");
    ASSERT_TRUE(server->startProxyClient()) << c.exits;
    ASSERT_TRUE(server->ended_with(c.final_code)) << c.exits;
    server->stopProxyClient();
    EXPECT_EQ(count_prefix(plugin_log(), "run-end"), c.runs) << c.exits;
  }
  // SetUp cleared this setting and the default here is 0, so a 1 must have been stored during this
  // test.
  EXPECT_EQ(store()->get_int("proxy_need_update", 0), 1) << "60 marks the plugin outdated";
}

TEST_F(Tunnel, StopEndsARunningPluginAndARestartPause) {
  install_plugin();
  // The tunnel thread can be held up in two places, inside the plugin's run or inside its pause
  // before a restart. The pause of 60 s is far beyond the 2 s allowed below, so a stop that merely
  // waited for it would fail.
  struct {
    const char* name;
    const char* control;
    const char* wait_for;
  } cases[] = {
      {"running", "block=1", "run 1"},
      {"plugin's pause", "exits=-1\nblock=0\nsleep_ms=60000", "sleep"},
  };
  for (const auto& c : cases) {
    fs::remove(log);
    set_control(c.control);
    ASSERT_TRUE(server->startProxyClient()) << c.name;
    // Waits for the log line that proves the plugin has reached the intended state; an earlier
    // stop would test something else.
    ASSERT_TRUE(eventually([&] { return count_prefix(plugin_log(), c.wait_for) > 0; })) << c.name;
    const auto started = clock_type::now();
    stop_tunnel();
    EXPECT_LT(clock_type::now() - started, std::chrono::seconds(2)) << c.name;
    EXPECT_FALSE(server->proxy_running());
    // In the first row the one run-end comes from the stop itself, in the second from the run
    // before the pause. A second one would mean that the tunnel restarted after being told to
    // stop.
    EXPECT_EQ(count_prefix(plugin_log(), "run-end"), 1) << c.name << ": no second run";
  }
}

TEST_F(Tunnel, FailingReinitialisationsArePacedAndStillStop) {
  install_plugin();
  set_control("exits=-1\nblock=0");
  ASSERT_TRUE(server->startProxyClient());
  ASSERT_TRUE(eventually([&] { return count_prefix(plugin_log(), "run-end") > 0; }));
  // Changes the plugin's behaviour while the tunnel is already restarting, so that the first start
  // succeeds and only later attempts to make a client fail.
  set_control("init=null");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Taken after half a second, so that successful inits from before the switch are not counted. If
  // the first failure comes right at the switch, retries follow about 1 s and 3 s later, and the
  // window from 0.5 s to 3.5 s sees two of them; the limits of 1 and 3 leave room for timing.
  const int before = count_prefix(plugin_log(), "init ");
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  // Paced at 1 s, 2 s, 4 s: a few attempts in 3 s, not thousands.
  const int inits = count_prefix(plugin_log(), "init ") - before;
  EXPECT_GE(inits, 1);
  EXPECT_LE(inits, 3);
  // By now the waits have grown to several seconds, so a stop within 2 s shows that the wait is
  // interrupted and not sat out.
  const auto started = clock_type::now();
  stop_tunnel();
  EXPECT_LT(clock_type::now() - started, std::chrono::seconds(2));
}

TEST_F(Tunnel, CallbacksStoreTheAccountAndMarkAnOutdatedPlugin) {
  install_plugin();
  // The plugin reports a different account from the "alice" stored below, so finding "bob@example"
  // afterwards proves that the callback's values replaced the old ones.
  set_control("connect=success\nusername=bob@example\npassword=s3cret\nblock=1");
  store()->set_json("username", Json::Value("alice"));
  ASSERT_TRUE(server->startProxyClient());
  // The store and its file are read as soon as the hook has been seen. The account therefore has
  // to be stored and saved before the hook is called, and moving the hook earlier would make this
  // test fail at random.
  ASSERT_TRUE(eventually([&] { return server->successes == 1; }));
  EXPECT_EQ(store()->get_string("username", ""), "bob@example");
  EXPECT_EQ(store()->get_string("password", ""), "s3cret");
  const std::string saved = tunneltest::read_file(store()->get_save_path());
  EXPECT_NE(saved.find("bob@example"), std::string::npos) << "saved at once";
  EXPECT_EQ(saved.find("s3cret"), std::string::npos) << "never in the clear";
  server->stopProxyClient();

  // The run ends with 4, which does not mark a plugin outdated, so the mark checked below can come
  // only from the 60 passed to the failure callback.
  set_control("connect=fail:60\nblock=0\nexits=4");
  ASSERT_TRUE(server->startProxyClient());
  ASSERT_TRUE(eventually([&] { return server->failed_code == 60; }));
  EXPECT_EQ(store()->get_int("proxy_need_update", 0), 1);
}

TEST_F(Tunnel, AStartWhileATunnelRunsStopsTheOldOneFirst) {
  install_plugin();
  set_control("block=1");
  ASSERT_TRUE(server->startProxyClient());
  // The first run has to be blocked inside the plugin before the second start; otherwise there
  // might be no running tunnel to stop.
  ASSERT_TRUE(eventually([&] { return count_prefix(plugin_log(), "run 1") == 1; }));
  ASSERT_TRUE(server->startProxyClient());
  ASSERT_TRUE(eventually([&] { return count_prefix(plugin_log(), "run 2") == 1; }));
  const auto lines = plugin_log();
  // The first run ended (stopped) before the second client was made.
  const auto end1 = std::find(lines.begin(), lines.end(), "run-end 1");
  // Skips the first line, which is the first client's init, to find the second client's.
  const auto init2 = std::find_if(lines.begin() + 1, lines.end(),
                                  [](const std::string& l) { return l.rfind("init ", 0) == 0; });
  ASSERT_NE(end1, lines.end());
  EXPECT_LT(end1 - lines.begin(), init2 - lines.begin());
}

// --- Provisioning ---

TEST_F(Tunnel, MissingPluginIsDownloadedCheckedAndStarted) {
  set_control("block=1");
  ASSERT_TRUE(server->startProxyClient()) << ::testing::PrintToString(server->notices());
  EXPECT_TRUE(fs::exists(plugin_file()));
  EXPECT_EQ(tunneltest::read_file(plugin_file()), state().plugin);
  EXPECT_TRUE(eventually([&] { return count_prefix(plugin_log(), "run 1") == 1; }));
  const std::vector<notice> expected = {
      {1, 0, "下载外网访问API"}, {3, 0, ""}, {4, 0, "开始解压缩..."},
      {5, 0, "解压缩结束"},      {6, 0, "正启动外网服务..."},
  };
  // The tunnel thread may already have added its own notices, so only the first five are compared.
  // Taking the smaller size keeps a short list short: it then fails the comparison instead of
  // being padded with empty notices.
  auto seen = server->notices();
  seen.resize(std::min(seen.size(), expected.size()));
  EXPECT_EQ(seen, expected);
  // Nothing but the plugin is left of the download.
  std::vector<std::string> names;
  for (auto it = fs::directory_iterator(state().data); it != fs::directory_iterator(); ++it)
    names.push_back(it->path().filename().string());
  // A directory is listed in no particular order. The expected names are written in sorted order,
  // where capital letters come before small ones.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"FendrelShare.dat", "plugin-key.pub",
                                              PROXY_CLIENT_PLUGIN_NAME}));

  // Present now: the next start asks the service nothing.
  server->stopProxyClient();
  // The double counts over the whole process, so only the difference from this value says anything
  // about the next start.
  const int downloads = state().service->hits("/dl/plugins/linux");
  ASSERT_TRUE(server->startProxyClient());
  EXPECT_EQ(state().service->hits("/dl/plugins/linux"), downloads);
}

TEST_F(Tunnel, APluginDownloadSlowerThanTheUsualBoundStillArrives) {
  // A second of the download bounds lasts 50 ms here: the usual bound is then
  // 1.5 s, the plugin's five minutes 15 s; the download takes about 3 s.
  server->helper()->set_second(std::chrono::milliseconds(50));
  // Only the download is replaced; the signature from SetUp stays. That works because compressing
  // the same plugin gives the same bytes again, and those are what was signed.
  state().service->serve("/dl/plugins/linux", tunneltest::bzip2(state().plugin),
                         tunneltest::behaviour::slow);
  set_control("block=1");
  const auto started = clock_type::now();
  ASSERT_TRUE(server->startProxyClient()) << ::testing::PrintToString(server->notices());
  // Guards the test itself: a download that finished within the usual bound would pass without
  // showing that the plugin gets a longer one.
  EXPECT_GT(clock_type::now() - started, std::chrono::milliseconds(1500)) << "not slow after all";
  EXPECT_TRUE(server->has(notice(3, 0, "")));
  EXPECT_EQ(tunneltest::read_file(plugin_file()), state().plugin);
  EXPECT_TRUE(eventually([&] { return count_prefix(plugin_log(), "run 1") == 1; }));
}

TEST_F(Tunnel, APluginThatFailsItsCheckIsNeverLoaded) {
  const tunneltest::key_pair stranger = tunneltest::make_key_pair();
  auto& service = *state().service;
  // Each row spoils one thing in a setup that would otherwise succeed. The changes are kept as
  // functions and run one at a time in the loop, because they all act on the same double and key
  // file.
  struct {
    const char* name;
    std::function<void()> arrange;
    notice last;
  } cases[] = {
      {"wrong signature", [&] { service.publish_plugin(state().plugin, stranger); },
       {5, 1, "解压缩失败"}},
      {"no signature", [&] { service.serve("/dl/plugins/linux.sig", "", behaviour::not_found); },
       {5, 1, "解压缩失败"}},
      {"signature of other bytes",
       [&] { service.serve("/dl/plugins/linux.sig", tunneltest::sign("other", state().key)); },
       {5, 1, "解压缩失败"}},
      {"not bzip2", [&] { service.serve("/dl/plugins/linux", state().plugin); }, {5, 1, "解压缩失败"}},
      {"key file not hex",
       [&] { tunneltest::write_file(data_file("plugin-key.pub"), std::string(64, 'z')); },
       {5, 1, "解压缩失败"}},
      {"key file too short",
       [&] { tunneltest::write_file(data_file("plugin-key.pub"), state().key.public_hex().substr(2)); },
       {5, 1, "解压缩失败"}},
  };
  for (const auto& c : cases) {
    c.arrange();
    EXPECT_FALSE(server->startProxyClient()) << c.name;
    EXPECT_FALSE(fs::exists(plugin_file())) << c.name;
    // The plugin writes this log itself, so an empty log shows that none of its code ran, which
    // the missing file alone would not.
    EXPECT_TRUE(plugin_log().empty()) << c.name << ": the plugin was loaded";
    ASSERT_FALSE(server->notices().empty());
    EXPECT_EQ(server->notices().back(), c.last) << c.name;
    // Looks for the plugin's name anywhere in a file name, so a leftover download or staged copy
    // with an added ending is caught too.
    for (auto it = fs::directory_iterator(state().data); it != fs::directory_iterator(); ++it)
      EXPECT_EQ(it->path().filename().string().find(PROXY_CLIENT_PLUGIN_NAME), std::string::npos)
          << c.name << ": left " << it->path();
    // A fresh folder, the plugin published again and the key trusted.
    TearDown();
    // Builds a new server as well, so the next row starts with an empty list of notices. The
    // framework's own TearDown at the end of the test then matches the last of these calls.
    SetUp();
  }
}

// A data-folder plugin that cannot be loaded would fail every start: it goes,
// and the next start fetches a fresh one. One installed beside the program stays.
TEST_F(Tunnel, DataFolderPluginThatCannotBeLoadedIsDeletedAndFetchedAgain) {
  tunneltest::write_file(plugin_file(), "this is no shared object");
  // With a file in place the first start must not ask for a download, even though loading it
  // fails. The count may rise by one only at the second start, after the file was deleted.
  const int before = state().service->hits("/dl/plugins/linux");
  EXPECT_FALSE(server->startProxyClient());
  EXPECT_EQ(server->notices().back(), notice(6, 1, "启动失败"));
  EXPECT_FALSE(fs::exists(plugin_file()));
  EXPECT_EQ(state().service->hits("/dl/plugins/linux"), before);

  set_control("block=1");
  ASSERT_TRUE(server->startProxyClient()) << ::testing::PrintToString(server->notices());
  EXPECT_EQ(state().service->hits("/dl/plugins/linux"), before + 1);
  EXPECT_EQ(tunneltest::read_file(plugin_file()), state().plugin);
  EXPECT_TRUE(eventually([&] { return count_prefix(plugin_log(), "run 1") == 1; }));

  // A plugin that loads but whose client cannot be made is not the file's fault.
  server->stopProxyClient();
  set_control("init=null");
  EXPECT_FALSE(server->startProxyClient());
  EXPECT_TRUE(fs::exists(plugin_file()));
}

// What install_signed accepts: only a download signed for its purpose with
// the trusted key, checked before any byte is decompressed, within its bounds.
TEST_F(Tunnel, SignedDownloadIsCheckedBeforeDecompressionAndBounded) {
  using http::server2::server;
  // The literal is split because E is a hex digit: written in one piece, the escape would take it
  // in as part of the number. The long run of one letter makes the compressed form much smaller
  // than the plugin.
  const std::string plugin = "\x7f" "ELF plugin bytes " + std::string(5000, 'p');
  const std::string compressed = tunneltest::bzip2(plugin);
  // 3 MiB once decompressed, yet far below 64 KiB as a download. It passes the first bound of the
  // small kind and can be refused only by the second.
  const std::string zeros = tunneltest::bzip2(std::string(3 << 20, '\0'));  // about 100 bytes
  const auto& key = state().key;
  // Same purpose as the real plugin kind, so correct signatures stay valid, but with bounds of 64
  // KiB for the download and 1 MiB for the result. The oversized row adds 70 KiB and so exceeds
  // the first whatever the plugin compresses to.
  const server::signed_kind small{"plugin", 64 << 10, 1 << 20};
  // Size and purpose rows carry signatures made with the trusted key, so each is refused for its
  // own reason and not for a bad key. The page script signature appears twice, refused as a plugin
  // and accepted as a page script, which shows that the purpose is part of what is signed.
  struct {
    const char* name;
    std::string download;
    std::string signature;
    server::signed_kind kind;
    const char* why;  // in the reason of a refusal; nullptr: accepted
  } cases[] = {
      {"signed for the plugin", compressed, tunneltest::sign_download(compressed, "plugin", key),
       server::plugin_kind(), nullptr},
      {"signed as the page script", compressed,
       tunneltest::sign_download(compressed, "page-script", key), server::plugin_kind(),
       "wrong signature"},
      {"the page script's signature, as a page script", compressed,
       tunneltest::sign_download(compressed, "page-script", key), server::page_script_kind(), nullptr},
      {"bare decompressed bytes signed", compressed, tunneltest::sign(plugin, key),
       server::plugin_kind(), "wrong signature"},
      // Not even bzip2: the signature is what refuses it, so it came first.
      {"garbage with a stranger's signature", "not bzip2 at all",
       tunneltest::sign_download("not bzip2 at all", "plugin", tunneltest::make_key_pair()),
       server::plugin_kind(), "wrong signature"},
      {"signature one byte long", compressed,
       tunneltest::sign_download(compressed, "plugin", key) + "x", server::plugin_kind(),
       "no signature of 64 bytes"},
      {"download past its bound", compressed + std::string(70 << 10, 'x'),
       tunneltest::sign_download(compressed + std::string(70 << 10, 'x'), "plugin", key), small,
       "larger than"},
      {"decompresses past its bound", zeros, tunneltest::sign_download(zeros, "plugin", key), small,
       "not decompressed"},
  };
  const std::string download = (folder / "download.bz2").string();
  const std::string signature = (folder / "download.sig").string();
  const std::string target = (folder / "installed").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what an accepted row installed, which would otherwise look like an installation by a
    // refused one.
    fs::remove(target);
    tunneltest::write_file(download, c.download);
    tunneltest::write_file(signature, c.signature);
    std::string why;
    const bool installed = server::install_signed(download, signature, target, c.kind, why);
    EXPECT_EQ(installed, c.why == nullptr) << why;
    if (c.why) {
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
    // Relies on read_file giving an empty string for a file that does not exist, which is the
    // state expected after a refusal.
    EXPECT_EQ(tunneltest::read_file(target), c.why ? "" : plugin);
    EXPECT_FALSE(fs::exists(signature));
    // Nothing staged is left beside the target.
    std::vector<std::string> names;
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it)
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    // The signature is gone after either outcome, while the download stays. The names are already
    // in sorted order, and appending "installed" keeps them so.
    std::vector<std::string> expected = {"control", "download.bz2"};
    if (!c.why)
      expected.push_back("installed");
    EXPECT_EQ(names, expected);
  }
}

// Every download has a size bound and a deadline of its own: a service that
// sends too much, or nothing, ends it without anyone waiting for it.
TEST_F(Tunnel, DownloadsStopAtTheirSizeBoundAndDeadline) {
  auto& service = *state().service;
  const std::string big(256 << 10, 'b');
  service.serve("/big", big);
  service.serve("/big-unannounced", big, behaviour::no_content_length);
  service.serve("/stalled", big, behaviour::stall);
  const auto network = server->helper();
  ASSERT_TRUE(network);
  // The first two rows offer 256 KiB against a bound of 64 KiB. Without an announced length the
  // excess can be noticed only while reading. The last row sends nothing more and has to be ended
  // by its deadline of one second.
  struct {
    const char* path;
    std::uint64_t max_bytes;
    int seconds;
  } cases[] = {
      {"/big", 64 << 10, 0},
      {"/big-unannounced", 64 << 10, 0},
      {"/stalled", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string file = (folder / "download").string();
    // -1 stands for a download still in progress, both here and in the codes passed to the
    // callback, so the first other code is the result.
    std::atomic<int> final_code{-1};
    http2::download_limits limits;
    limits.max_bytes = c.max_bytes;
    limits.seconds = c.seconds;
    const auto result = network->async_download_file(
        service.base_url() + c.path, file,
        [&](std::uint64_t, std::uint64_t, int code) {
          if (code != -1)
            final_code = code;
          return true;
        },
        limits);
    // Nobody waits: the download ends by itself.
    EXPECT_TRUE(eventually([&] { return final_code != -1; }, std::chrono::seconds(10)));
    EXPECT_NE(final_code, 0);
    if (c.max_bytes) {
      // Allows one more read of 64 KiB to have arrived before the bound is noticed. The total of
      // 128 KiB is still only half of what is offered, so it proves an early end. The file itself
      // gets no such allowance.
      EXPECT_LE(result->readed_length(), c.max_bytes + 64 * 1024);
      EXPECT_LE(fs::exists(file) ? fs::file_size(file) : 0, c.max_bytes);
    }
    fs::remove(file);
  }
}

TEST_F(Tunnel, FailedDownloadReportsItsCode) {
  state().service->serve("/dl/plugins/linux", "", behaviour::not_found);
  EXPECT_FALSE(server->startProxyClient());
  const auto seen = server->notices();
  ASSERT_FALSE(seen.empty());
  // Action 3 reports the end of the download, with code 0 on success. The test asks only for a
  // code other than 0 and leaves its exact value open.
  EXPECT_EQ(std::get<0>(seen.back()), 3);
  EXPECT_NE(std::get<1>(seen.back()), 0);
  EXPECT_FALSE(server->proxy_running());
}

// More than the plugin's compressed bound, announced or not: the download
// itself is abandoned (not left to the signature check) and nothing installed.
TEST_F(Tunnel, APluginDownloadPastItsBoundIsAbandoned) {
  const std::string oversized(http::server2::server::kPluginCompressedBytes + (1 << 20), 'z');
  for (auto how : {behaviour::normal, behaviour::no_content_length}) {
    state().service->serve("/dl/plugins/linux", oversized, how);
    EXPECT_FALSE(server->startProxyClient());
    const auto seen = server->notices();
    // Takes the download's own report rather than the last notice. Had all the bytes been
    // accepted, this would carry code 0 and a failure would follow only in a later step.
    const auto end = std::find_if(seen.begin(), seen.end(),
                                  [](const notice& n) { return std::get<0>(n) == 3; });
    ASSERT_NE(end, seen.end());
    EXPECT_NE(std::get<1>(*end), 0) << "the whole download was taken";
    EXPECT_FALSE(fs::exists(plugin_file()));
    EXPECT_FALSE(server->proxy_running());
    server->clear_notices();
  }
}

TEST_F(Tunnel, OutdatedPluginIsReplacedAndAnUndeletableOneFailsTheStart) {
  // A plugin of other bytes, marked outdated: the start fetches the new one.
  tunneltest::write_file(plugin_file(), "old plugin");
  // The same mark that an exit with code 60 leaves behind. The old file is no shared object, so a
  // successful start also shows that it was replaced before anything was loaded.
  store()->set_json("proxy_need_update", Json::Value(1));
  set_control("block=1");
  ASSERT_TRUE(server->startProxyClient());
  EXPECT_EQ(tunneltest::read_file(plugin_file()), state().plugin);
  // The default of -1 differs from the expected value, so a 0 here was really stored and is not
  // just a missing setting.
  EXPECT_EQ(store()->get_int("proxy_need_update", -1), 0);
  server->stopProxyClient();

  // Something that cannot be removed where the plugin goes.
  fs::remove(plugin_file());
  // A directory with something in it cannot be removed like a file, which stands for a plugin that
  // will not go away. The mark has to be set again because the successful start reset it.
  fs::create_directories(fs::path(plugin_file()) / "in-use");
  store()->set_json("proxy_need_update", Json::Value(1));
  EXPECT_FALSE(server->startProxyClient());
  EXPECT_EQ(server->notices().back(), notice(6, 1, "启动失败"));
  EXPECT_FALSE(server->proxy_running());
}

TEST_F(Tunnel, StopCancelsAPluginDownloadAndLeavesNothing) {
  state().service->serve("/dl/plugins/linux", tunneltest::bzip2(state().plugin), behaviour::stall);
  std::atomic<bool> started{false};
  const int before = state().service->hits("/dl/plugins/linux");
  // The start does not return while the download is stalled, so it needs a thread of its own for
  // the stop to come from outside.
  std::thread starter([&] { started = server->startProxyClient(); });
  // The request has to have reached the service before the stop, so that it is a download in
  // progress that gets cancelled.
  EXPECT_TRUE(eventually([&] { return state().service->hits("/dl/plugins/linux") > before; }));
  const auto begun = clock_type::now();
  // TearDown stops the server once more, so a second stop of the same server has to be harmless.
  server->stop();
  starter.join();
  EXPECT_LT(clock_type::now() - begun, std::chrono::seconds(2));
  EXPECT_FALSE(started);
  EXPECT_FALSE(fs::exists(plugin_file()));
  EXPECT_FALSE(fs::exists(plugin_file() + ".bz2"));
}

// --- Update check and page script ---

TEST_F(Tunnel, UpdateQueryIsMadeAtMostOncePerDay) {
  const long now = static_cast<long>(std::time(nullptr));
  // The limit is 86400 seconds. An age of 3600 is too young and an age of 86401 is just old
  // enough. A time in the future gives a negative age and counts as recently asked.
  struct {
    const char* name;
    Json::Value last;
    bool asks;
  } cases[] = {
      {"never asked", Json::Value(), true},
      {"an hour ago", Json::Value(Json::Int64(now - 3600)), false},
      {"in the future", Json::Value(Json::Int64(now + 3600)), false},
      {"a day ago", Json::Value(Json::Int64(now - 86400 - 1)), true},
  };
  state().service->answer_update(R"({"needUpdate":false})");
  for (const auto& c : cases) {
    // Set for each row because a usable answer records the current time, which would keep the
    // following rows from asking.
    store()->set_json("queryUpdateTime", c.last);
    const int before = state().service->hits("/config/fendrelweb");
    std::atomic<int> answers{0};
    server->request_need_update([&](const Json::Value&) { ++answers; });
    if (c.asks) {
      EXPECT_TRUE(eventually([&] { return answers == 1; })) << c.name;
      EXPECT_EQ(state().service->targets().back(), "/config/fendrelweb?a=1&v=10003&n=linux");
    } else {
      // Nothing signals a request that is not made, so the test waits a fixed time before it
      // checks that neither the service nor the callback was reached.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(answers, 0) << c.name;
      EXPECT_EQ(state().service->hits("/config/fendrelweb"), before) << c.name;
    }
  }
}

TEST_F(Tunnel, UpdateAnswerIsMergedWithoutTouchingLocalChoices) {
  // Each local value differs from the one in the answer below, so a setting that was overwritten
  // shows up.
  store()->set_json("root_doc", Json::Value("/home/me/share"));
  store()->set_json("port", Json::Value("7788"));
  store()->set_json("password", Json::Value("mine"));
  store()->set_json("share_password", Json::Value("ours"));
  state().service->answer_update(
      R"({"needUpdate":true,"updateUrl":"http://u/","currentVersion":10004,)"
      R"("root_doc":"/","port":"80","password":"theirs","start_proxy":"true","newsUrl":"n",)"
      R"("share_password":"theirs","tunvio_url":"http://elsewhere.test","allow_upload":true})");
  // Kept for comparison, since the address differs from run to run.
  const std::string service = store()->get_string("tunvio_url", "");
  // Asks for the update answer and waits until it was handed on.
  Json::Value received;
  std::atomic<bool> done{false};
  // The callback fills the answer before it sets the atomic flag, and the test reads the answer
  // only after seeing the flag, so the two threads never touch it at once. The flag is cleared
  // first, as the check is used three times.
  const auto check = [&] {
    done = false;
    server->request_need_update([&](const Json::Value& answer) {
      received = answer;
      done = true;
    });
    return eventually([&] { return done.load(); });
  };
  ASSERT_TRUE(check());
  EXPECT_EQ(received["updateUrl"].asString(), "http://u/");
  EXPECT_EQ(store()->get_string("root_doc", ""), "/home/me/share");
  EXPECT_EQ(store()->get_string("port", ""), "7788");
  EXPECT_EQ(store()->get_string("password", ""), "mine");
  EXPECT_EQ(store()->get_string("share_password", ""), "ours");
  // Only the members the answer is about are taken: not where the program
  // fetches from, not any other setting, known or not.
  EXPECT_TRUE(store()->get_json("start_proxy").isNull());
  EXPECT_EQ(store()->get_string("tunvio_url", ""), service);
  EXPECT_TRUE(store()->get_json("allow_upload").isNull());
  EXPECT_TRUE(store()->get_json("newsUrl").isNull());
  EXPECT_EQ(store()->get_int("currentVersion", 0), 10004);
  EXPECT_EQ(store()->get_string("updateUrl", ""), "http://u/");
  EXPECT_TRUE(store()->get_json("needUpdate").asBool());
  EXPECT_TRUE(store()->get_json("queryUpdateTime").isIntegral());
  // Looks at the file as well as the store: what was taken must have been saved, and the foreign
  // address must not have got in.
  const std::string saved = tunneltest::read_file(store()->get_save_path());
  EXPECT_NE(saved.find("http://u/"), std::string::npos);
  EXPECT_EQ(saved.find("elsewhere"), std::string::npos);

  // An answer that is no object changes nothing and hands on a null.
  store()->set_json("queryUpdateTime", Json::Value());
  state().service->answer_update("[1,2]");
  ASSERT_TRUE(check());
  EXPECT_TRUE(received.isNull());
  // A useless answer does not count as having asked. The check below depends on this, as it asks
  // again without resetting the time.
  EXPECT_TRUE(store()->get_json("queryUpdateTime").isNull());

  // Nor does an answer past its 64 KiB.
  state().service->answer_update(R"({"needUpdate":false,"currentVersion":10009,"pad":")" +
                                 std::string(64 << 10, ' ') + "\"}");
  ASSERT_TRUE(check());
  // The padded answer is a well-formed object that would otherwise be accepted, so its size alone
  // is the reason for the null. The version from the first answer stays.
  EXPECT_TRUE(received.isNull());
  EXPECT_EQ(store()->get_int("currentVersion", 0), 10004);
}

TEST_F(Tunnel, ForcedUpdateStopsTunnelAndServer) {
  install_plugin();
  set_control("block=1");
  ASSERT_NE(run_server(), 0);
  ASSERT_TRUE(server->startProxyClient());
  state().service->answer_update(
      R"({"needUpdate":true,"forcedUpdate":true,"currentVersion":10004,"updateUrl":"http://u/"})");
  // An empty callback: a forced update has to take effect even when nobody wants to hear the
  // answer.
  server->request_need_update(boost::function<void(const Json::Value&)>());
  ASSERT_TRUE(eventually([&] { return count_prefix(plugin_log(), "run-end") == 1; }));
  loop.join();  // the network loop returned by itself
  EXPECT_TRUE(server->update_forced());
  // The store is shared by all tests and SetUp does not reset this setting, so it has to be
  // cleared here.
  store()->set_json("forcedUpdate", Json::Value());
}

TEST_F(Tunnel, PageScriptIsServedOnlyWithAValidSignature) {
  const unsigned short port = run_server();
  ASSERT_NE(port, 0);
  // What is served before any download. Refused rows must still deliver exactly this text.
  const std::string placeholder = fendrel_test::get(port, "/_external_/scripts/customer.js").body;
  const std::string script = "window.fendrel = 'signed';\n";
  const tunneltest::key_pair stranger = tunneltest::make_key_pair();
  // The signed row has to stay last: once the script is replaced, the placeholder that the other
  // rows compare with is no longer served.
  struct {
    const char* name;
    std::function<void()> arrange;
    bool replaced;
  } cases[] = {
      {"wrong signature", [&] { state().service->publish_script(script, stranger); }, false},
      {"not bzip2", [&] {
         state().service->publish_script(script, state().key);
         state().service->serve("/dl/rc/fendrelJs", script);
       }, false},
      {"no signature", [&] {
         state().service->publish_script(script, state().key);
         state().service->serve("/dl/rc/fendrelJs.sig", "", behaviour::not_found);
       }, false},
      {"signed", [&] { state().service->publish_script(script, state().key); }, true},
  };
  for (const auto& c : cases) {
    c.arrange();
    const int asked = state().service->hits("/dl/rc/fendrelJs.sig");
    server->add_extern_file_to_cache("fendrelJs", "/scripts/customer.js");
    // The download runs in the background. Waiting for the request for the signature makes sure
    // that this row's attempt is under way before its outcome is judged.
    ASSERT_TRUE(eventually([&] { return state().service->hits("/dl/rc/fendrelJs.sig") > asked; }));
    const std::string expected = c.replaced ? script : placeholder;
    EXPECT_TRUE(eventually([&] {
      return fendrel_test::get(port, "/_external_/scripts/customer.js").body == expected;
    })) << c.name;
    if (!c.replaced) {
      // In a refused row the placeholder was there all along, so the poll above passes at once.
      // The pause gives a wrongly accepted script time to appear before the second look.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(fendrel_test::get(port, "/_external_/scripts/customer.js").body, placeholder) << c.name;
    }
    EXPECT_FALSE(fs::exists(data_file("fendrelJs.tmp"))) << c.name;
  }
  // The listing page loads the script from where it is now served.
  EXPECT_NE(fendrel_test::get(port, "/").body.find("/_external_/scripts/customer.js"),
            std::string::npos);
}

} // namespace

// Tunnel plugin for tests: each test picks its behaviour through the control
// file named by FENDREL_TEST_PLUGIN_CONTROL, read again at every init.
#include "proxy/proxy_client_plugin.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// One client's settings, filled by read_control and not altered once init has moved them into the
// client. A key missing from the control file keeps the default given here, so with no file at all
// a run fires no callback, blocks until stop and reports error code "0".
struct control {
  bool init_ok = true;
  std::vector<std::string> exits{"0"};
  std::string msg = "test plugin exit";
  std::string connect = "none";
  bool block = true;
  long run_ms = 0;
  long sleep_ms = 0;
  std::string url = "http://tunnel.test/share/";
  std::string regtype = "1";
  std::string level = "2";
  std::string username;
  std::string password;
  std::string last_info = "test failure";
  std::string log;
};

// The whole text must be a positive decimal number, anything else becomes 0: "250" gives 250,
// while "250ms", "-5" and "" give 0. For run_ms that 0 means waiting without bound, for sleep_ms
// it means no sleep.
long to_number(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end && *end == '\0' && value > 0 ? value : 0;
}

// Items are kept verbatim, empty ones included.
std::vector<std::string> split_items(const std::string& text) {
  // The result always holds at least one item, since "" yields one empty string and "0,,5" yields
  // "0", "" and "5". reverse_proxy_client_run relies on this when it computes exits.size() - 1.
  std::vector<std::string> items;
  std::string::size_type start = 0;
  for (;;) {
    const auto comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos)
      return items;
    start = comma + 1;
  }
}

control read_control(const char* user, const char* password) {
  control c;
  // The arguments go in first, so username and password lines in the control file override what
  // the host passed.
  c.username = user ? user : "";
  c.password = password ? password : "";
  const char* path = std::getenv("FENDREL_TEST_PLUGIN_CONTROL");
  if (!path)
    return c;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' splits the line, so a value may contain more of them, as a URL with a
    // query does. Nothing is trimmed, lines without '=' and unknown keys are skipped, and the last
    // of several equal keys wins.
    const auto equals = line.find('=');
    if (equals == std::string::npos)
      continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    if (key == "init")
      c.init_ok = value != "null";
    else if (key == "exits")
      c.exits = split_items(value);
    else if (key == "msg")
      c.msg = value;
    else if (key == "connect")
      c.connect = value;
    else if (key == "block")
      c.block = value != "0";
    else if (key == "run_ms")
      c.run_ms = to_number(value);
    else if (key == "sleep_ms")
      c.sleep_ms = to_number(value);
    else if (key == "url")
      c.url = value;
    else if (key == "regtype")
      c.regtype = value;
    else if (key == "level")
      c.level = value;
    else if (key == "username")
      c.username = value;
    else if (key == "password")
      c.password = value;
    else if (key == "last_info")
      c.last_info = value;
    else if (key == "log")
      c.log = value;
  }
  return c;
}

// One line per call; lines from several threads never interleave.
std::mutex log_mutex;

void write_log(const std::string& path, const std::string& line) {
  if (path.empty())
    return;
  // The file is opened in append mode and closed again under the lock for each line, so a reader
  // sees every call as soon as it has been logged.
  std::lock_guard<std::mutex> lock(log_mutex);
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fputs((line + "\n").c_str(), f);
    std::fflush(f);
    std::fclose(f);
  }
}

// Numbers the runs of clients without a log; it is shared by all of them and restarts only when
// the library is loaded afresh.
std::atomic<int> run_counter{0};

// Counts the "run N" lines already in the log. The blank in the prefix matters: "run-end 1"
// differs at the fourth character and is not counted. A file that cannot be opened gives 0. It
// takes log_mutex itself, so the caller must not hold it.
int count_runs(const std::string& path) {
  std::lock_guard<std::mutex> lock(log_mutex);
  std::ifstream in(path);
  int runs = 0;
  for (std::string line; std::getline(in, line);)
    runs += line.compare(0, 4, "run ") == 0;
  return runs;
}

struct client {
  control settings;
  proxy_success_callback on_success = nullptr;
  proxy_failed_callback on_failed = nullptr;
  // Set by stop and never reset, so any later run on the same client skips its callbacks and its
  // wait.
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by `mutex`; the text handed out for "error.code".
  std::string error_code = "0";

  // Waits up to `ms` (0: without bound) or until stop; false when stopped.
  void wait(long ms) {
    std::unique_lock<std::mutex> lock(mutex);
    // Testing the flag as the wait's predicate covers both a stop that came before the wait began
    // and spurious wakeups.
    const auto stop_seen = [this] { return stopped.load(); };
    if (ms > 0)
      wake.wait_for(lock, std::chrono::milliseconds(ms), stop_seen);
    else
      wake.wait(lock, stop_seen);
  }
};

// Clients a host never freed (a restart replaces the handle) go with the
// library, so a leak check sees only the host's own leaks.
struct client_registry {
  std::mutex mutex;
  // Holds every client that init returned and free has not yet taken; whoever removes a client
  // from the set deletes it.
  std::set<client*> clients;
  ~client_registry() {
    for (client* c : clients)
      delete c;
  }
} registry;

client* as_client(proxy_client_handle handle) { return static_cast<client*>(handle); }

} // namespace

extern "C" {

proxy_client_handle reverse_proxy_client_init(void* reserved, const char* username,
                                              const char* password,
                                              proxy_success_callback on_success,
                                              proxy_failed_callback on_failed) {
  control settings = read_control(username, password);
  std::string params;
  if (const auto* data = static_cast<const reserved_data*>(reserved)) {
    // The parameters are copied by their length, so they need no terminating zero; a null pointer
    // or a length of 0 or less leaves params empty.
    if (data->parameters && data->parameters_length > 0)
      params.assign(data->parameters, static_cast<std::size_t>(data->parameters_length));
  }
  // Logged before init_ok is looked at, so a refused init leaves its line too. The line shows the
  // host's own arguments, not the overrides from the control file.
  write_log(settings.log, "init user=" + std::string(username ? username : "") +
                              " password=" + (password ? password : "") + " params=" + params);
  if (!settings.init_ok)
    return nullptr;
  auto* c = new client;
  c->settings = std::move(settings);
  c->on_success = on_success;
  c->on_failed = on_failed;
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.clients.insert(c);
  return c;
}

// Plays one run: picks the exit code, fires at most one callback, then blocks as configured. For a
// valid handle the return value is 0 whatever happened; the outcome is read through "error.code".
int reverse_proxy_client_run(proxy_client_handle handle) {
  client* c = as_client(handle);
  if (!c)
    return -1;
  // Runs are numbered per log file, so each test (which starts a new log)
  // counts from 1 however often the library was loaded before.
  const int number = c->settings.log.empty() ? ++run_counter : count_runs(c->settings.log) + 1;
  const auto& exits = c->settings.exits;
  // Run N uses item N and the last item repeats: with exits "0,5", run 1 gets "0", run 2 gets "5",
  // and run 3 gives min(2, 1) = 1, so "5" again.
  const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(number - 1), exits.size() - 1);
  // Must come after the number was computed, or count_runs would count this run as well.
  write_log(c->settings.log, "run " + std::to_string(number));
  {
    // The code is stored before any callback starts, so a host that asks for it inside the
    // callback gets this run's value. The lock ends with this block because get_config and stop
    // take the same mutex.
    std::lock_guard<std::mutex> lock(c->mutex);
    c->error_code = exits[index];
  }
  if (!c->stopped) {
    // Callbacks come from a thread of the plugin's own, as a real one's do.
    const std::string& connect = c->settings.connect;
    std::thread caller;
    if (connect == "success" && c->on_success) {
      caller = std::thread([c] { c->on_success(); });
    } else if (connect.compare(0, 5, "fail:") == 0 && c->on_failed) {
      // The code follows the five characters of "fail:", so "fail:12" passes 12; text that is no
      // number passes 0.
      const int code = std::atoi(connect.c_str() + 5);
      caller = std::thread([c, code] { c->on_failed(code); });
    }
    // The callback has to return before the run starts to wait. If it called stop, the wait below
    // ends at once.
    if (caller.joinable())
      caller.join();
    if (c->settings.block)
      c->wait(c->settings.run_ms);
  }
  write_log(c->settings.log, "run-end " + std::to_string(number));
  return 0;
}

// The returned text belongs to the client and is valid until the handle is freed.
const char* reverse_proxy_client_last_info(proxy_client_handle handle) {
  client* c = as_client(handle);
  if (!c)
    return nullptr;
  write_log(c->settings.log, "last_info");
  return c->settings.last_info.c_str();
}

void reverse_proxy_client_sleep(proxy_client_handle handle) {
  client* c = as_client(handle);
  if (!c)
    return;
  write_log(c->settings.log, "sleep");
  // The check for a positive time is needed because wait(0) would block until stop instead of
  // returning.
  if (c->settings.sleep_ms > 0 && !c->stopped)
    c->wait(c->settings.sleep_ms);
}

void reverse_proxy_client_free(proxy_client_handle handle) {
  client* c = as_client(handle);
  if (!c)
    return;
  // Logged first, because the log path lives in the client that is about to be deleted.
  write_log(c->settings.log, "free");
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Leaving the registry before the delete keeps its destructor from deleting the same client
    // again at unload.
    registry.clients.erase(c);
  }
  delete c;
}

void reverse_proxy_client_stop(proxy_client_handle handle) {
  client* c = as_client(handle);
  if (!c)
    return;
  write_log(c->settings.log, "stop");
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    // The flag changes under the mutex that wait holds while testing it; otherwise the change
    // could fall between test and sleep, and the wakeup would be lost. Stop does not wait for the
    // run to end.
    c->stopped = true;
  }
  c->wake.notify_all();
}

// Answers from the client's own strings, so the host must not free them. The "error.code" text
// changes with the next run, the others last as long as the client. Names not listed are logged
// too, then answered with null.
const char* reverse_proxy_client_get_config(proxy_client_handle handle, const char* name) {
  client* c = as_client(handle);
  if (!c || !name)
    return nullptr;
  const std::string key = name;
  write_log(c->settings.log, "config " + key);
  const control& s = c->settings;
  if (key == "error.code") {
    std::lock_guard<std::mutex> lock(c->mutex);
    return c->error_code.c_str();
  }
  if (key == "error.msg")
    return s.msg.c_str();
  if (key == "remote.url")
    return s.url.c_str();
  if (key == "remote.userRegType")
    return s.regtype.c_str();
  if (key == "account.level")
    return s.level.c_str();
  if (key == "account.username")
    return s.username.c_str();
  if (key == "account.password")
    return s.password.c_str();
  return nullptr;
}

} // extern "C"

// Headless Chromium driven through the DevTools protocol over
// --remote-debugging-pipe: one page, its network events, script evaluation
// and screenshots. Every wait is bounded.
#pragma once

#include <json/json.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fendrel_test {

// Starts Chromium with one pipe for commands and one for answers, and exchanges JSON messages with
// it, each ended by a NUL. call() numbers a command, writes it and reads until the answer with
// that number comes; events met on the way queue up in events_, which wait_event() searches before
// it reads more and take_events() empties. open_page() has to run before page commands such as
// navigate() and evaluate(), because it stores the session id that call() attaches to them.
// Timeouts, error answers and a closed pipe end in std::runtime_error. Two free helpers look up a
// program on PATH and decode the base64 of a screenshot.
inline std::string find_program(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  // The last entry has no colon after it: for "/usr/bin:/bin" (13 characters) begin goes 0, 9,
  // then 14, which ends the loop.
  for (std::size_t begin = 0; begin <= dirs.size();) {
    std::size_t end = dirs.find(':', begin);
    if (end == std::string::npos)
      end = dirs.size();
    // All names are tried in one directory before the next, so the order of PATH outranks the
    // order of names.
    for (const auto& name : names) {
      const std::string candidate = dirs.substr(begin, end - begin) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    begin = end + 1;
  }
  return std::string();
}

// Collects six bits per character and emits a byte as soon as eight are waiting. For "TW", 19 and
// 22 make 1238 with 12 bits; shifted right by 4 that is 77, 'M', and 4 bits stay for the next
// byte. Padding and line breaks are skipped, and leftover bits at the end are dropped.
inline std::string base64_decode(const std::string& text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;
    // Old bits run off the top, which is well defined for an unsigned value; just the low `count`
    // bits, at most 12 here, still matter.
    bits = (bits << 6) | static_cast<unsigned>(v);
    if ((count += 6) >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

// The command line of a headless Chromium with a fresh profile in `profile_dir`
// that reaches out to nothing but the pages it is sent to. Its visitor prefers
// Chinese, whatever the machine's locale; a later --accept-lang overrides that
// (headless Chromium takes navigator.languages from it, not from --lang).
inline std::vector<std::string> headless_chromium(const std::string& chromium,
                                                  const std::string& profile_dir) {
  return {chromium,
          "--headless",
          "--accept-lang=zh-CN",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--user-data-dir=" + profile_dir};
}

// Owns the browser process and the parent's two pipe ends. Commands run one at a time: call()
// returns with its answer before the next is sent.
class devtools_browser {
public:
  using clock = std::chrono::steady_clock;

  // Starts the browser with a fresh profile in `profile_dir`.
  devtools_browser(const std::string& chromium, const std::string& profile_dir,
                   const std::vector<std::string>& extra = {}) {
    int to_browser[2], from_browser[2];
    // Close-on-exec keeps these descriptors out of the browser, apart from the copies the child
    // makes below.
    if (::pipe2(to_browser, O_CLOEXEC) != 0 || ::pipe2(from_browser, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    std::vector<std::string> argv = headless_chromium(chromium, profile_dir);
    argv.insert(argv.end(), {"--hide-scrollbars", "--force-color-profile=srgb",
                             "--font-render-hinting=none", "--remote-debugging-pipe"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("about:blank");
    pid_ = ::fork();
    // The child leads its own process group, so the destructor can signal it and its helpers
    // together through the negative pid.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      // dup2 clears close-on-exec on the copies; the originals go with exec.
      const int in = ::fcntl(to_browser[0], F_DUPFD_CLOEXEC, 10);
      // Both ends first move to 10 or above. Otherwise the dup2 onto 3 could overwrite the other
      // pipe, or, if the end already was 3, do nothing and leave close-on-exec set.
      const int out = ::fcntl(from_browser[1], F_DUPFD_CLOEXEC, 10);
      ::dup2(in, 3);
      ::dup2(out, 4);
      // The pointers refer to the strings in argv, which must stay unchanged until execv; the list
      // has to end in a null pointer.
      std::vector<char*> args;
      for (auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(to_browser[0]);
    ::close(from_browser[1]);
    // The child's ends are closed in the parent by now, so read() can report the end of the pipe
    // once the browser is gone.
    to_ = to_browser[1];
    from_ = from_browser[0];
  }

  // Asks the browser to quit, gives it up to ten seconds to exit, then kills what is left of its
  // process group.
  ~devtools_browser() {
    if (pid_ > 0) {
      try {
        // Goes to the browser, not the page. It may exit before it answers, which throws; nothing
        // may escape a destructor, so that is swallowed.
        call("Browser.close", Json::objectValue, false, std::chrono::seconds(10));
      } catch (...) {
      }
      const auto deadline = clock::now() + std::chrono::seconds(10);
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child still runs; this looks again every 20 ms.
      while (::waitpid(pid_, &status, WNOHANG) == 0 && clock::now() < deadline)
        ::usleep(20000);
      ::kill(-pid_, SIGKILL); // and the helpers it leaves behind
      ::waitpid(pid_, &status, WNOHANG);
    }
    if (to_ >= 0)
      ::close(to_);
    if (from_ >= 0)
      ::close(from_);
  }
  devtools_browser(const devtools_browser&) = delete;
  devtools_browser& operator=(const devtools_browser&) = delete;

  // Sends a command (to the page unless `to_page` is false) and returns its
  // result; events arriving meanwhile are kept for wait_event/events.
  Json::Value call(const std::string& method, const Json::Value& params = Json::objectValue,
                   bool to_page = true, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    Json::Value message;
    message["id"] = ++last_id_;
    message["method"] = method;
    message["params"] = params;
    // The session id selects the page. Before open_page() it is empty, and the command goes to the
    // browser itself.
    if (to_page && !session_.empty())
      message["sessionId"] = session_;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    std::string text = Json::writeString(writer, message);
    text += '\0';
    // write() may accept just a part of a long command, so the rest is sent in further rounds.
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::write(to_, text.data() + sent, text.size() - sent);
      if (n <= 0)
        throw std::runtime_error("the browser went away");
      sent += static_cast<std::size_t>(n);
    }
    // One deadline covers the whole wait, however many events arrive before the answer.
    const auto deadline = clock::now() + timeout;
    for (;;) {
      Json::Value answer = read_message(deadline);
      // An answer that comes after its call() timed out carries an older id and no method, so it
      // matches neither test and is dropped.
      if (answer.isMember("id") && answer["id"].asInt() == last_id_) {
        if (answer.isMember("error"))
          throw std::runtime_error(method + ": " + answer["error"].toStyledString());
        return answer["result"];
      }
      if (answer.isMember("method"))
        events_.push_back(answer);
    }
  }

  // Takes the oldest queued event with this method and leaves the others in order. An event that
  // came in during an earlier call() is therefore found without waiting.
  Json::Value wait_event(const std::string& method,
                         std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = clock::now() + timeout;
    for (;;) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if ((*it)["method"].asString() == method) {
          Json::Value event = *it;
          events_.erase(it);
          return event;
        }
      }
      events_.push_back(read_message(deadline));
    }
  }

  // The events received so far, handed over.
  std::deque<Json::Value> take_events() { return std::move(events_); }

  // Opens a page and attaches to it; its page and network events follow.
  void open_page() {
    Json::Value target;
    target["url"] = "about:blank";
    const std::string id = call("Target.createTarget", target, false)["targetId"].asString();
    Json::Value attach;
    attach["targetId"] = id;
    // Flat mode carries the page's messages over the same pipe, told apart by the sessionId field.
    attach["flatten"] = true;
    session_ = call("Target.attachToTarget", attach, false)["sessionId"].asString();
    // Without Page.enable no load event would arrive, and navigate() would wait until its timeout.
    call("Page.enable");
    call("Network.enable");
  }

  void emulate(int width, int height, bool mobile) {
    Json::Value metrics;
    metrics["width"] = width;
    metrics["height"] = height;
    metrics["deviceScaleFactor"] = 1;
    metrics["mobile"] = mobile;
    call("Emulation.setDeviceMetricsOverride", metrics);
    Json::Value touch;
    touch["enabled"] = mobile;
    call("Emulation.setTouchEmulationEnabled", touch);
  }

  void set_scripts(bool enabled) {
    Json::Value value;
    // The protocol's switch says "disabled", hence the negation.
    value["value"] = !enabled;
    call("Emulation.setScriptExecutionDisabled", value);
  }

  // Loads `url` and waits for its load event.
  void navigate(const std::string& url) {
    // A load event left from an earlier page would end the wait below at once, so those are
    // removed first.
    for (auto it = events_.begin(); it != events_.end();)
      it = (*it)["method"].asString() == "Page.loadEventFired" ? events_.erase(it) : it + 1;
    Json::Value params;
    params["url"] = url;
    call("Page.navigate", params);
    wait_event("Page.loadEventFired");
  }

  // The value of a script expression (JSON-compatible values only).
  Json::Value evaluate(const std::string& expression) {
    Json::Value params;
    params["expression"] = expression;
    // Asks for the value itself as JSON instead of a handle to an object in the page.
    params["returnByValue"] = true;
    const Json::Value result = call("Runtime.evaluate", params);
    if (result.isMember("exceptionDetails"))
      throw std::runtime_error("script failed: " + result["exceptionDetails"].toStyledString());
    return result["result"]["value"];
  }

  // A PNG of the viewport.
  std::string screenshot() {
    Json::Value params;
    params["format"] = "png";
    return base64_decode(call("Page.captureScreenshot", params)["data"].asString());
  }

private:
  // Returns the next complete message. The deadline counts just while none is buffered, so one
  // that has already arrived is returned even when time is up.
  Json::Value read_message(clock::time_point deadline) {
    for (;;) {
      const auto end = buffer_.find('\0');
      if (end != std::string::npos) {
        Json::Value message;
        Json::CharReaderBuilder reader;
        std::string errors;
        std::unique_ptr<Json::CharReader> parse(reader.newCharReader());
        if (!parse->parse(buffer_.data(), buffer_.data() + end, &message, &errors))
          throw std::runtime_error("unreadable message from the browser: " + errors);
        // Removes the message with its NUL; a read may have brought further messages, which stay
        // for the next call.
        buffer_.erase(0, end + 1);
        return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0)
        throw std::runtime_error("no answer from the browser in time");
      pollfd p = {from_, POLLIN, 0};
      // On a timeout or an interruption the loop goes back to the deadline check, which throws
      // once no whole millisecond is left.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0)
        throw std::runtime_error("the browser went away");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  // -1 means not open; the destructor closes just what was opened.
  int to_ = -1;
  int from_ = -1;
  int last_id_ = 0;
  std::string session_;
  // Bytes read but not yet returned: possibly several messages, the last one incomplete.
  std::string buffer_;
  std::deque<Json::Value> events_;
};

} // namespace fendrel_test

// A video served by fendrel-serve, played in headless Chromium and sought to
// its middle: the browser asks for byte ranges and gets 206 answers.
#include "../common/test_support.h"
#include "devtools_pipe.h"
#include "run_program.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using clock_type = std::chrono::steady_clock;

extern char** environ;

namespace {

using fendrel_test::find_program;
using test_support::read_file;

// A child in a process group of its own; standard error captured, the rest to /dev/null.
class child_process {
public:
  explicit child_process(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0)
      pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    err_ = fds[0];
  }
  ~child_process() {
    stop();
    if (err_ >= 0)
      ::close(err_);
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  bool started() const { return pid_ > 0; }

  // Appends standard error to `text` until `pattern` matches, the stream
  // ends or the deadline passes.
  bool read_until(std::string& text, const std::regex& pattern, clock_type::time_point deadline) {
    while (!std::regex_search(text, pattern)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      if (left.count() <= 0)
        return false;
      pollfd p = {err_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        continue;
      char buffer[4096];
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0)
        return std::regex_search(text, pattern);
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // SIGTERM to the group, SIGKILL after a grace period; reaps the child.
  void stop() {
    if (pid_ <= 0)
      return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (clock_type::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(20000);
    }
    ::kill(-pid_, SIGKILL); // helpers the browser left behind
    pid_ = -1;
  }

private:
  pid_t pid_ = -1;
  int err_ = -1;
};

// Eight seconds of 320x240 VP8 noise at 25 frames a second, a key frame every
// second: about 10 MB, more than the browser fetches before the seek, so the
// seek needs a range of its own.
bool encode_video(const std::string& vpxenc, const fs::path& work, const fs::path& out) {
  constexpr int width = 320, height = 240, frames = 200;
  const fs::path raw = work / "clip.yuv";
  {
    std::ofstream yuv(raw.string(), std::ios::binary);
    std::mt19937 random(7);
    std::string luma(width * height, '\0');
    for (int i = 0; i < frames; ++i) {
      for (auto& c : luma)
        c = static_cast<char>(random());
      yuv << luma << std::string(width * height / 4, static_cast<char>(i * 2))
          << std::string(width * height / 4, static_cast<char>(128));
    }
  }
  std::vector<std::string> argv = {vpxenc, "--codec=vp8", "--i420", "-w", std::to_string(width),
                                   "-h", std::to_string(height), "--fps=25/1", "--kf-max-dist=25",
                                   "--end-usage=q", "--cq-level=4", "--min-q=0", "--max-q=8",
                                   "--good", "--cpu-used=16", "-q", "-o", out.string(), raw.string()};
  const int status = fendrel_test::run_program(argv).status;
  fs::remove(raw);
  return status == 0 && fs::file_size(out) > 4 * 1024 * 1024;
}

// Seeks to the middle as soon as the length is known, then plays; reports
// "seeked-DURATION-AT-NOW" (tenths of seconds) by asking the server for that
// name, which its log shows.
const char kPlayer[] = R"(<!DOCTYPE html><html><body>
<video id="v" src="ORIGIN/clip.webm" muted preload="metadata"></video>
<script>
const v = document.getElementById('v');
const report = what => { new Image().src = 'ORIGIN/report-' + what; };
const tenths = t => Math.round(t * 10);
v.addEventListener('error', () => report('error-' + (v.error ? v.error.code : 0)));
v.addEventListener('loadedmetadata', () => { v.currentTime = v.duration / 2; }, {once: true});
v.addEventListener('seeked', () => {
  const at = v.currentTime;
  v.addEventListener('timeupdate', function played() {
    if (v.currentTime < at + 0.2) return;
    v.removeEventListener('timeupdate', played);
    report('seeked-' + tenths(v.duration) + '-' + tenths(at) + '-' + tenths(v.currentTime));
  });
  v.play().catch(() => report('play-failed'));
}, {once: true});
</script></body></html>
)";

class VideoBrowserTest : public ::testing::Test {
protected:
  void SetUp() override {
    chromium_ = find_program({"chromium", "chromium-browser"});
    vpxenc_ = find_program({"vpxenc"});
    if (chromium_.empty() || vpxenc_.empty())
      GTEST_SKIP() << "chromium or vpxenc (package vpx-tools) is not installed";
    base_ = fs::temp_directory_path() / fs::unique_path("fendrel-video-%%%%-%%%%");
    share_ = base_ / "share";
    fs::create_directories(share_);
  }

  void TearDown() override {
    browser_.reset();
    server_.reset();
    boost::system::error_code ec;
    fs::remove_all(base_, ec);
  }

  fs::path base_, share_;
  std::string chromium_, vpxenc_;
  std::unique_ptr<child_process> server_, browser_;
};

TEST_F(VideoBrowserTest, SeekingToTheMiddleIsAnsweredWithRanges) {
  const fs::path clip = share_ / "clip.webm";
  ASSERT_TRUE(encode_video(vpxenc_, base_, clip));
  const auto size = fs::file_size(clip);

  server_ = std::make_unique<child_process>(std::vector<std::string>{
      FENDREL_SERVE, "--address", "127.0.0.1", "--port", "0", "--threads", "2", share_.string()});
  ASSERT_TRUE(server_->started());
  std::string log;
  ASSERT_TRUE(server_->read_until(log, std::regex(" on 127\\.0\\.0\\.1:([0-9]+)\n"),
                                  clock_type::now() + std::chrono::seconds(30)))
      << log;
  std::smatch port;
  std::regex_search(log, port, std::regex(" on 127\\.0\\.0\\.1:([0-9]+)\n"));
  // The player page lies outside the share: a page of the share runs no script.
  std::string player = kPlayer;
  const std::string origin = "http://127.0.0.1:" + port[1].str();
  for (std::size_t at; (at = player.find("ORIGIN")) != std::string::npos;)
    player.replace(at, 6, origin);
  std::ofstream((base_ / "play.html").string()) << player;

  const fs::path net_log = base_ / "netlog.json";
  std::vector<std::string> browser = fendrel_test::headless_chromium(chromium_, (base_ / "profile").string());
  browser.insert(browser.end(), {"--autoplay-policy=no-user-gesture-required",
                                 "--log-net-log=" + net_log.string(),
                                 "file://" + (base_ / "play.html").string()});
  browser_ = std::make_unique<child_process>(browser);
  ASSERT_TRUE(browser_->started());
  const std::regex reported("report-([a-z-]+)([0-9-]*)");
  const bool got = server_->read_until(log, reported, clock_type::now() + std::chrono::seconds(120));
  browser_->stop();
  ASSERT_TRUE(got) << log;

  // Eight seconds long, sought to four, and played on from there.
  std::smatch report;
  std::regex_search(log, report, reported);
  ASSERT_EQ(report[1].str(), "seeked-") << log;
  EXPECT_EQ(report[2].str().compare(0, 6, "80-40-"), 0) << report[0];

  // The browser's own request log: the first request and the seek's are both
  // answered with parts, the seek's from well inside the file.
  const std::string requests = read_file(net_log);
  const std::string total = "/" + std::to_string(size);
  EXPECT_NE(requests.find("HTTP/1.1 206 Partial Content"), std::string::npos);
  EXPECT_NE(requests.find("Content-Range: bytes 0-" + std::to_string(size - 1) + total),
            std::string::npos);
  bool middle = false;
  const std::regex part("Content-Range: bytes ([0-9]+)-([0-9]+)/([0-9]+)");
  for (std::sregex_iterator it(requests.begin(), requests.end(), part), end; it != end; ++it) {
    const auto first = std::stoull((*it)[1].str());
    if ((*it)[3].str() == std::to_string(size) && first > size / 4 && first < size * 3 / 4)
      middle = true;
  }
  EXPECT_TRUE(middle) << "no part from the middle of the file in the browser's log";
}

} // namespace

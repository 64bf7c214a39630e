// The file cache over time: bounded by its budget, current with the disk, never holding up other requests.
#include "server/server.h"

#include "common/Logger.h"
#include "live_server.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/filesystem.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using fendrel_test::eventually;
using fendrel_test::raw_client;

namespace {

// A different byte pattern per seed, so a body from another file or another
// version of the file shows.
std::string content(std::size_t n, int seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 4096 + static_cast<std::size_t>(seed) * 11) % 26);
  return out;
}

// Lines of /proc/self/maps that map a file whose path contains `part`.
std::vector<std::string> mappings_of(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  std::vector<std::string> found;
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(part) != std::string::npos)
      found.push_back(line);
  }
  return found;
}

// Descriptors of this process open on a file whose path contains `part`.
std::vector<std::string> descriptors_of(const std::string& part) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    char target[4096];
    const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof(target) - 1);
    if (n <= 0)
      continue;
    const std::string path(target, static_cast<std::size_t>(n));
    if (path.find(part) != std::string::npos)
      found.push_back(path);
  }
  return found;
}

// A write that lands while the server reads a file: armed with a file's
// inode, the first look at that file's size through its descriptor (fstat,
// or lseek to the end) is followed at once by `tail` appended to the file.
struct landing_write {
  std::atomic<ino_t> inode{0};
  std::string path;
  std::string tail;
};
landing_write landing;

void land_if_armed(int fd) {
  using real_fstat = int (*)(int, struct stat*);
  static const auto real = reinterpret_cast<real_fstat>(::dlsym(RTLD_NEXT, "fstat"));
  if (landing.inode.load() == 0)
    return;
  struct stat st {};
  if (real(fd, &st) != 0 || st.st_ino != landing.inode.load())
    return;
  ino_t expected = st.st_ino;
  if (!landing.inode.compare_exchange_strong(expected, 0))
    return;
  std::ofstream(landing.path, std::ios::binary | std::ios::app) << landing.tail;
}

// A listing page held in the middle of its build: armed, the look at the
// entry named "held-here" waits until released (at most 20 s).
struct build_gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  bool entered = false;
  void arm() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = true;
    entered = false;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = false;
    changed.notify_all();
  }
  bool has_entered() {
    std::lock_guard<std::mutex> lock(mutex);
    return entered;
  }
};
build_gate gate;

} // namespace

extern "C" int fstatat(int dir, const char* name, struct stat* buf, int flags) noexcept {
  using real_fstatat = int (*)(int, const char*, struct stat*, int);
  static const auto real = reinterpret_cast<real_fstatat>(::dlsym(RTLD_NEXT, "fstatat"));
  if (std::strcmp(name, "held-here") == 0) {
    std::unique_lock<std::mutex> lock(gate.mutex);
    if (gate.armed) {
      gate.entered = true;
      gate.changed.wait_for(lock, std::chrono::seconds(20), [] { return !gate.armed; });
    }
  }
  return real(dir, name, buf, flags);
}

extern "C" int fstat(int fd, struct stat* buf) noexcept {
  using real_fstat = int (*)(int, struct stat*);
  static const auto real = reinterpret_cast<real_fstat>(::dlsym(RTLD_NEXT, "fstat"));
  const int result = real(fd, buf);
  land_if_armed(fd);
  return result;
}

extern "C" off_t lseek(int fd, off_t offset, int whence) noexcept {
  using real_lseek = off_t (*)(int, off_t, int);
  static const auto real = reinterpret_cast<real_lseek>(::dlsym(RTLD_NEXT, "lseek"));
  const off_t result = real(fd, offset, whence);
  if (whence == SEEK_END)
    land_if_armed(fd);
  return result;
}

namespace {

const std::size_t kErrorPageSize = 39;

class CacheLimits : public fendrel_test::LiveServerTest {
protected:
  void start(std::size_t files, std::size_t bytes, int send_buffer = 0,
             std::chrono::milliseconds write_timeout = 30s) {
    start_server(2, send_buffer, write_timeout);
    server->cache_budget(files, bytes);
  }

  void expect_body(const std::string& target, const std::string& expected, const std::string& what) {
    const auto r = fendrel_test::get(port, target);
    EXPECT_TRUE(r.complete) << what;
    EXPECT_NE(r.head.find("Content-Length: " + std::to_string(expected.size())), std::string::npos)
        << what << "\n" << r.head;
    EXPECT_TRUE(r.body == expected) << what << ": " << r.body.size() << " bytes";
  }
};

// More distinct files than the budget: every one is answered right, and the
// process keeps no more descriptors and copies than the budget allows, and
// maps none of the files.
TEST_F(CacheLimits, DistinctFilesBeyondTheBudgetStayWithinIt) {
  const struct {
    const char* name;
    std::size_t files;
    std::size_t bytes;
    std::size_t file_size; // above 16 KiB a file is kept open, below copied
  } cases[] = {
      {"open, count bound", 8, 64 << 20, 20000},
      {"open, byte bound", 1000, 100000, 20000},
      {"copied, count bound", 8, 64 << 20, 3000},
      {"copied, byte bound", 1000, 20000, 3000},
      // Each file alone is over the byte bound: the newest stays all the same.
      {"open, each beyond the bytes", 1000, 10000, 20000},
      {"copied, each beyond the bytes", 1000, 2000, 3000},
  };
  start(8, 0);
  int folder = 0;
  for (const auto& c : cases) {
    server->cache_budget(c.files, c.bytes);
    const std::string dir = "set" + std::to_string(folder++);
    for (int i = 0; i < 40; ++i)
      write_file(dir + "/f" + std::to_string(i) + ".bin", content(c.file_size, i));
    for (int i = 0; i < 40; ++i) {
      const std::string target = "/" + dir + "/f" + std::to_string(i) + ".bin";
      EXPECT_NE(fendrel_test::get(port, target, "HEAD")
                    .head.find("Content-Length: " + std::to_string(c.file_size)),
                std::string::npos)
          << c.name << " " << target;
      expect_body(target, content(c.file_size, i), c.name);
      EXPECT_LE(cache->cached_files(), c.files) << c.name;
      EXPECT_LE(cache->cached_bytes(), std::max(c.bytes, c.file_size)) << c.name;
    }
    const std::size_t most = std::min(c.files, std::max<std::size_t>(1, c.bytes / c.file_size));
    EXPECT_TRUE(eventually([&] { return descriptors_of(root + "/" + dir + "/").size() <= most; }))
        << c.name << ": " << descriptors_of(root + "/" + dir + "/").size();
    EXPECT_EQ(mappings_of(root + "/" + dir + "/").size(), 0u) << c.name;
  }
}

// A response keeps the bytes it sends, even when its file leaves the cache
// before the response ends.
TEST_F(CacheLimits, EvictedFileStillCompletesTheResponseSendingIt) {
  const std::size_t size = 2 << 20;
  const std::string big = content(size, 1);
  write_file("big.bin", big);
  for (int i = 0; i < 10; ++i)
    write_file("other" + std::to_string(i) + ".bin", content(20000, i));
  start(2, 0, 16 * 1024);
  raw_client slow(port, 4096);
  slow.send("GET /big.bin HTTP/1.1\r\n\r\n");
  std::string raw = slow.read(64 * 1024);
  ASSERT_EQ(raw.size(), 64u * 1024);
  for (int i = 0; i < 10; ++i)
    expect_body("/other" + std::to_string(i) + ".bin", content(20000, i), "other");
  EXPECT_LE(cache->cached_files(), 2u);
  raw += slow.read();
  const auto r = fendrel_test::split(raw, slow.closed());
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.body == big) << r.body.size();
  // The last owner let go: the descriptor is closed with the response.
  EXPECT_TRUE(eventually([&] { return descriptors_of(root + "/big.bin").empty(); }));
}

// A file changed on disk is served as it now is once its entry is a second
// old: never the old length, never old and new bytes mixed.
TEST_F(CacheLimits, ChangedFilesAreServedAsTheyAreNow) {
  enum change { truncate, rewrite, grow, replace, replace_alike, remove };
  const struct {
    const char* name;
    std::size_t size;
    change how;
  } cases[] = {
      {"small truncated", 3000, truncate},  {"large truncated", 300000, truncate},
      {"small rewritten", 3000, rewrite},   {"large rewritten", 300000, rewrite},
      {"small grown", 3000, grow},          {"large grown", 300000, grow},
      {"small replaced", 3000, replace},    {"large replaced", 300000, replace},
      // As `mv`, `rsync -t` or `cp -p` leave it: only the inode tells.
      {"small replaced alike", 3000, replace_alike},
      {"large replaced alike", 300000, replace_alike},
      {"small deleted", 3000, remove},      {"large deleted", 300000, remove},
  };
  start(0, 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string name = "c" + std::to_string(i) + ".bin";
    write_file(name, content(cases[i].size, 0));
    expect_body("/" + name, content(cases[i].size, 0), cases[i].name);
  }
  std::vector<std::string> now(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string path = root + "/c" + std::to_string(i) + ".bin";
    switch (c.how) {
    case truncate:
      now[i] = content(c.size / 3, 0);
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(now[i].size())), 0);
      break;
    case rewrite: {
      // In place, same length: only the modification time and the bytes differ.
      now[i] = content(c.size, 5);
      std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
      out.write(now[i].data(), static_cast<std::streamsize>(now[i].size()));
      break;
    }
    case grow:
      now[i] = content(c.size, 0) + content(c.size / 2, 3);
      std::ofstream(path, std::ios::binary | std::ios::app) << content(c.size / 2, 3);
      break;
    case replace:
      now[i] = content(c.size, 7);
      std::ofstream(path + ".new", std::ios::binary) << now[i];
      fs::rename(path + ".new", path);
      break;
    case replace_alike: {
      now[i] = content(c.size, 9);
      std::ofstream(path + ".new", std::ios::binary) << now[i];
      struct stat old {};
      ASSERT_EQ(::stat(path.c_str(), &old), 0);
      const timespec times[] = {old.st_atim, old.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
      fs::rename(path + ".new", path);
      break;
    }
    case remove:
      fs::remove(path);
      break;
    }
  }
  std::this_thread::sleep_for(1100ms);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string target = "/c" + std::to_string(i) + ".bin";
    if (cases[i].how == remove) {
      EXPECT_EQ(fendrel_test::get(port, target).body.size(), kErrorPageSize) << cases[i].name;
      continue;
    }
    expect_body(target, now[i], cases[i].name);
  }
  // Neither memory nor disk space of a deleted or replaced file is kept.
  for (const auto& line : mappings_of(root + "/"))
    EXPECT_EQ(line.find("(deleted)"), std::string::npos) << line;
  EXPECT_TRUE(eventually([&] {
    for (const auto& path : descriptors_of(root + "/"))
      if (path.find("(deleted)") != std::string::npos)
        return false;
    return true;
  }));
}

// A file read while its last write lands is served whole once its entry is a
// second old: the size it was read at is the size its state remembers.
TEST_F(CacheLimits, FileReadAsItsLastWriteLandsIsServedWholeAfterASecond) {
  const struct {
    const char* name;
    std::size_t size;
  } cases[] = {{"copied", 3000}, {"open", 300000}};
  start(0, 0);
  for (const auto& c : cases) {
    const std::string name = std::string(c.name) + ".bin";
    const std::string whole = content(c.size, 3);
    write_file(name, whole.substr(0, c.size / 2));
    landing.path = root + "/" + name;
    landing.tail = whole.substr(c.size / 2);
    struct stat st {};
    ASSERT_EQ(::stat(landing.path.c_str(), &st), 0);
    landing.inode = st.st_ino;
    fendrel_test::get(port, "/" + name);
    ASSERT_EQ(landing.inode.load(), 0u) << c.name << ": the write landed during the read";
  }
  std::this_thread::sleep_for(1100ms);
  for (const auto& c : cases)
    expect_body("/" + std::string(c.name) + ".bin", content(c.size, 3), c.name);
}

// A response under way when its file is cut short ends cleanly, and the
// next request after a second gets the file as it now is.
TEST_F(CacheLimits, TruncationDuringAResponseEndsItCleanly) {
  const std::size_t size = 4 << 20;
  write_file("cut.bin", content(size, 2));
  start(0, 0, 16 * 1024);
  raw_client slow(port, 4096);
  slow.send("GET /cut.bin HTTP/1.1\r\n\r\n");
  std::string raw = slow.read(64 * 1024);
  ASSERT_EQ(raw.size(), 64u * 1024);
  ASSERT_EQ(::truncate((root + "/cut.bin").c_str(), 100000), 0);
  raw += slow.read(std::string::npos, 20s);
  EXPECT_TRUE(slow.closed());
  const auto r = fendrel_test::split(raw, slow.closed());
  // What was sent is the file up to the cut (bytes queued in the kernel
  // before it may follow), and the answer stops short of its length.
  EXPECT_NE(r.head.find("Content-Length: " + std::to_string(size)), std::string::npos);
  EXPECT_LT(r.body.size(), size);
  const std::size_t kept = std::min<std::size_t>(r.body.size(), 100000);
  EXPECT_TRUE(r.body.compare(0, kept, content(size, 2), 0, kept) == 0);
  std::this_thread::sleep_for(1100ms);
  expect_body("/cut.bin", content(100000, 2), "after the cut");
}

// A file that grows, or is replaced by a rename, while a slow client
// downloads it: the download gets the bytes and the length its head
// announced; the next request after a second gets the file as it now is.
TEST_F(CacheLimits, FileGrownOrReplacedDuringADownloadSendsWhatWasAnnounced) {
  enum change { grow, replace };
  const struct {
    const char* name;
    change how;
  } cases[] = {{"grown", grow}, {"replaced", replace}};
  const std::size_t size = 2 << 20;
  start(0, 0, 16 * 1024);
  for (const auto& c : cases) {
    const std::string name = std::string(c.name) + ".bin";
    const std::string path = root + "/" + name;
    write_file(name, content(size, 1));
    raw_client slow(port, 4096);
    slow.send("GET /" + name + " HTTP/1.1\r\n\r\n");
    std::string raw = slow.read(64 * 1024);
    ASSERT_EQ(raw.size(), 64u * 1024) << c.name;
    std::string now;
    if (c.how == grow) {
      now = content(size, 1) + content(size / 2, 3);
      std::ofstream(path, std::ios::binary | std::ios::app) << content(size / 2, 3);
    } else {
      now = content(size / 2, 7);
      std::ofstream(path + ".new", std::ios::binary) << now;
      fs::rename(path + ".new", path);
    }
    raw += slow.read(std::string::npos, 20s);
    const auto r = fendrel_test::split(raw, slow.closed());
    EXPECT_TRUE(r.complete) << c.name;
    EXPECT_NE(r.head.find("Content-Length: " + std::to_string(size)), std::string::npos) << c.name;
    EXPECT_EQ(r.body.size(), size) << c.name;
    EXPECT_TRUE(r.body == content(size, 1)) << c.name;
    std::this_thread::sleep_for(1100ms);
    expect_body("/" + name, now, std::string(c.name) + ", afterwards");
  }
}

// Many clients at once on more large files than the budget holds: every
// answer is whole, the cache holds no more descriptors than its budget, and
// once the answers are out no other descriptor is left open on the files.
TEST_F(CacheLimits, ParallelDownloadsOfManyFilesKeepDescriptorsWithinTheBudget) {
  const std::size_t budget = 16;
  const int files = 50;
  const int clients = 200;
  const std::size_t size = 300 * 1024 + 17;
  for (int i = 0; i < files; ++i)
    write_file("set/f" + std::to_string(i) + ".bin", content(size, i));
  start(budget, 0);
  std::atomic<bool> running{true};
  std::atomic<std::size_t> most_cached{0};
  std::thread sampler([&] {
    while (running) {
      most_cached = std::max<std::size_t>(most_cached, cache->cached_descriptors());
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> intact{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const int file = (i * 7) % files;
      const auto r = fendrel_test::get(port, "/set/f" + std::to_string(file) + ".bin");
      if (r.complete && r.body == content(size, file))
        ++intact;
    });
  }
  for (auto& t : threads)
    t.join();
  running = false;
  sampler.join();
  EXPECT_EQ(intact, clients);
  EXPECT_LE(most_cached, budget);
  EXPECT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  EXPECT_TRUE(eventually([&] { return descriptors_of(root + "/set/").size() <= budget; }))
      << descriptors_of(root + "/set/").size();
  EXPECT_EQ(descriptors_of(root + "/set/").size(), cache->cached_descriptors());
}

// Listing pages are kept by their folder and within the budget: endless paths
// through a link back to an ancestor hold one page, many folders no more
// than the budget allows.
TEST_F(CacheLimits, ListingPagesShareTheirFolderAndStayWithinTheBudget) {
  for (int i = 0; i < 30; ++i)
    write_file("entry-" + std::to_string(i) + ".txt", "x");
  fs::create_directory_symlink(".", fs::path(root) / "x");
  for (int i = 0; i < 100; ++i)
    fs::create_directories(fs::path(root) / "many" / ("folder-" + std::to_string(i)));
  start(0, 0);
  std::string path = "/";
  std::size_t last_page = 0;
  // The kernel follows at most 40 links in one path.
  for (int depth = 0; depth < 30; ++depth) {
    const auto r = fendrel_test::get(port, path);
    ASSERT_TRUE(r.complete) << path;
    ASSERT_NE(r.body.find("entry-29.txt"), std::string::npos) << path;
    // The links follow the path asked for.
    ASSERT_NE(r.body.find("href='" + path + "entry-29.txt'"), std::string::npos) << path;
    last_page = r.body.size();
    path += "x/";
  }
  EXPECT_EQ(cache->cached_files(), 1u);
  EXPECT_EQ(cache->cached_bytes(), last_page);

  const std::size_t budget = 16 * 1024;
  server->cache_budget(0, budget);
  for (int i = 0; i < 100; ++i) {
    const std::string folder = "/many/folder-" + std::to_string(i) + "/";
    const auto r = fendrel_test::get(port, folder);
    ASSERT_TRUE(r.complete) << folder;
    EXPECT_NE(r.body.find("Content of directory:" + folder + ".."), std::string::npos) << folder;
    EXPECT_LE(cache->cached_bytes(), budget) << folder;
  }
  EXPECT_GT(cache->cached_files(), 1u);
  // A page that was let go is built again.
  EXPECT_NE(fendrel_test::get(port, "/x/").body.find("href='/x/entry-29.txt'"), std::string::npos);
}

// Kept descriptors take at most a quarter of what the process may open,
// whatever the file budget says: the rest is for connections.
TEST_F(CacheLimits, KeptDescriptorsStayWithinAQuarterOfTheOpenFileLimit) {
  const int files = 60;
  const std::size_t size = 20 * 1024;
  for (int i = 0; i < files; ++i)
    write_file("set/f" + std::to_string(i) + ".bin", content(size, i));
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = 160;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start(1000, 0);
  for (int i = 0; i < files; ++i)
    EXPECT_TRUE(fendrel_test::get(port, "/set/f" + std::to_string(i) + ".bin").body == content(size, i));
  EXPECT_LE(cache->cached_descriptors(), 160u / 4);
  EXPECT_LE(descriptors_of(root + "/set/").size(), 160u / 4);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// Building a page for a large folder holds no lock other requests need.
TEST_F(CacheLimits, AnotherRequestIsAnsweredWhileALargeFolderIsListed) {
  const int entries = 25000;
  fs::create_directories(fs::path(root) / "many");
  for (int i = 0; i < entries; ++i) {
    const std::string path = root + "/many/entry-with-a-longer-name-" + std::to_string(i) + ".txt";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  write_file("small.txt", "small");
  auto clock = std::make_shared<std::atomic<long>>(1000);
  start_server(3, 0, 30s);
  cache->set_clock([clock] { return clock->load(); });
  expect_body("/small.txt", "small", "warm-up");
  // Each round lists the folder anew (its page is stale) while the small
  // file is asked for; the small answer arrives while the page is built.
  int small_first = 0;
  for (int round = 0; round < 3; ++round) {
    *clock += 61;
    auto listing = std::async(std::launch::async, [&] { return fendrel_test::get(port, "/many/"); });
    std::this_thread::sleep_for(20ms);
    expect_body("/small.txt", "small", "during the listing");
    if (listing.wait_for(0s) != std::future_status::ready)
      ++small_first;
    const auto page = listing.get();
    EXPECT_TRUE(page.complete);
    EXPECT_NE(page.body.find("entry-with-a-longer-name-" + std::to_string(entries - 1) + ".txt"),
              std::string::npos);
  }
  EXPECT_GT(small_first, 0);
}

// Small answers go on while a listing page is built, whichever requests it
// shares its batch with: clients asking for a small file one request after
// the other get many answers while the build is held half-way, round after
// round.
TEST_F(CacheLimits, SmallAnswersGoOnWhileAListingIsBuilt) {
  fs::create_directories(fs::path(root) / "many");
  for (int i = 0; i < 1000; ++i)
    write_file("many/entry-" + std::to_string(i) + ".txt", "");
  write_file("many/held-here", "");
  write_file("small.txt", "small");
  auto clock = std::make_shared<std::atomic<long>>(1000);
  start_server(4, 0, 30s);
  cache->set_clock([clock] { return clock->load(); });
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c)
    clients.emplace_back([&] {
      while (!stop) {
        const auto r = fendrel_test::get(port, "/small.txt");
        ++(r.body == "small" ? answers : wrong);
      }
    });
  for (int round = 0; round < 20; ++round) {
    *clock += 61;
    gate.arm();
    auto listing = std::async(std::launch::async, [&] { return fendrel_test::get(port, "/many/"); });
    ASSERT_TRUE(eventually([] { return gate.has_entered(); })) << round;
    const int before = answers;
    const bool flowed = eventually([&] { return answers >= before + 30; }, 8s);
    gate.release();
    EXPECT_TRUE(flowed) << "round " << round << ": " << answers - before << " small answers";
    const auto page = listing.get();
    EXPECT_TRUE(page.complete);
    EXPECT_NE(page.body.find("held-here"), std::string::npos);
    if (!flowed)
      break;
  }
  stop = true;
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(wrong, 0);
}

// A client that never reads a large answer is dropped at the write time-out
// with a reset: nothing of the answer stays queued in the kernel for minutes,
// and the file stays open only as its cache entry.
TEST_F(CacheLimits, ClientThatNeverReadsLeavesNoSocketBehind) {
  write_file("big.bin", content(16 << 20, 4));
  start(0, 0, 0, 400ms);
  const std::size_t descriptors = descriptors_of("").size();
  raw_client stuck(port, 4096);
  stuck.send("GET /big.bin HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return server->writes_completed() > 0; }));
  ASSERT_TRUE(eventually([&] { return server->open_connections() == 0; }));
  // Sockets of the server's port in FIN-WAIT-1 (state 04) or FIN-WAIT-2 (05).
  char local[16];
  std::snprintf(local, sizeof(local), ":%04X ", port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote, state;
    fields >> slot >> local_address >> remote >> state;
    if ((local_address + " ").find(local) == std::string::npos)
      continue;
    EXPECT_NE(state, "04") << line;
    EXPECT_NE(state, "05") << line;
  }
  tcp.close();
  stuck.close();
  EXPECT_EQ(descriptors_of(root + "/big.bin").size(), 1u);
  EXPECT_EQ(cache->cached_descriptors(), 1u);
  // The cache's descriptor is the only one more than before.
  EXPECT_TRUE(eventually([&] {
    return descriptors_of("").size() == descriptors + 1;
  }));
}

// Records of the logging library, as the log file would get them.
class captured_lines : public boost::log::sinks::basic_formatted_sink_backend<char> {
public:
  void consume(const boost::log::record_view&, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// A missing path of any length makes one short log line without raw control bytes.
TEST_F(CacheLimits, LoggedRequestPathsAreCapped) {
  Logger::initConsoleInstance(Logger::level_notify);
  auto backend = boost::make_shared<captured_lines>();
  auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<captured_lines>>(backend);
  sink->set_formatter(boost::log::expressions::stream << boost::log::expressions::smessage);
  boost::log::core::get()->add_sink(sink);
  start(0, 0);
  std::string controls;
  for (int i = 0; i < 2000; ++i)
    controls += "%0" + std::string(1, "123456789ABCDEF"[i % 15]);
  std::string words;
  for (int i = 0; i < 800; ++i) // within the request head limit
    words += "%E6%96%87";
  const struct {
    const char* name;
    std::string target;
    std::size_t unit; // bytes per character of the logged path
  } cases[] = {
      {"long", "/" + std::string(8000, 'x'), 1},
      {"control bytes", "/" + controls, 4},
      {"long multibyte", "/" + words, 3},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(backend->mutex);
      backend->lines.clear();
    }
    EXPECT_EQ(fendrel_test::get(port, c.target).body.size(), kErrorPageSize) << c.name;
    std::lock_guard<std::mutex> lock(backend->mutex);
    ASSERT_EQ(backend->lines.size(), 1u) << c.name;
    const std::string& line = backend->lines[0];
    EXPECT_LE(line.size(), root.size() + 300) << c.name;
    EXPECT_EQ(line.rfind("File nost exist:" + root + "/", 0), 0u) << c.name;
    EXPECT_EQ(line.substr(line.size() - 3), "\xE2\x80\xA6") << c.name;
    // Cut between whole characters: a character is never left in halves.
    const std::size_t prefix = std::string("File nost exist:").size() + root.size() + 1;
    EXPECT_EQ((line.size() - prefix - 3) % c.unit, 0u) << c.name;
    for (const char ch : line)
      EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << c.name;
  }
  boost::log::core::get()->remove_sink(sink);
}

} // namespace

// A slow disk stalls nobody and a deleted file gives its space back: cold files served
// with reads throttled or traced, and kept descriptors of deleted files.
#include "live_server.h"
#include "serve_process.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

using fendrel_test::kListening;
using fendrel_test::raw_client;
using fendrel_test::serve_process;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Bytes that differ at every offset, so a misplaced range shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u + seed;
  for (std::size_t i = 0; i < size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    for (std::size_t b = 0; b < 4 && i + b < size; ++b)
      out[i + b] = static_cast<char>(x >> (8 * b));
  }
  return out;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path.string(), std::ios::binary) << content;
}

// Writes the file's pages out and drops them from the page cache; false when
// some stay (then the file is not cold and the test means nothing).
bool make_cold(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  struct stat st {};
  bool cold = ::fstat(fd, &st) == 0;
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  void* map = cold ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (map != MAP_FAILED) {
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> present((size + page - 1) / page);
    std::size_t resident = 0;
    if (::mincore(map, size, present.data()) == 0)
      for (unsigned char p : present)
        resident += p & 1;
    cold = resident * 10 < present.size(); // a few pages may come back at once
    ::munmap(map, size);
  }
  ::close(fd);
  return cold;
}

// A cgroup whose reads of one block device are throttled (root only): cgroup
// v1 blkio, or v2 io.max where the io controller is enabled.
class read_throttle {
public:
  read_throttle(const fs::path& on, std::uint64_t bytes_per_second) {
    struct stat st {};
    if (::geteuid() != 0 || ::stat(on.c_str(), &st) != 0)
      return;
    const std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    const std::string name = "fendrel-test-" + std::to_string(::getpid());
    boost::system::error_code ec;
    const fs::path v1 = "/sys/fs/cgroup/blkio";
    if (fs::exists(v1 / "blkio.throttle.read_bps_device") && fs::create_directory(v1 / name, ec) && !ec) {
      group_ = v1 / name;
      if (!put(group_ / "blkio.throttle.read_bps_device", device + " " + std::to_string(bytes_per_second)))
        drop();
      return;
    }
    for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
      if (!contains(fs::path(root) / "cgroup.subtree_control", "io"))
        continue;
      if (!fs::create_directory(fs::path(root) / name, ec) || ec)
        continue;
      group_ = fs::path(root) / name;
      if (!put(group_ / "io.max", device + " rbps=" + std::to_string(bytes_per_second)))
        drop();
      return;
    }
  }
  ~read_throttle() { drop(); }

  bool ready() const { return !group_.empty(); }
  bool add(pid_t pid) { return put(group_ / "cgroup.procs", std::to_string(pid)); }

private:
  static bool put(const fs::path& file, const std::string& text) {
    std::ofstream out(file.string());
    out << text << "\n";
    out.flush();
    return static_cast<bool>(out);
  }
  static bool contains(const fs::path& file, const std::string& word) {
    std::ifstream in(file.string());
    std::string item;
    while (in >> item)
      if (item == word)
        return true;
    return false;
  }
  void drop() {
    if (group_.empty())
      return;
    // The group can only go once its processes have.
    for (int i = 0; i < 100 && ::rmdir(group_.c_str()) != 0 && errno == EBUSY; ++i)
      ::usleep(20000);
    group_.clear();
  }
  fs::path group_;
};

// A client reading a large answer as fast as it comes, on a thread of its own.
class streaming_client {
public:
  streaming_client(unsigned short port, const std::string& target) : client_(port) {
    client_.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    reader_ = std::thread([this] {
      for (int i = 0; i < 3000 && !stop_ && !client_.closed(); ++i)
        received_ += client_.read(std::string::npos, 20ms).size();
      done_ = client_.closed();
    });
  }
  ~streaming_client() {
    stop_ = true;
    reader_.join();
  }
  std::size_t received() const { return received_; }
  bool done() const { return done_; }

private:
  raw_client client_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> received_{0};
};

class SlowDisk : public ::testing::Test {
protected:
  void SetUp() override {
    // Beside the build rather than on a memory file system: the reads must hit a disk.
    folder = fs::path(FENDREL_BINARY_DIR) / fs::unique_path("slow-disk-%%%%-%%%%");
    fs::create_directories(folder);
  }
  void TearDown() override {
    boost::system::error_code ec;
    fs::remove_all(folder, ec);
  }
  fs::path folder;
};

TEST_F(SlowDisk, SmallAnswersArriveWhileColdLargeFilesStream) {
  constexpr std::size_t kLarge = 16 * kMiB;
  const std::string small = pattern(4096, 99);
  write_file(folder / "small.bin", small);
  for (unsigned i = 0; i < 4; ++i)
    write_file(folder / ("large-" + std::to_string(i) + ".bin"), pattern(kLarge, i));

  // 64 MiB at 4 MB/s stream for some 16 s; the test ends long before that.
  read_throttle throttle(folder, 4 * 1000 * 1000);
  if (!throttle.ready())
    GTEST_SKIP() << "reads cannot be throttled here (needs root and a blkio or io cgroup)";
  serve_process serve({"--address", "127.0.0.1", "--port", "0", "--threads", "2", folder.string()});
  ASSERT_TRUE(throttle.add(serve.pid()));
  const auto match = serve.wait_for(kListening);
  ASSERT_FALSE(match.empty());
  const auto port = static_cast<unsigned short>(std::stoi(match[2].str()));
  ASSERT_EQ(fendrel_test::get(port, "/small.bin").body, small);
  for (unsigned i = 0; i < 4; ++i)
    if (!make_cold(folder / ("large-" + std::to_string(i) + ".bin")))
      GTEST_SKIP() << "the page cache keeps the files";

  std::vector<std::unique_ptr<streaming_client>> large;
  for (unsigned i = 0; i < 4; ++i)
    large.push_back(std::make_unique<streaming_client>(port, "/large-" + std::to_string(i) + ".bin"));
  // Every large answer has begun before the small ones are asked for.
  ASSERT_TRUE(fendrel_test::eventually([&] {
    for (const auto& c : large)
      if (c->received() == 0)
        return false;
    return true;
  }, 30s));

  // A loop that waited for the disk would give each of these the time of a
  // cold sendfile step on every stream: the large files would end first.
  for (int i = 0; i < 20; ++i) {
    const auto answer = fendrel_test::get(port, "/small.bin");
    ASSERT_NE(answer.head.find("200 OK"), std::string::npos) << i;
    ASSERT_EQ(answer.body, small) << i;
  }
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_FALSE(large[i]->done()) << "large file " << i << " ended before the small answers";
    EXPECT_LT(large[i]->received(), kLarge) << i;
  }
}

// The network loop's calls, traced: none may wait for the disk.
TEST_F(SlowDisk, NetworkLoopLeavesDiskWaitsToDiskThreads) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime does not run under a tracer; the plain build
  // checks the calls.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  const char* strace = "/usr/bin/strace";
  if (::access(strace, X_OK) != 0)
    GTEST_SKIP() << "strace is not installed";
  constexpr std::size_t kLarge = 24 * kMiB;
  const std::string large = pattern(kLarge, 7);
  write_file(folder / "large.bin", large);
  fs::create_directories(folder / "sub");
  write_file(folder / "sub" / "small.txt", "small");
  if (!make_cold(folder / "large.bin"))
    GTEST_SKIP() << "the page cache keeps the file";

  const fs::path trace = folder.parent_path() / (folder.filename().string() + ".trace");
  serve_process serve({"--address", "127.0.0.1", "--port", "0", "--threads", "2", folder.string()},
                      {strace, "-f", "-y", "-qq", "-o", trace.string(), "-e",
                       "trace=accept4,openat,open,stat,lstat,fstat,newfstatat,statx,read,pread64,"
                       "readv,preadv,preadv2,readahead,fadvise64,getdents64,sendfile"});
  const auto match = serve.wait_for(kListening, 30s);
  ASSERT_FALSE(match.empty());
  const auto port = static_cast<unsigned short>(std::stoi(match[2].str()));

  const auto body = fendrel_test::get(port, "/large.bin");
  EXPECT_TRUE(body.complete);
  EXPECT_TRUE(body.body == large) << "the cold file came back changed, " << body.body.size() << " bytes";
  EXPECT_EQ(fendrel_test::get(port, "/sub/small.txt").body, "small");
  EXPECT_NE(fendrel_test::get(port, "/sub/").head.find("200 OK"), std::string::npos);

  // The traced server is strace's child; it ends on the signal, and strace with it.
  pid_t server = 0;
  std::ifstream(("/proc/" + std::to_string(serve.pid()) + "/task/" + std::to_string(serve.pid()) +
                 "/children")) >> server;
  ASSERT_GT(server, 0);
  ::kill(server, SIGTERM);
  ASSERT_EQ(serve.wait_exit(30s), 0);

  // The loop runs on the program's first thread; its work starts with the first accept.
  std::ifstream in(trace.string());
  const std::regex line_form("^([0-9]+) +([a-z0-9_]+)\\((.*)$");
  const std::string shared = folder.string();
  const std::regex disk_call(
      "^(openat|open|stat|lstat|fstat|newfstatat|statx|read|pread64|readv|preadv|preadv2|readahead|"
      "fadvise64|getdents64)$");
  const std::regex sendfile_offset("large\\.bin>, \\[([0-9]+)\\]");
  std::vector<std::string> loop_waits;
  bool serving = false;
  bool loaded_before_sending = false;
  bool large_loaded = false;
  int loop_sendfiles = 0;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!std::regex_match(line, m, line_form))
      continue;
    const bool on_loop = std::stoi(m[1].str()) == server;
    const std::string call = m[2].str();
    const std::string rest = m[3].str();
    if (on_loop && call == "accept4")
      serving = true;
    const bool on_share = rest.find(shared) != std::string::npos;
    if (!on_loop && on_share && rest.find("large.bin") != std::string::npos &&
        (call == "fadvise64" || call == "pread64"))
      large_loaded = true;
    if (!on_loop || !serving || !on_share)
      continue;
    if (std::regex_match(call, disk_call))
      loop_waits.push_back(line);
    std::smatch offset;
    if (call == "sendfile" && std::regex_search(rest, offset, sendfile_offset)) {
      ++loop_sendfiles;
      if (offset[1].str() == "0")
        loaded_before_sending = large_loaded;
    }
  }
  EXPECT_TRUE(loop_waits.empty()) << "first: " << loop_waits.front();
  EXPECT_GT(loop_sendfiles, 0) << "the loop sends file bytes itself";
  EXPECT_TRUE(loaded_before_sending) << "the loop sent cold bytes before a disk thread read them";
  boost::system::error_code ec;
  fs::remove(trace, ec);
}

// Kept descriptors are looked at without a request; the test shortens the minute.
class DeletedFiles : public fendrel_test::LiveServerTest {
protected:
  void SetUp() override {
    LiveServerTest::SetUp();
    // A file system of its own when allowed, so that nobody else's writes move
    // its free space.
    mounted = ::geteuid() == 0 && ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=96m") == 0;
  }
  void TearDown() override {
    LiveServerTest::TearDown();
    if (mounted) {
      ::umount2(root.c_str(), MNT_DETACH);
      boost::system::error_code ec;
      fs::remove_all(base, ec);
    }
  }
  void configure_cache(http::server2::file_cache& c) override { c.set_idle_check(100ms); }

  std::uint64_t free_bytes() const {
    struct statvfs st {};
    return ::statvfs(root.c_str(), &st) == 0 ? std::uint64_t(st.f_bavail) * st.f_frsize : 0;
  }
  // Descriptors of this process open on a deleted file of the share.
  std::size_t deleted_open() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      boost::system::error_code ec;
      const std::string target = fs::read_symlink(entry.path(), ec).string();
      if (!ec && target.find(root) == 0 && target.find("(deleted)") != std::string::npos)
        ++count;
    }
    return count;
  }
  bool mounted = false;
};

TEST_F(DeletedFiles, SpaceOfADeletedKeptFileComesBackUnasked) {
  constexpr std::size_t kSize = 32 * kMiB;
  const std::string body = pattern(kSize, 3);
  write_file("gone.bin", body);
  write_file("kept.bin", pattern(kSize, 4));
  start_server(2, 0, 10s);
  ASSERT_EQ(fendrel_test::get(port, "/gone.bin").body, body);
  ASSERT_EQ(fendrel_test::get(port, "/kept.bin").body.size(), kSize);
  ASSERT_EQ(cache->cached_descriptors(), 2u);

  const std::uint64_t before = free_bytes();
  fs::remove(fs::path(root) / "gone.bin");
  // Nobody asks for the file again: only the periodic look can let it go.
  // The space comes back as the last close finishes, a moment after the descriptor goes.
  EXPECT_TRUE(fendrel_test::eventually(
      [&] { return deleted_open() == 0 && (!mounted || free_bytes() >= before + kSize); }, 20s))
      << "open on deleted files: " << deleted_open() << ", free before " << before << ", now "
      << free_bytes();
  EXPECT_EQ(cache->cached_descriptors(), 1u) << "the file still on disk stays kept";
  EXPECT_NE(fendrel_test::get(port, "/gone.bin").body, body);
}

} // namespace

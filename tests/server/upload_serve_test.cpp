// Uploads to fendrel-serve as a black box: curl -T, a large body, the memory it takes, --external --upload.
#include "../common/test_support.h"
#include "run_program.h"
#include "serve_process.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>

namespace fs = boost::filesystem;
using fendrel_test::kListening;
using fendrel_test::serve_process;
using test_support::read_file;
using namespace std::chrono_literals;

namespace {

// A field of /proc/PID/status in KiB.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0)
      return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Runs curl (no shell); returns its standard output and sets its exit status.
std::string run_curl(std::vector<std::string> args, int& status) {
  args.insert(args.begin(), {"curl", "-s", "-S", "--max-time", "120"});
  auto result = fendrel_test::run_program(std::move(args));
  status = result.status;
  return result.out;
}

class UploadServe : public ::testing::Test {
protected:
  void SetUp() override {
    // Large bodies land in memory-backed storage where there is some.
    const fs::path parent = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    base = parent / fs::unique_path("fendrel-upload-%%%%-%%%%");
    fs::create_directories(base / "share" / "in");
  }
  void TearDown() override {
    boost::system::error_code ec;
    fs::remove_all(base, ec);
  }

  unsigned short start(serve_process& serve) {
    const auto match = serve.wait_for(kListening);
    return match.empty() ? 0 : static_cast<unsigned short>(std::stoi(match[2].str()));
  }

  fs::path base;
};

TEST_F(UploadServe, CurlUploadFileStoresItByteExact) {
  serve_process serve({"--address", "127.0.0.1", "--port", "0", "--upload", (base / "share").string()});
  const unsigned short port = start(serve);
  ASSERT_NE(port, 0);
  std::string body(64 << 20, '\0');
  std::mt19937 generator(7);
  for (auto& c : body)
    c = static_cast<char>(generator());
  const fs::path source = base / "源 文件.bin";
  std::ofstream(source.string(), std::ios::binary) << body;

  // -T with a folder URL appends the file's name; curl sends Expect: 100-continue.
  const std::string folder = "http://127.0.0.1:" + std::to_string(port) + "/in/";
  for (const char* location : {"/in/%E6%BA%90%20%E6%96%87%E4%BB%B6.bin",
                               "/in/%E6%BA%90%20%E6%96%87%E4%BB%B6%20%281%29.bin"}) {
    int status = 0;
    const std::string out = run_curl({"-T", source.string(), "-w", "%{http_code} %header{location}",
                                      "-o", "/dev/null", folder + "%E6%BA%90%20%E6%96%87%E4%BB%B6.bin"},
                                     status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, std::string("201 ") + location);
  }
  EXPECT_TRUE(read_file(base / "share/in/源 文件.bin") == body);
  EXPECT_TRUE(read_file(base / "share/in/源 文件 (1).bin") == body);

  // Chunked from a pipe, as curl sends standard input.
  int status = 0;
  const std::string out = run_curl({"-T", "-", "-w", "%{http_code}", "-o", "/dev/null",
                                    folder + "stdin.txt"}, status);
  EXPECT_EQ(out, "201");
  EXPECT_TRUE(fs::exists(base / "share/in/stdin.txt"));
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait_exit(), 0);
}

// A 1 GiB body goes through a bounded buffer: the server's resident memory
// grows by far less than the body.
TEST_F(UploadServe, OneGibibyteRaisesResidentMemoryByLessThan32MiB) {
  serve_process serve({"--address", "127.0.0.1", "--port", "0", "--threads", "2", "--upload",
                       (base / "share").string()});
  const unsigned short port = start(serve);
  ASSERT_NE(port, 0);
  ASSERT_EQ(fendrel_test::get(port, "/in/").head.substr(0, 12), "HTTP/1.1 200");
  const long before = status_kib(serve.pid(), "VmRSS");
  ASSERT_GT(before, 0);

  constexpr std::size_t total = std::size_t(1) << 30;
  fendrel_test::raw_client client(port);
  client.send("PUT /in/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(total) +
              "\r\n\r\n");
  const std::string block(1 << 20, 'z');
  for (std::size_t sent = 0; sent < total; sent += block.size())
    client.send(block);
  const std::string answer = client.read(std::string::npos, 120s);
  EXPECT_EQ(answer.substr(0, 20), "HTTP/1.1 201 Created");
  const long peak = status_kib(serve.pid(), "VmHWM");
  EXPECT_LT(peak - before, 32 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
  EXPECT_EQ(fs::file_size(base / "share/in/big.bin"), total);
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait_exit(), 0);
}

// Uploads crowding a server that may open few descriptors leave it enough to
// accept and answer a GET: beyond the uploads it takes, the others are asked
// to come back.
TEST_F(UploadServe, ACrowdOfUploadsLeavesDescriptorsForOthers) {
  serve_process serve({"--address", "127.0.0.1", "--port", "0", "--upload", (base / "share").string()});
  const unsigned short port = start(serve);
  ASSERT_NE(port, 0);
  const rlimit few{256, 256};
  ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<fendrel_test::raw_client>> crowd;
  for (int i = 0; i < 100; ++i) {
    crowd.push_back(std::make_unique<fendrel_test::raw_client>(port));
    crowd.back()->send("PUT /in/c" + std::to_string(i) +
                       ".bin HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10000000\r\n\r\nfirst");
  }
  std::vector<std::string> answers(crowd.size());
  int busy = 0;
  for (int round = 0; round < 200 && busy < 84; ++round) {
    busy = 0;
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      if (answers[i].size() < 12 && !crowd[i]->closed())
        answers[i] += crowd[i]->read(12 - answers[i].size(), 10ms);
      busy += answers[i] == "HTTP/1.1 503";
    }
  }
  EXPECT_GE(busy, 84);
  fendrel_test::raw_client visitor(port);
  visitor.send("GET /in/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string page = visitor.read(std::string::npos, 10s);
  EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(visitor.closed());
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait_exit(), 0);
}

TEST_F(UploadServe, ExternalUploadsNeedASharePassword) {
  ::unsetenv("FENDREL_SHARE_PASSWORD");
  serve_process serve({"--external", "--upload", (base / "share").string()});
  const auto said = serve.wait_for(std::regex("--external with --upload needs a share password"));
  EXPECT_FALSE(said.empty());
  EXPECT_EQ(serve.wait_exit(), 1);
}

} // namespace

// The download service against loopback servers that behave and misbehave.
#include "net/NetWorkHelper.h"

#include "common/Logger.h"
#include "tests/net/LoopbackServer.h"
#include "tests/net/NetTestSupport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

namespace fs = boost::filesystem;
using namespace nettest;

namespace nettest {

namespace {
fs::path g_scratch;
}

fs::path scratch() { return g_scratch; }

std::vector<std::string> temporary_files() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(g_scratch / "tmp"))
    names.push_back(entry.path().filename().string());
  return names;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string log_text() {
  Logger::flush();
  std::string text;
  for (const auto& entry : fs::directory_iterator(g_scratch / "logs"))
    text += read_file(entry.path());
  return text;
}

} // namespace nettest

namespace {

// Gives every test process its own temporary folder and log.
class NetEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    g_scratch = fs::temp_directory_path() / fs::unique_path("fendrel-net-%%%%-%%%%-%%%%");
    fs::create_directories(g_scratch / "tmp");
    ::setenv("TMPDIR", (g_scratch / "tmp").c_str(), 1);
    Logger::initInstance(g_scratch.string(), "nettest", false);
  }
  void TearDown() override {
    boost::system::error_code ec;
    fs::remove_all(g_scratch, ec);
  }
};

const ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new NetEnvironment);

const int kEof = boost::asio::error::eof;
const int kAborted = boost::asio::error::operation_aborted;

std::string url_of(const LoopbackServer& server, const std::string& path = "/file") {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// A server that sends `response` to every request and closes.
LoopbackServer::script answer(const std::string& response) {
  return [response](tcp::socket& socket) {
    if (!read_request(socket).empty())
      send(socket, response);
  };
}

// A port on which nothing listens.
unsigned short closed_port() {
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

class Download : public ::testing::Test {
protected:
  void SetUp() override {
    helper.initialize();
    dir = scratch() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir);
  }
  void TearDown() override { helper.destory(); }

  http2::NetWorkHelper helper;
  fs::path dir;
};

TEST_F(Download, SendsTheExactRequestBytes) {
  // The server answers with the request head it received.
  LoopbackServer recorder([](tcp::socket& socket) {
    std::string request = read_request(socket);
    send(socket, "HTTP/1.0 200 OK\r\n\r\n" + request);
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(recorder.port());
  const std::pair<std::string, std::string> cases[] = {
      {base + "/a?x=1#top", "GET /a?x=1#top HTTP/1.0\r\n"},
      {base, "GET / HTTP/1.0\r\n"},
      {base + "/", "GET / HTTP/1.0\r\n"},
      {base + "/a/b?#", "GET /a/b HTTP/1.0\r\n"},
  };
  for (const auto& c : cases) {
    fs::path file = dir / "request";
    auto result = helper.async_download_file(c.first, file.string(), http2::progress_function());
    ASSERT_EQ(0, result->wait(0)) << c.first;
    EXPECT_EQ(c.second +
                  "Host: 127.0.0.1\r\n"
                  "Accept: */*\r\n"
                  "Connection: close\r\n\r\n",
              read_file(file))
        << c.first;
  }
}

TEST_F(Download, FetchesFromABracketedAddress) {
  std::unique_ptr<LoopbackServer> recorder;
  try {
    recorder.reset(new LoopbackServer(
        [](tcp::socket& socket) {
          std::string request = read_request(socket);
          send(socket, "HTTP/1.0 200 OK\r\n\r\n" + request);
        },
        "::1"));
  } catch (const boost::system::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  fs::path file = dir / "v6";
  auto result = helper.async_download_file("http://[::1]:" + std::to_string(recorder->port()) + "/v6",
                                           file.string(), http2::progress_function());
  ASSERT_EQ(0, result->wait(0));
  EXPECT_EQ("GET /v6 HTTP/1.0\r\nHost: [::1]\r\nAccept: */*\r\nConnection: close\r\n\r\n",
            read_file(file));
}

struct response_case {
  const char* name;
  std::string response;
  int code;
  std::string body;        // the file's content, when the headers were accepted
  unsigned int length;     // content_length()
};

TEST_F(Download, EndsEachResponseShapeWithItsCode) {
  const std::string sixty(60, 'b');
  const std::string big_head = "HTTP/1.0 200 OK\r\n" + std::string(2 * 1024 * 1024, 'x');
  const response_case cases[] = {
      {"exact body with length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, "hello", 5},
      {"body without length", "HTTP/1.1 200 OK\r\nServer: t\r\n\r\nhello world", 0, "hello world", 0},
      {"lower-case length", "HTTP/1.0 200 OK\r\ncontent-length: 42\r\n\r\n" + std::string(42, 'a'),
       0, std::string(42, 'a'), 42},
      {"length with blanks", "HTTP/1.0 200 OK\r\nContent-Length:  3 \r\n\r\nabc", 0, "abc", 3},
      {"declared longer than body", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + sixty, kEof,
       sixty, 100},
      {"more than declared", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nhello", kEof, "hello", 3},
      {"headers only with length", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", kEof, "", 10},
      {"headers only without length", "HTTP/1.0 200 OK\r\nServer: t\r\n\r\n", 0, "", 0},
      {"no header at all", "HTTP/1.0 200 OK\r\n\r\nhello", 0, "hello", 0},
      {"line without colon skipped", "HTTP/1.0 200 OK\r\nGarbage\r\nContent-Length: 2\r\n\r\nhi", 0,
       "hi", 2},
      {"empty value kept", "HTTP/1.0 200 OK\r\nX-Empty: \r\n\r\nhi", 0, "hi", 0},
      {"moved", "HTTP/1.0 301 Moved Permanently\r\nLocation: /x\r\n\r\n", 6, "", 0},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", 6, "", 0},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 6, "", 0},
      {"not HTTP", "ICY 200 OK\r\n\r\nbody", 5, "", 0},
      {"no status number", "HTTP/1.0 OK\r\n\r\n", 5, "", 0},
      {"length not a number", "HTTP/1.0 200 OK\r\nContent-Length: abc\r\n\r\nabc", 5, "", 0},
      {"negative length", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nabc", 5, "", 0},
      {"length over 64 bits", "HTTP/1.0 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\nabc", 5, "", 0},
      {"length with trailing text", "HTTP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\nabc", 5, "", 0},
      {"empty length", "HTTP/1.0 200 OK\r\nContent-Length: \r\n\r\nabc", 5, "", 0},
      {"lengths disagree", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\nabc", 5,
       "", 0},
      {"bare line feed header", "HTTP/1.0 200 OK\r\nX: \nContent-Length: 3\r\n\r\nabc", 5, "", 0},
      {"closes before status", "", 7, "", 0},
      {"closes inside headers", "HTTP/1.0 200 OK\r\nContent-", 7, "", 0},
      {"endless head", big_head, 7, "", 0},
  };
  for (const response_case& c : cases) {
    LoopbackServer server(answer(c.response));
    fs::path file = dir / "body";
    fs::remove(file);
    auto result = helper.async_download_file(url_of(server), file.string(), http2::progress_function());
    EXPECT_EQ(c.code, result->wait(0)) << c.name;
    EXPECT_TRUE(result->complete()) << c.name;
    EXPECT_TRUE(result->header_complete()) << c.name;
    EXPECT_EQ(c.code == 0, result->success()) << c.name;
    EXPECT_EQ(c.length, result->content_length()) << c.name;
    if (c.code == 0 || c.code == kEof) {
      EXPECT_EQ(c.body, read_file(file)) << c.name;
      EXPECT_EQ(c.body.size(), result->readed_length()) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(file)) << c.name;
      EXPECT_EQ(0u, result->readed_length()) << c.name;
    }
    if (c.code == 0) {
      EXPECT_EQ("", result->get_error_msg()) << c.name;
    }
    if (c.code >= 5 && c.code <= 7) {
      const char* texts[] = {"Bad http response!", "NOT 200 response code!",
                             "Read http response failed!"};
      EXPECT_EQ(texts[c.code - 5], result->get_error_msg()) << c.name;
    }
  }
}

TEST_F(Download, ReadsResponsesSplitAcrossPackets) {
  // Pauses let the pieces arrive as separate reads.
  const std::vector<std::string> pieces_cases[] = {
      {"HTTP/1.0 200 OK\r\n", "\r\nhello"},
      {"HTTP/1.0 200 OK\r\n\r", "\nhello"},
      {"HTTP/1.0 200 OK\r\n", "Content-Length: 5\r\n", "\r\n", "hel", "lo"},
      {"HTT", "P/1.0 200 OK\r", "\n\r\nhello"},
  };
  for (const auto& pieces : pieces_cases) {
    LoopbackServer server([pieces](tcp::socket& socket) {
      if (read_request(socket).empty())
        return;
      for (const std::string& piece : pieces) {
        send(socket, piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    fs::path file = dir / "split";
    auto result = helper.async_download_file(url_of(server), file.string(), http2::progress_function());
    EXPECT_EQ(0, result->wait(0)) << pieces[0] << pieces[1];
    EXPECT_EQ("hello", read_file(file)) << pieces[0] << pieces[1];
  }
}

TEST_F(Download, ReportsNoStepForABodyThatCameWithTheHeaders) {
  LoopbackServer server(answer("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
  auto log = std::make_shared<progress_log>();
  auto result = helper.async_download_file(url_of(server), (dir / "f").string(),
                                           progress_log::make(log));
  ASSERT_EQ(0, result->wait(0));
  ASSERT_EQ(1u, log->calls().size());
  EXPECT_EQ((progress_log::call{5, 5, 0}), log->calls()[0]);
}

TEST_F(Download, StreamsASlowDripWithAStepPerRead) {
  LoopbackServer server([](tcp::socket& socket) {
    if (read_request(socket).empty())
      return;
    send(socket, "HTTP/1.0 200 OK\r\nContent-Length: 2000\r\n\r\n");
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      send(socket, std::string(100, static_cast<char>('a' + i)));
    }
  });
  auto log = std::make_shared<progress_log>();
  fs::path file = dir / "drip";
  auto result = helper.async_download_file(url_of(server), file.string(), progress_log::make(log));
  ASSERT_EQ(0, result->wait(0));
  std::string expected;
  for (int i = 0; i < 20; ++i)
    expected += std::string(100, static_cast<char>('a' + i));
  EXPECT_EQ(expected, read_file(file));
  auto calls = log->calls();
  ASSERT_GE(calls.size(), 3u);
  long long last = -1;
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(2000, calls[i][0]);
    EXPECT_EQ(-1, calls[i][2]);
    EXPECT_GT(calls[i][1], last);
    last = calls[i][1];
  }
  EXPECT_EQ((progress_log::call{2000, 2000, 0}), calls.back());
}

TEST_F(Download, LogsAnEarlyEndWithoutTheUrlsPassword) {
  LoopbackServer server(answer("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(60, 'x')));
  std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/early";
  auto result = helper.async_download_file(url, (dir / "f").string(), http2::progress_function());
  ASSERT_EQ(kEof, result->wait(0));
  std::string eof_text = boost::system::error_code(boost::asio::error::eof).message();
  EXPECT_EQ(eof_text, result->get_error_msg());
  std::string log = log_text();
  EXPECT_NE(std::string::npos,
            log.find("Download failed fail info:" + eof_text + "http://127.0.0.1:" +
                     std::to_string(server.port()) + "/early"))
      << log;
  EXPECT_NE(std::string::npos, log.find("Downlad plugins failed,info:" + eof_text)) << log;
  EXPECT_EQ(std::string::npos, log.find("s3cret")) << log;
}

TEST_F(Download, CancelsFromTheProgressFunction) {
  LoopbackServer server([](tcp::socket& socket) {
    if (read_request(socket).empty())
      return;
    send(socket, "HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n");
    // Keeps dripping until the client hangs up, so that some bytes always
    // come after the headers.
    for (int i = 0; i < 2000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!send(socket, std::string(10, 'z')))
        return;
    }
  });
  auto log = std::make_shared<progress_log>();
  fs::path file = dir / "cancelled";
  auto result = helper.async_download_file(url_of(server), file.string(), progress_log::make(log, 1));
  EXPECT_EQ(kAborted, result->wait(0));
  EXPECT_FALSE(result->success());
  EXPECT_EQ("用户取消!", result->get_error_msg());
  auto calls = log->calls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(-1, calls[0][2]);
  EXPECT_EQ((progress_log::call{100000, calls[0][1], kAborted}), calls[1]);
  // The file is closed: everything received is on disk.
  EXPECT_EQ(static_cast<size_t>(result->readed_length()), read_file(file).size());
  // The connection is dropped, not left running.
  EXPECT_TRUE(eventually([&] { return server.finished() == 1; }));

  // A progress function that throws stops its download the same way.
  auto throwing = helper.async_download_file(
      url_of(server), "", [](unsigned int, unsigned int, int code) -> bool {
        if (code == -1)
          throw std::runtime_error("progress broke");
        return true;
      });
  EXPECT_EQ(kAborted, throwing->wait(0));
  EXPECT_TRUE(eventually([&] { return server.finished() == 2; }));
}

TEST_F(Download, TimesOutAServerThatNeverAnswersAndDropsIt) {
  LoopbackServer server([](tcp::socket& socket) {
    read_request(socket);
    wait_for_close(socket);
  });
  auto log = std::make_shared<progress_log>();
  auto result = helper.async_download_file(url_of(server), (dir / "f").string(),
                                           progress_log::make(log));
  EXPECT_EQ(8, result->wait(1));
  EXPECT_EQ("等待超时!", result->get_error_msg());
  EXPECT_TRUE(eventually([&] { return server.finished() == 1; }));
  ASSERT_EQ(1u, log->calls().size());
  EXPECT_EQ(8, log->calls()[0][2]);
  EXPECT_NE(std::string::npos, log_text().find("Downlad plugins failed,info:Wait read timeout!"));
}

TEST_F(Download, WaitWithTimeOutReturnsTheCodeOfAnEarlierCompletion) {
  LoopbackServer server(answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  auto result = helper.async_download_file(url_of(server), "", http2::progress_function());
  EXPECT_EQ(0, result->wait(30));
  EXPECT_EQ(0, result->wait(0));
  EXPECT_EQ("", result->get_error_msg());
}

TEST_F(Download, CompletesAnInvalidUrlBeforeReturning) {
  const char* urls[] = {"localhost:8080/x",          "ftp://127.0.0.1/x",
                        "http://",                   "file:///etc/passwd",
                        "http://127.0.0.1/a b",      "http://127.0.0.1/a\r\nX-Injected: 1",
                        "http://127.0.0.1/a\tb",     "http://127.0.0.1/\x7f"};
  for (const char* url : urls) {
    auto log = std::make_shared<progress_log>();
    auto result = helper.async_download_file(url, (dir / "f").string(), progress_log::make(log));
    EXPECT_TRUE(result->complete()) << url;
    EXPECT_EQ(1, result->wait(0)) << url;
    EXPECT_EQ("URL is NOT valid!", result->get_error_msg()) << url;
    ASSERT_EQ(1u, log->calls().size()) << url;
    EXPECT_EQ((progress_log::call{0, 0, 1}), log->calls()[0]) << url;
  }
  EXPECT_FALSE(fs::exists(dir / "f"));
}

TEST_F(Download, TestOnlineTellsReachableFromRefused) {
  EXPECT_FALSE(helper.testOnline("http://127.0.0.1:" + std::to_string(closed_port()) + "/"));
  EXPECT_FALSE(helper.online);
  LoopbackServer server(answer("HTTP/1.0 200 OK\r\n\r\nup"));
  EXPECT_TRUE(helper.testOnline(url_of(server)));
  EXPECT_TRUE(helper.online);
  auto refused = helper.async_download_file(
      "http://127.0.0.1:" + std::to_string(closed_port()) + "/", "", http2::progress_function());
  EXPECT_EQ(3, refused->wait(0));
  EXPECT_EQ("Connect to host failed!", refused->get_error_msg());
}

TEST_F(Download, WaitingOnTheDownloadThreadDoesNotBlockIt) {
  LoopbackServer server(answer("HTTP/1.0 200 OK\r\n\r\nok"));
  const std::string url = url_of(server);
  std::promise<bool> inner;
  auto result = helper.async_download_file(
      url, "", [&](unsigned int, unsigned int, int code) {
        if (code != -1)
          inner.set_value(helper.testOnline(url));
        return true;
      });
  auto answered = inner.get_future();
  ASSERT_EQ(std::future_status::ready, answered.wait_for(std::chrono::seconds(20)));
  EXPECT_FALSE(answered.get());
  EXPECT_EQ(0, result->wait(0));
}

TEST_F(Download, RequestVariantsHandOverBodiesAndLeaveNoTemporaryFile) {
  LoopbackServer json(answer("HTTP/1.0 200 OK\r\n\r\n{\"a\": 1, /* note */ \"b\": [true]}"));
  LoopbackServer not_json(answer("HTTP/1.0 200 OK\r\n\r\n<html>not json"));
  LoopbackServer missing(answer("HTTP/1.0 404 Not Found\r\n\r\n{\"a\": 1}"));
  LoopbackServer text(answer("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody"));

  auto fetch_json = [&](const std::string& url) {
    auto promise = std::make_shared<std::promise<Json::Value>>();
    helper.async_request_url_in_json(url, [promise](const Json::Value& v) { promise->set_value(v); });
    auto future = promise->get_future();
    EXPECT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20))) << url;
    return future.get();
  };
  auto fetch_text = [&](const std::string& url) {
    auto promise = std::make_shared<std::promise<std::pair<int, std::string>>>();
    helper.async_request_url(url, [promise](int code, const std::string& content) {
      promise->set_value({code, content});
    });
    auto future = promise->get_future();
    EXPECT_EQ(std::future_status::ready, future.wait_for(std::chrono::seconds(20))) << url;
    return future.get();
  };

  Json::Value parsed = fetch_json(url_of(json));
  EXPECT_EQ(1, parsed["a"].asInt());
  EXPECT_TRUE(parsed["b"][0].asBool());
  EXPECT_TRUE(temporary_files().empty());

  EXPECT_TRUE(fetch_json(url_of(missing)).isNull());
  EXPECT_TRUE(temporary_files().empty());

  EXPECT_TRUE(fetch_json(url_of(not_json)).isNull());
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_NE(std::string::npos, log_text().find("Parse file to json failed:"));

  EXPECT_TRUE(fetch_json("not a url").isNull());
  EXPECT_TRUE(temporary_files().empty());

  EXPECT_EQ((std::pair<int, std::string>{0, "body"}), fetch_text(url_of(text)));
  EXPECT_EQ((std::pair<int, std::string>{6, "request failed!"}), fetch_text(url_of(missing)));
  EXPECT_TRUE(temporary_files().empty());
}

TEST_F(Download, ListenerAnswersWithTheTimeAndCloses) {
  ASSERT_NE(0, helper.listener_port());
  boost::asio::io_context io;
  tcp::socket socket(io);
  tcp::resolver resolver(io);
  boost::asio::connect(socket, resolver.resolve("localhost", std::to_string(helper.listener_port())));
  std::string line;
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::dynamic_buffer(line), ec);
  EXPECT_EQ(boost::asio::error::eof, ec);
  EXPECT_TRUE(std::regex_match(
      line, std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n")))
      << line;
}

TEST_F(Download, DestoryReleasesAWaitingCaller) {
  LoopbackServer server([](tcp::socket& socket) {
    read_request(socket);
    wait_for_close(socket);
  });
  auto log = std::make_shared<progress_log>();
  auto result = helper.async_download_file(url_of(server), (dir / "f").string(),
                                           progress_log::make(log));
  std::promise<int> waited;
  std::thread waiter([&] { waited.set_value(result->wait(0)); });
  EXPECT_TRUE(eventually([&] { return server.connections() == 1; }));
  helper.destory();
  auto code = waited.get_future();
  // A waiter that stayed blocked would hang here until the test's time limit.
  waiter.join();
  EXPECT_EQ(kAborted, code.get());
  EXPECT_NE(std::string::npos, log_text().find("Stop io_service!"));
  ASSERT_EQ(1u, log->calls().size());
  EXPECT_EQ(kAborted, log->calls()[0][2]);

  // A stopped service ends new downloads at once.
  auto late = helper.async_download_file(url_of(server), "", http2::progress_function());
  EXPECT_TRUE(late->complete());
  EXPECT_EQ(kAborted, late->wait(0));
}

} // namespace

namespace {

// The addresses "localhost" resolves to, in the resolver's order.
std::vector<boost::asio::ip::address> localhost_addresses() {
  boost::asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  std::vector<boost::asio::ip::address> addresses;
  for (const auto& entry : resolver.resolve("localhost", "80", tcp::resolver::flags(), ec))
    addresses.push_back(entry.endpoint().address());
  return addresses;
}

TEST(DualStack, TriesTheNextAddressAfterARefusal) {
  auto addresses = localhost_addresses();
  bool v6_first = addresses.size() >= 2 && addresses[0].is_v6() && addresses[1].is_v4();
  if (!v6_first) {
    if (std::getenv("FENDREL_NET_IN_NAMESPACE"))
      GTEST_SKIP() << "the private hosts file did not take effect";
    // Run this test again in a private mount namespace whose hosts file maps
    // localhost to ::1 first and 127.0.0.1 second.
    fs::path hosts = scratch() / "hosts";
    std::ofstream(hosts.string()) << "::1 localhost\n127.0.0.1 localhost\n";
    const std::string enter = "unshare -rm sh -c 'mount --bind " + hosts.string() + " /etc/hosts && ";
    if (std::system((enter + "true' >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "localhost resolves to one address here, and no private mount namespace "
                      "is available to give it two";
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string command = enter + "FENDREL_NET_IN_NAMESPACE=1 exec " + self +
                          " --gtest_filter=DualStack.TriesTheNextAddressAfterARefusal' 2>&1";
    std::string output;
    FILE* child = ::popen(command.c_str(), "r");
    ASSERT_NE(nullptr, child);
    char chunk[512];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, child))
      output.append(chunk, n);
    int status = ::pclose(child);
    if (output.find("[  SKIPPED ]") != std::string::npos)
      GTEST_SKIP() << output;
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
    return;
  }
  // Only 127.0.0.1 listens: ::1 refuses, then the second address answers.
  LoopbackServer server(answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"), "127.0.0.1");
  http2::NetWorkHelper helper;
  helper.initialize();
  auto result = helper.async_download_file("http://localhost:" + std::to_string(server.port()) + "/",
                                           "", http2::progress_function());
  EXPECT_EQ(0, result->wait(0));
  EXPECT_EQ(2u, result->readed_length());
  EXPECT_EQ(1, server.connections());
  helper.destory();
}

} // namespace

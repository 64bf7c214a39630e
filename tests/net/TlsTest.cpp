// https downloads against a local TLS server with a test CA made at run time.
#include "net/NetWorkHelper.h"

#include "tests/net/LoopbackServer.h"
#include "tests/net/NetTestSupport.h"
#include "tests/net/private_network.h"

#include <boost/asio/ssl.hpp>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace fs = boost::filesystem;
using namespace nettest;

namespace {

// Runs a shell command quietly; true when it succeeded.
bool run(const std::string& command) {
  // The status is 0 only when the shell ran and the command exited with 0; a failed start or a
  // signal counts as failure too.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A test CA, a server certificate it signed for "localhost", and a
// self-signed certificate for "localhost" that nobody trusts.
struct test_pki {
  fs::path folder;
  // Stays false unless all the openssl commands succeed; SetUp then skips the tests instead of
  // failing them.
  bool made = false;

  test_pki() {
    folder = scratch() / "pki";
    fs::create_directories(folder);
    const std::string d = folder.string();
    const std::string ext = d + "/server.ext";
    {
      // The inner scope closes the stream, so the extension is on disk before openssl reads it for
      // the signing below.
      std::ofstream out(ext);
      out << "subjectAltName=DNS:localhost\n";
    }
    // The order matters: signing the server certificate needs the CA key and the request from the
    // two steps before it. The first failing command stops the chain.
    made = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=FendrelTestCA"
               " -keyout " + d + "/ca.key -out " + d + "/ca.pem") &&
           run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
               " -keyout " + d + "/server.key -out " + d + "/server.csr") &&
           run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + d + "/server.pem") &&
           run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
               " -addext subjectAltName=DNS:localhost"
               " -keyout " + d + "/rogue.key -out " + d + "/rogue.pem");
  }
};

// A TLS server that answers every request with `response` and ends the
// session with close_notify (or without, when `clean_close` is false).
LoopbackServer::script tls_answer(const fs::path& cert, const fs::path& key,
                                  const std::string& response, bool clean_close = true) {
  // Shared with the returned script, so the context outlives this function and stays valid for
  // each connection the script serves.
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  context->use_certificate_chain_file(cert.string());
  context->use_private_key_file(key.string(), boost::asio::ssl::context::pem);
  return [context, response, clean_close](tcp::socket& socket) {
    // The stream only refers to the socket; the caller still owns it after the script returns.
    boost::asio::ssl::stream<tcp::socket&> stream(socket, *context);
    boost::system::error_code ec;
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    // A client that rejects the certificate makes the handshake fail, so the script ends here
    // without sending the response.
    if (ec)
      return;
    std::string request;
    char c;
    // Reads single bytes so that it stops exactly at the blank line; a request that never has one
    // ends the loop at 65536 bytes.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      if (boost::asio::read(stream, boost::asio::buffer(&c, 1), ec) != 1)
        return;
      request.push_back(c);
    }
    boost::asio::write(stream, boost::asio::buffer(response), ec);
    // Sends close_notify without waiting for the client's own. Without this call the client sees
    // the connection end with no sign that the TLS session was finished.
    if (clean_close)
      SSL_shutdown(stream.native_handle());
  };
}

class Tls : public ::testing::Test {
protected:
  // The certificates are made once for the suite, because each set costs four openssl runs.
  static void SetUpTestSuite() {
    pki_ = new test_pki();
    if (pki_->made) {
      // The rogue certificate is never added, which RefusesAnUntrustedCertificate depends on.
      ASSERT_TRUE(stream_http::add_trusted_ca_file((pki_->folder / "ca.pem").string()));
    }
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  void SetUp() override {
    if (!pki_->made)
      GTEST_SKIP() << "the openssl command could not make the test certificates";
    helper.initialize();
  }
  void TearDown() override { helper.destory(); }

  // Downloads to one fixed file, waits for the end and returns the result code, 0 for success. The
  // body is read back only after the wait, when the download is over.
  int fetch(const std::string& url, std::string* body = nullptr) {
    fs::path file = scratch() / "tls-body";
    // Removed first, so that a failed download cannot hand back the body of an earlier one.
    fs::remove(file);
    auto result = helper.async_download_file(url, file.string(), http2::progress_function());
    int code = result->wait(0);
    if (body)
      *body = read_file(file);
    return code;
  }

  static test_pki* pki_;
  http2::NetWorkHelper helper;
};

test_pki* Tls::pki_ = nullptr;

const std::string kHello = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";

TEST_F(Tls, FetchesFromAServerTheTestCaVouchesFor) {
  LoopbackServer server(tls_answer(pki_->folder / "server.pem", pki_->folder / "server.key", kHello));
  std::string body;
  EXPECT_EQ(0, fetch("https://localhost:" + std::to_string(server.port()) + "/x", &body));
  EXPECT_EQ("hello", body);
}

TEST_F(Tls, RefusesAServerNamedOtherwise) {
  LoopbackServer server(tls_answer(pki_->folder / "server.pem", pki_->folder / "server.key", kHello));
  EXPECT_EQ(3, fetch("https://127.0.0.1:" + std::to_string(server.port()) + "/x"));
}

// The name is right here, so the refusal comes from the missing trust alone.
TEST_F(Tls, RefusesAnUntrustedCertificate) {
  LoopbackServer server(tls_answer(pki_->folder / "rogue.pem", pki_->folder / "rogue.key", kHello));
  EXPECT_EQ(3, fetch("https://localhost:" + std::to_string(server.port()) + "/x"));
}

// With a declared length of 5, the five bytes of "hello" prove the body complete, and a missing
// close_notify changes nothing. Without a length the end of the connection is the only mark of the
// body's end, so a cut-off body would look the same and the download must fail.
TEST_F(Tls, AcceptsAnUncleanEndOnlyAfterTheDeclaredLength) {
  LoopbackServer declared(tls_answer(pki_->folder / "server.pem", pki_->folder / "server.key",
                                     kHello, false));
  EXPECT_EQ(0, fetch("https://localhost:" + std::to_string(declared.port()) + "/x"));
  LoopbackServer undeclared(tls_answer(pki_->folder / "server.pem", pki_->folder / "server.key",
                                       "HTTP/1.0 200 OK\r\n\r\nhello", false));
  EXPECT_NE(0, fetch("https://localhost:" + std::to_string(undeclared.port()) + "/x"));
}

TEST_F(Tls, DoesNotFetchHttpsAsPlainText) {
  // A plain HTTP server on the port: the handshake fails, nothing is fetched.
  LoopbackServer server([](tcp::socket& socket) {
    send(socket, "HTTP/1.0 200 OK\r\n\r\nplain");
  });
  EXPECT_EQ(3, fetch("https://localhost:" + std::to_string(server.port()) + "/x"));
}

// The default ports are only seen on the real port numbers: the test runs
// itself again in a private network namespace, where nothing but loopback
// exists and 443 and 80 are free.
// Runs `script` on the first connection to 127.0.0.1:port; the destructor
// ends the wait when nobody came.
class fixed_port_server {
public:
  // The acceptor listens before the constructor returns, so a client may connect at once. A port
  // already in use makes it throw.
  fixed_port_server(unsigned short port, LoopbackServer::script script)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)),
        thread_([this, script] {
          tcp::socket socket(io_);
          boost::system::error_code ec;
          acceptor_.accept(socket, ec);
          // The destructor sets stopping_ before it connects, so an accept woken that way leaves
          // without running the script.
          if (ec || stopping_)
            return;
          script(socket);
          socket.shutdown(tcp::socket::shutdown_both, ec);
        }) {}
  // Connects to its own port to release a blocked accept, then joins. When the script has already
  // run, the extra connection is simply not accepted.
  ~fixed_port_server() {
    stopping_ = true;
    boost::system::error_code ignored;
    tcp::socket waker(io_);
    waker.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  // Declared last, because the thread uses the other members as soon as it starts.
  std::thread thread_;
};

TEST(DefaultPorts, UrlWithoutAPortGoesToThePortOfItsScheme) {
  // Root can make the namespace directly; another user needs -r, which maps them to root in a new
  // user namespace.
  const std::string unshare = ::geteuid() == 0 ? "unshare -n" : "unshare -rn";
  // A trial run with a harmless command tells a system without this feature from a child that
  // really fails.
  if (!run(unshare + " true"))
    GTEST_SKIP() << "no private network namespace can be made here";
  // Resolved here, because in the command line /proc/self/exe would name whichever program opens
  // it.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(kNamespaceChild) + "=1 timeout -k 5 120 " + unshare +
                              " '" + self + "' --gtest_filter=Tls.DISABLED_DefaultPortsChildSide" +
                              " --gtest_also_run_disabled_tests </dev/null";
  // Called directly, not through run, so the child's output stays visible when it fails.
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The prefix keeps this out of a normal run, and the check below covers a run that includes
// disabled tests.
TEST_F(Tls, DISABLED_DefaultPortsChildSide) {
  if (!std::getenv(kNamespaceChild))
    GTEST_SKIP() << "runs only inside a private network namespace";
  ASSERT_TRUE(bring_loopback_up());
  std::string body;
  {
    // The scope ends this server and joins its thread before the next one starts. The URL has no
    // port, so only a client that picks 443 itself can get an answer.
    fixed_port_server server(443, tls_answer(pki_->folder / "server.pem",
                                             pki_->folder / "server.key", kHello));
    EXPECT_EQ(0, fetch("https://localhost/x", &body));
    EXPECT_EQ("hello", body);
  }
  {
    // The same URL shape with http must reach port 80; the different body shows that the answer
    // came from this server.
    fixed_port_server server(80, [](tcp::socket& socket) {
      read_request(socket);
      send(socket, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nplain");
    });
    EXPECT_EQ(0, fetch("http://localhost/x", &body));
    EXPECT_EQ("plain", body);
  }
}

} // namespace

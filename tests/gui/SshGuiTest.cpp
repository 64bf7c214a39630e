// External sharing from the main window through a private OpenSSH server on
// loopback: the account typed into the login dialog, the tunnel our own
// plugin opens, a file fetched through it, and the tunnel gone after stop.
#include "GuiTestEnvironment.h"
#include "TestableDialog.h"

#include "common/JsonConfig.h"
#include "common/program.h"
#include "tests/plugins/sshd_server.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

const bool installed = (guitest::Install(false), true);

namespace fs = boost::filesystem;

// The forward listens on every address of the server, so a second loopback
// address stands in for the server's public one.
const char kPublicHost[] = "127.0.0.2";
const char kTunnelJson[] = R"({"public_host": "127.0.0.2"})";
const wchar_t kConnected[] = L"外网共享成功,地址:";

const char kPassword[] = "tunnel-pass-1";
// openssl passwd -6 -salt fendrelsalt tunnel-pass-1
const char kPasswordHash[] =
    "$6$fendrelsalt$pt681nmyTx9vmlt9zWZyZv34K9.TuXW8.kZBfdkO9pgpscuNYo1WVKqhRDGTNAbCUxVZeou5bns29K"
    "51YDzLt.";

JsonConfig* Store() {
  return JsonConfig::GetInstance(http::server2::g_program_name, guitest::DataFolder().c_str());
}

// A connected TCP socket to ip:port, or -1.
int Connect(const std::string& ip, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
    return fd;
  ::close(fd);
  return -1;
}

bool Listens(const std::string& ip, unsigned short port) {
  const int fd = Connect(ip, port);
  if (fd < 0)
    return false;
  ::close(fd);
  return true;
}

// Connections of this machine to `port` on loopback that a process still
// holds: established, or closed by the other side and never by this one.
int HeldConnectionsTo(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  int held = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const std::size_t colon = remote.find(':');
    if (colon == std::string::npos)
      continue;
    const unsigned long remotePort = std::stoul(remote.substr(colon + 1), nullptr, 16);
    if (remotePort == port && (state == "01" || state == "08"))
      ++held;
  }
  return held;
}

struct Answer {
  std::string status;
  std::string body;
  bool complete = false;  // the server closed: the body is all there is
};

// One GET; reads until the server closes or a minute passes.
Answer Get(const std::string& ip, unsigned short port, const std::string& target) {
  Answer answer;
  const int fd = Connect(ip, port);
  if (fd < 0)
    return answer;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + ip + "\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return answer;
  }
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0)
      continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      answer.complete = true;
      break;
    }
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  answer.status = raw.substr(0, raw.find("\r\n"));
  const std::size_t end = raw.find("\r\n\r\n");
  if (end != std::string::npos)
    answer.body = raw.substr(end + 4);
  return answer;
}

class GuiSsh : public ::testing::Test {
protected:
  void SetUp() override {
    guitest::WriteSettings(R"({"address":"127.0.0.1"})");
    const fs::path data = guitest::DataFolder();
    m_base = data.parent_path() / "ssh";
    fs::remove_all(m_base);
    fs::create_directories(m_base / "home" / ".ssh");
    fs::permissions(m_base / "home" / ".ssh", fs::owner_all);

    // The program's own copy comes first; beside the test executable there is none.
    fs::copy_file(FENDREL_SSH_PLUGIN, data / "proxy_client_online.api",
                  fs::copy_options::overwrite_existing);
    fs::remove(data / "known_hosts");
    sshtest::write_text((data / "tunnel.json").string(), kTunnelJson);

    // Nothing of the machine's own SSH set-up may take part.
    if (const char* home = std::getenv("HOME"))
      m_oldHome = home;
    ::setenv("HOME", (m_base / "home").c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");

    m_folder = m_base / "share";
    fs::create_directories(m_folder);
    m_bytes = sshtest::patterned_bytes(3 * 1024 * 1024 + 17);
    sshtest::write_text((m_folder / "data.bin").string(), m_bytes, 0644);

    m_sshd = std::make_unique<sshtest::sshd_server>((m_base / "sshd").string(),
                                                    sshtest::free_port());
    guitest::TakeDialogs();
    m_dialog = OpenSharingDialog(m_folder.string(), sshtest::free_port());
  }

  void TearDown() override {
    guitest::SetDialogResponder(nullptr);
    m_dialog->Destroy();
    guitest::Pump();
    m_sshd.reset();
    if (m_oldHome.empty())
      ::unsetenv("HOME");
    else
      ::setenv("HOME", m_oldHome.c_str(), 1);
  }

  std::string Account() const {
    return sshtest::user_name() + "@127.0.0.1:" + std::to_string(m_sshd->port());
  }

  void MakeUserKey() {
    const std::string key = (m_base / "home" / ".ssh" / "id_ed25519").string();
    ASSERT_EQ(sshtest::run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C",
                                    "fendrel-gui-test", "-f", key}),
              0);
    m_sshd->authorize(key + ".pub");
  }

  // On the account page, "用户设置", the two fields filled in and "确定"
  // pressed; then back to the service page.
  void LogIn(const std::string& account, const std::string& password) {
    m_dialog->Activate(L"外网设置");
    guitest::SetDialogResponder([&](wxDialog& login) {
      std::vector<wxTextCtrl*> fields;
      for (wxWindow* child : login.GetChildren())
        if (auto* field = dynamic_cast<wxTextCtrl*>(child))
          fields.push_back(field);
      if (fields.size() != 2u) {
        ADD_FAILURE() << "the login dialog has " << fields.size() << " text fields";
        return wxID_CANCEL;
      }
      fields[0]->ChangeValue(wxString::FromUTF8(account));
      fields[1]->ChangeValue(wxString::FromUTF8(password));
      Click(login.FindWindow(1031));
      return wxID_OK;
    });
    Click(m_dialog->m_accountSettingsButton);
    guitest::SetDialogResponder(nullptr);
    const auto dialogs = guitest::TakeDialogs();
    EXPECT_EQ(dialogs.size(), 1u) << "a message box came with the login";
    EXPECT_EQ(m_dialog->m_userNameValue->GetLabel(), wxString::FromUTF8(account));
    m_dialog->Activate(L"主界面");
  }

  void StartWithExternalSharing() {
    if (!m_dialog->m_proxyCheck->GetValue())
      Toggle(m_dialog->m_proxyCheck);
    Click(m_dialog->m_startButton);
  }

  wxString Status() const { return m_dialog->m_statusText->GetLabel(); }

  // Waits for the connected line; the forwarded port it names, or 0.
  unsigned short WaitConnected() {
    if (!guitest::PumpUntil([&] { return Status().StartsWith(kConnected); }, 30)) {
      ADD_FAILURE() << "the status line shows " << Status().utf8_string() << "\n"
                    << m_sshd->log();
      return 0;
    }
    std::smatch m;
    const std::string line = Status().utf8_string();
    if (!std::regex_match(line, m, std::regex(R"(.*:http://127\.0\.0\.2:(\d+)/)"))) {
      ADD_FAILURE() << "no external address in " << line;
      return 0;
    }
    return static_cast<unsigned short>(std::stoi(m[1]));
  }

  // Fetches the shared file through the tunnel and compares every byte.
  void ExpectFileThrough(unsigned short forwarded) {
    const Answer answer = Get(kPublicHost, forwarded, "/data.bin");
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.body.size(), m_bytes.size());
    EXPECT_TRUE(answer.body == m_bytes) << "the bytes differ";
  }

  // Every run lets go of its connection to the SSH server when it ends.
  void ExpectNoSshConnectionLeft() {
    EXPECT_TRUE(guitest::PumpUntil([&] { return HeldConnectionsTo(m_sshd->port()) == 0; }, 15))
        << HeldConnectionsTo(m_sshd->port()) << " connection(s) to sshd still open";
  }

  // Stop: the local service and the tunnel end, so the forwarded port goes.
  void StopAndExpectTunnelGone(unsigned short forwarded) {
    Click(m_dialog->m_stopButton);
    EXPECT_TRUE(m_dialog->m_startButton->IsEnabled());
    ExpectNoSshConnectionLeft();
    EXPECT_TRUE(guitest::PumpUntil([&] { return !Listens(kPublicHost, forwarded); }, 15))
        << "the forwarded port still answers after stop";
  }

  fs::path m_base;
  fs::path m_folder;
  std::string m_bytes;
  std::string m_oldHome;
  std::unique_ptr<sshtest::sshd_server> m_sshd;
  TestableDialog* m_dialog = nullptr;
};

TEST_F(GuiSsh, KeyLoginSharesTheFolderThroughTheServerUntilStop) {
  MakeUserKey();
  ASSERT_TRUE(m_sshd->start()) << m_sshd->log();
  // No password: the key logs in.
  LogIn(Account(), "");
  EXPECT_EQ(Store()->get_string("username", ""), Account());
  StartWithExternalSharing();

  const unsigned short forwarded = WaitConnected();
  ASSERT_NE(forwarded, 0);
  const wxString url = wxString::Format(wxS("http://%s:%u/"), kPublicHost, forwarded);
  EXPECT_TRUE(m_dialog->m_externalUrlLink->IsShown());
  EXPECT_EQ(m_dialog->m_externalUrlLink->GetLabel(), url);
  EXPECT_EQ(m_dialog->m_externalUrlLink->GetURL(), url);
  EXPECT_EQ(Store()->get_string("www", ""), url.utf8_string());
  EXPECT_NE(sshtest::read_text(guitest::DataFolder() + "/known_hosts")
                .find("[127.0.0.1]:" + std::to_string(m_sshd->port())),
            std::string::npos)
      << "the host key was not recorded";

  // The local address at start, then the external one three seconds after
  // the connection.
  ASSERT_TRUE(guitest::PumpUntil([&] { return m_dialog->m_browsed.size() >= 2; }, 15))
      << "the browser timer did not fire";
  EXPECT_EQ(m_dialog->m_browsed.size(), 2u);
  EXPECT_EQ(m_dialog->m_browsed[1], url);
  // By now the tunnel has checked its own address: no warning replaced the line.
  EXPECT_EQ(Status(), wxString(kConnected) + url);

  EXPECT_NE(Get(kPublicHost, forwarded, "/").body.find("data.bin"), std::string::npos);
  ExpectFileThrough(forwarded);
  guitest::SaveScreenshot(m_dialog, "ssh-connected");

  StopAndExpectTunnelGone(forwarded);
  EXPECT_TRUE(guitest::TakeDialogs().empty());
}

TEST_F(GuiSsh, PasswordTypedInTheLoginDialogLogsInAfterAWrongOne) {
  if (::getuid() != 0)
    GTEST_SKIP() << "password logins need a private /etc/shadow, which needs root";
  sshtest::sshd_options options;
  options.password_hash = kPasswordHash;
  ASSERT_TRUE(m_sshd->start(options)) << m_sshd->log();

  // No key anywhere: a wrong password ends the tunnel with a message that
  // says what to check, without restarts and without the password.
  LogIn(Account(), "wrong-password");
  StartWithExternalSharing();
  EXPECT_TRUE(guitest::PumpUntil([&] { return Status().Contains(L"不接受账号"); }, 30))
      << "the status line shows " << Status().utf8_string();
  EXPECT_FALSE(Status().Contains(wxS("wrong-password")));
  EXPECT_EQ(m_dialog->m_browsed.size(), 1u) << "only the local address";
  ExpectNoSshConnectionLeft();
  Click(m_dialog->m_stopButton);

  LogIn(Account(), kPassword);
  StartWithExternalSharing();
  const unsigned short forwarded = WaitConnected();
  ASSERT_NE(forwarded, 0);
  ExpectFileThrough(forwarded);
  EXPECT_EQ(Store()->get_string("password", ""), kPassword);
  Store()->save();
  EXPECT_EQ(guitest::ReadSettings().find(kPassword), std::string::npos)
      << "the password is in the settings file in the clear";
  StopAndExpectTunnelGone(forwarded);
}

TEST_F(GuiSsh, APublicUrlIsShownAndAPasswordOverPlainHttpIsPointedOut) {
  MakeUserKey();
  ASSERT_TRUE(m_sshd->start()) << m_sshd->log();
  LogIn(Account(), "");

  // A share password and the plain address: the notice follows the connected line.
  Store()->set_json("share_password", Json::Value("share-secret-1"));
  StartWithExternalSharing();
  ASSERT_TRUE(guitest::PumpUntil([&] { return Status().Contains(L"明文"); }, 30))
      << "the status line shows " << Status().utf8_string() << "\n" << m_sshd->log();
  EXPECT_TRUE(Status().Contains(wxS("public_url"))) << Status().utf8_string();
  EXPECT_TRUE(Status().Contains(wxS("https://"))) << Status().utf8_string();
  EXPECT_TRUE(m_dialog->m_externalUrlLink->IsShown());
  EXPECT_TRUE(m_dialog->m_externalUrlLink->GetURL().StartsWith(wxS("http://127.0.0.2:")));
  guitest::SaveScreenshot(m_dialog, "ssh-plain-http-notice");
  Click(m_dialog->m_stopButton);
  ExpectNoSshConnectionLeft();

  // The address of a TLS proxy: shown, stored and opened, nothing pointed out.
  const wxString url = wxS("https://share.fendrel.invalid/files/");
  sshtest::write_text(guitest::DataFolder() + "/tunnel.json",
                      R"({"public_host": "127.0.0.2", "public_url": ")" + url.utf8_string() + "\"}");
  const std::size_t browsed = m_dialog->m_browsed.size();
  StartWithExternalSharing();
  ASSERT_TRUE(guitest::PumpUntil([&] { return Status() == wxString(kConnected) + url; }, 30))
      << "the status line shows " << Status().utf8_string();
  EXPECT_EQ(m_dialog->m_externalUrlLink->GetLabel(), url);
  EXPECT_EQ(m_dialog->m_externalUrlLink->GetURL(), url);
  EXPECT_EQ(Store()->get_string("www", ""), url.utf8_string());
  // The local address, then three seconds later the external one; the line stays.
  ASSERT_TRUE(guitest::PumpUntil([&] { return m_dialog->m_browsed.size() >= browsed + 2; }, 15));
  EXPECT_EQ(m_dialog->m_browsed.back(), url);
  EXPECT_EQ(Status(), wxString(kConnected) + url);
  Click(m_dialog->m_stopButton);
  ExpectNoSshConnectionLeft();
  Store()->set_json("share_password", Json::Value(""));
}

} // namespace

// The SSH tunnel client: connect, check the host key, log in, ask for the
// remote forward, then bridge forwarded connections until stopped or lost.
#include "plugins/ssh_tunnel/tunnel_client.h"

#include "plugins/ssh_tunnel/backoff.h"
#include "plugins/ssh_tunnel/channel_bridge.h"
#include "plugins/ssh_tunnel/proxy_header.h"

#include <libssh/callbacks.h>
#include <libssh/server.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fendrel_tunnel {

namespace {

using namespace std::chrono_literals;

constexpr auto connect_time = 15s;   // name lookup and TCP connect
constexpr auto handshake_time = 20s; // greeting and key exchange
constexpr auto login_time = 30s;     // every login method together
constexpr auto forward_time = 15s;   // the server's answer to the forward
constexpr auto probe_time = 10s;     // the check of the external address
constexpr std::size_t max_bridges = 256;

// Codes above zero end the tunnel until the user changes something.
constexpr int code_lost = -1;
constexpr int code_account = 1;
constexpr int code_login = 2;
constexpr int code_host_key = 3;
constexpr int code_forward = 4;
constexpr int code_settings = 5;
constexpr int code_parameters = 6;

enum probe_states { probe_pending = 0, probe_reachable, probe_unreachable, probe_ended };

const char* const stopped_text = "外网服务已停止。";

std::string describe(const ssh_account& account) {
  return url_host(account.host) + ":" + std::to_string(account.port);
}

void wipe(std::string& secret) {
  // A plain memset before the free may be dropped by the optimiser.
  volatile char* p = secret.empty() ? nullptr : &secret[0];
  for (std::size_t i = 0; p && i < secret.size(); ++i)
    p[i] = 0;
  secret.clear();
}

// Encrypted key files are skipped rather than asked about on a terminal.
int no_passphrase(const char*, char*, size_t, int, int, void*) { return -1; }

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

} // namespace

tunnel_client::tunnel_client(const void* reserved, const char* username, const char* password,
                             proxy_success_callback on_success, proxy_failed_callback on_failed)
    : account_text_(username ? username : ""), password_(password ? password : ""),
      on_success_(on_success), on_failed_(on_failed) {
  ssh_init();
  const std::string folder = data_folder();
  known_hosts_ = folder + "/known_hosts";
  const std::string home = home_folder();
  if (!home.empty())
    ssh_dir_ = home + "/.ssh";

  std::string parameters;
  if (const auto* data = static_cast<const reserved_data*>(reserved))
    if (data->parameters && data->parameters_length > 0)
      parameters.assign(data->parameters, static_cast<std::size_t>(data->parameters_length));

  if (!stop_.valid()) {
    init_fault_ = {code_lost, "系统资源不足,外网服务无法启动,稍后自动重试。"};
    return;
  }
  if (account_text_.empty()) {
    init_fault_ = {code_account,
                   "没有设置SSH账号:请在登录框里填写 用户名@服务器 或 用户名@服务器:端口。"};
    return;
  }
  account_ = parse_account(account_text_);
  if (!account_) {
    init_fault_ = {code_account, "SSH账号格式不对:请写成 用户名@服务器 或 用户名@服务器:端口,"
                                 "例如 alice@example.com 或 alice@example.com:2222。"};
    return;
  }
  local_port_ = parse_port(parameter_value(parameters, "port").value_or(""));
  if (local_port_ == 0) {
    init_fault_ = {code_parameters, "外网服务没有收到本地端口,请重启共享后再试。"};
    return;
  }
  // Absent from older programs: their visitors all look like loopback.
  proxied_port_ = parse_port(parameter_value(parameters, "proxy_port").value_or(""));
  // The share's own address; without one, the loopback address.
  const std::string local_host = parameter_value(parameters, "address").value_or("");
  if (!local_host.empty()) {
    if (!valid_host(local_host)) {
      init_fault_ = {code_parameters, "外网服务收到的本地地址无效,请检查共享的监听地址。"};
      return;
    }
    local_host_ = local_host;
  }
  const std::string settings_path = folder + "/tunnel.json";
  if (!folder.empty() && file_exists(settings_path)) {
    std::ifstream in(settings_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string why;
    if (!in || !parse_tunnel_options(text.str(), options_, why))
      init_fault_ = {code_settings, "设置文件 " + settings_path + " 有错(" +
                                        (why.empty() ? std::string("无法读取") : why) +
                                        "):请改正或删除它。"};
  }
}

tunnel_client::~tunnel_client() {
  finish_probe();
  wipe(password_);
  auto it = answers_.find("account.password");
  if (it != answers_.end())
    wipe(it->second);
  ssh_finalize();
}

void tunnel_client::stop() {
  stop_.raise();
  std::lock_guard<std::mutex> lock(probe_mutex_);
  if (probe_stop_)
    probe_stop_->raise();
}

void tunnel_client::sleep() {
  const auto deadline = steady::now() + process_pacing().take_pause();
  while (!stop_.raised() && steady::now() < deadline)
    stop_.wait(-1, 0, time_left(deadline));
}

void tunnel_client::set_value(std::string& field, const std::string& value) {
  std::lock_guard<std::mutex> lock(values_mutex_);
  field = value;
}

const char* tunnel_client::get_config(const char* name) {
  if (!name)
    return nullptr;
  const std::string key = name;
  std::lock_guard<std::mutex> lock(values_mutex_);
  std::string value;
  if (key == "error.code")
    value = error_code_;
  else if (key == "error.msg")
    value = error_msg_;
  else if (key == "remote.url")
    value = remote_url_;
  else if (key == "remote.reachable")
    value = reachable_;
  else if (key == "remote.userRegType")
    value = "1";
  else if (key == "account.level")
    value = "0";
  else if (key == "account.username")
    value = account_text_;
  else if (key == "account.password")
    value = password_;
  else
    return nullptr;
  std::string& slot = answers_[key];
  slot = value;
  return slot.c_str();
}

const char* tunnel_client::last_info() {
  std::lock_guard<std::mutex> lock(values_mutex_);
  std::string& slot = answers_["\n last_info"];
  slot = last_info_;
  return slot.c_str();
}

int tunnel_client::run() {
  {
    std::lock_guard<std::mutex> lock(values_mutex_);
    error_code_ = "0";
    error_msg_.clear();
    reachable_.clear();
  }
  probe_state_.store(probe_pending);
  outcome result = stop_.raised() ? outcome{0, stopped_text} : run_session();
  process_pacing().run_ended();
  {
    std::lock_guard<std::mutex> lock(values_mutex_);
    error_code_ = std::to_string(result.code);
    error_msg_ = result.message;
    if (result.code != 0)
      last_info_ = result.message;
  }
  // No lock held: the program reads get_config and last_info from inside.
  if (result.code != 0 && on_failed_)
    on_failed_(result.code);
  return result.code;
}

tunnel_client::outcome tunnel_client::interrupted(net_result why, const std::string& what) const {
  if (why == net_result::stopped || stop_.raised())
    return {0, stopped_text};
  return {code_lost, "SSH服务器 " + describe(*account_) + " 在" + what + "时没有及时回应,稍后自动重试。"};
}

template <class Step>
net_result tunnel_client::drive(ssh_session session, Step step, int again,
                                steady::time_point deadline, int& result) {
  for (;;) {
    result = step();
    if (result != again)
      return net_result::ok;
    if (stop_.raised())
      return net_result::stopped;
    if (steady::now() >= deadline)
      return net_result::timed_out;
    const bool sending = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
    stop_.wait(ssh_get_fd(session), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)),
               std::min<std::chrono::milliseconds>(50ms, time_left(deadline)));
  }
}

tunnel_client::outcome tunnel_client::run_session() {
  if (init_fault_.code != 0)
    return init_fault_;

  std::string detail;
  const net_result local = lookup_address(local_host_, local_port_, steady::now() + connect_time,
                                          stop_, local_address_, local_address_length_, detail);
  if (local == net_result::stopped)
    return {0, stopped_text};
  if (local != net_result::ok)
    return {code_lost, "找不到共享的本地地址 " + local_host_ + "(" + detail + "),稍后自动重试。"};
  if (proxied_port_ != 0) {
    sockaddr_in proxied{};
    proxied.sin_family = AF_INET;
    proxied.sin_port = htons(static_cast<uint16_t>(proxied_port_));
    proxied.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local_address_ = sockaddr_storage{};
    std::memcpy(&local_address_, &proxied, sizeof proxied);
    local_address_length_ = sizeof proxied;
  }

  connect_outcome connection =
      connect_tcp(account_->host, account_->port, steady::now() + connect_time, stop_);
  if (connection.result != net_result::ok) {
    if (connection.result == net_result::stopped)
      return {0, stopped_text};
    return {code_lost, "连接SSH服务器 " + describe(*account_) + " 失败(" + connection.detail +
                           "),稍后自动重试。"};
  }

  ssh_callbacks_struct callbacks{};
  callbacks.auth_function = no_passphrase;
  ssh_callbacks_init(&callbacks);

  ssh_session session = ssh_new();
  if (!session) {
    ::close(connection.fd);
    return {code_lost, "系统资源不足,外网服务无法启动,稍后自动重试。"};
  }
  ssh_set_callbacks(session, &callbacks);
  forwarding_ = false;
  bridge_count_ = 0;
  ssh_set_message_callback(session, &tunnel_client::on_message, this);
  outcome result = open_session(session, connection.fd);
  if (result.code == 0 && !stop_.raised())
    result = check_host_key(session);
  if (result.code == 0 && !stop_.raised())
    result = authenticate(session);
  if (result.code == 0 && !stop_.raised())
    result = request_forward(session);
  if (result.code == 0 && !stop_.raised())
    result = bridge(session);
  if (result.code == 0)
    result = {0, stopped_text};
  finish_probe();
  drop_arrived();
  // libssh 0.10 never closes a socket given through SSH_OPTIONS_FD, except on
  // some of its own error paths (then its fd reads -1). Left open, the server
  // keeps the session and its public port after stop.
  const bool socket_ours = ssh_get_fd(session) == connection.fd;
  ssh_disconnect(session);
  ssh_free(session);
  if (socket_ours)
    ::close(connection.fd);
  return result;
}

tunnel_client::outcome tunnel_client::open_session(ssh_session session, int fd) {
  const int verbosity = SSH_LOG_NOLOG;
  const int port = account_->port;
  const bool process_config = false;
  socket_t socket = fd;
  // The user's ssh_config is not read: its aliases and proxy commands would
  // change where this session goes behind the window's back.
  ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(session, SSH_OPTIONS_HOST, account_->host.c_str());
  ssh_options_set(session, SSH_OPTIONS_PORT, &port);
  ssh_options_set(session, SSH_OPTIONS_USER, account_->user.c_str());
  // Key files from $HOME/.ssh: libssh would take the home folder from the
  // password database, which is not where a test or a sandbox puts it.
  if (!ssh_dir_.empty())
    ssh_options_set(session, SSH_OPTIONS_SSH_DIR, ssh_dir_.c_str());
  ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts_.c_str());
  ssh_options_set(session, SSH_OPTIONS_FD, &socket);
  ssh_set_blocking(session, 0);

  int rc = SSH_ERROR;
  const net_result waited = drive(
      session, [&] { return ssh_connect(session); }, SSH_AGAIN, steady::now() + handshake_time, rc);
  if (waited != net_result::ok)
    return interrupted(waited, "握手");
  if (rc != SSH_OK)
    return {code_lost, "与SSH服务器 " + describe(*account_) + " 握手失败(" +
                           ssh_get_error(session) + "),稍后自动重试。"};
  return {};
}

tunnel_client::outcome tunnel_client::check_host_key(ssh_session session) {
  const std::string host = describe(*account_);
  // libssh reads a file it cannot open as no file, and would block on a pipe.
  struct stat st {};
  const bool unreadable = ::stat(known_hosts_.c_str(), &st) == 0
                              ? !S_ISREG(st.st_mode) || ::access(known_hosts_.c_str(), R_OK) != 0
                              : errno != ENOENT;
  if (unreadable)
    return {code_host_key, "无法读取记录主机密钥的文件 " + known_hosts_ +
                               ",已拒绝连接SSH服务器 " + host + "。请检查这个文件和它所在的文件夹。"};
  switch (ssh_session_is_known_server(session)) {
  case SSH_KNOWN_HOSTS_OK:
    return {};
  case SSH_KNOWN_HOSTS_CHANGED:
  case SSH_KNOWN_HOSTS_OTHER:
    return {code_host_key,
            "SSH服务器 " + host + " 的主机密钥和上次记录的不一样,可能有人冒充这台服务器,已拒绝连接。"
            "如果确认服务器换过密钥,请从 " + known_hosts_ + " 删除它的那一行再重试。"};
  case SSH_KNOWN_HOSTS_UNKNOWN:
  case SSH_KNOWN_HOSTS_NOT_FOUND: {
    // First contact: remember the key, like OpenSSH's accept-new.
    const std::string folder = known_hosts_.substr(0, known_hosts_.rfind('/'));
    if (ensure_folder(folder) && ssh_session_update_known_hosts(session) == SSH_OK)
      return {};
    return {code_host_key, "无法把SSH服务器 " + host + " 的主机密钥记入 " + known_hosts_ +
                               ",请检查这个文件和它所在的文件夹是否可写。"};
  }
  case SSH_KNOWN_HOSTS_ERROR:
  default:
    return {code_host_key, "无法核对SSH服务器 " + host + " 的主机密钥(" + ssh_get_error(session) +
                               "),请检查 " + known_hosts_ + "。"};
  }
}

tunnel_client::outcome tunnel_client::authenticate(ssh_session session) {
  const auto deadline = steady::now() + login_time;
  int rc = SSH_AUTH_ERROR;
  // One login call: an outcome when it decided the login (success is the
  // empty outcome), nothing when the next way is to be tried.
  const auto attempt = [&](const auto& call) -> std::optional<outcome> {
    const net_result waited = drive(session, call, SSH_AUTH_AGAIN, deadline, rc);
    if (waited != net_result::ok)
      return interrupted(waited, "登录");
    if (rc == SSH_AUTH_SUCCESS)
      return outcome{};
    if (rc == SSH_AUTH_ERROR)
      return outcome{code_lost, "登录SSH服务器 " + describe(*account_) + " 时连接断开(" +
                                    ssh_get_error(session) + "),稍后自动重试。"};
    return std::nullopt;
  };

  if (auto decided = attempt([&] { return ssh_userauth_none(session, nullptr); }))
    return *decided;
  int methods = ssh_userauth_list(session, nullptr);
  if (methods & SSH_AUTH_METHOD_PUBLICKEY) {
    // The agent's keys, then the default key files of $HOME/.ssh.
    if (auto decided =
            attempt([&] { return ssh_userauth_publickey_auto(session, nullptr, nullptr); }))
      return *decided;
    methods = ssh_userauth_list(session, nullptr);
  }

  if (!password_.empty() && (methods & SSH_AUTH_METHOD_PASSWORD)) {
    if (auto decided =
            attempt([&] { return ssh_userauth_password(session, nullptr, password_.c_str()); }))
      return *decided;
  } else if (!password_.empty() && (methods & SSH_AUTH_METHOD_INTERACTIVE)) {
    // The password answers the one prompt; anything asking more is not ours.
    bool answered = false;
    for (int round = 0; round < 4; ++round) {
      if (auto decided = attempt([&] { return ssh_userauth_kbdint(session, nullptr, nullptr); }))
        return *decided;
      if (rc != SSH_AUTH_INFO)
        break;
      const int prompts = ssh_userauth_kbdint_getnprompts(session);
      if (prompts > 1 || (prompts == 1 && answered))
        break;
      if (prompts == 1) {
        if (ssh_userauth_kbdint_setanswer(session, 0, password_.c_str()) < 0)
          break;
        answered = true;
      }
    }
  }
  return {code_login, "SSH服务器 " + describe(*account_) + " 不接受账号 " + account_->user +
                          " 的密钥和密码:请检查用户名和密码,或者把你的公钥加入服务器上这个用户的 "
                          "~/.ssh/authorized_keys。"};
}

tunnel_client::outcome tunnel_client::request_forward(ssh_session session) {
  int bound = 0;
  int rc = SSH_ERROR;
  const char* address = options_.bind_address.c_str();
  const net_result waited = drive(
      session,
      [&] { return ssh_channel_listen_forward(session, address, options_.remote_port, &bound); },
      SSH_AGAIN, steady::now() + forward_time, rc);
  if (waited != net_result::ok)
    return interrupted(waited, "开启端口转发");
  if (rc != SSH_OK) {
    if (!ssh_is_connected(session))
      return {code_lost, "SSH服务器 " + describe(*account_) + " 断开了连接(" +
                             ssh_get_error(session) + "),稍后自动重试。"};
    std::string port_text =
        options_.remote_port ? "远程端口 " + std::to_string(options_.remote_port) : "远程端口";
    return {code_forward, "SSH服务器 " + describe(*account_) +
                              " 拒绝了端口转发:请在服务器的 sshd_config 里设置 AllowTcpForwarding "
                              "yes(或 remote),并确认" + port_text + "没有被占用。"};
  }
  // The server names the port only when it picked one.
  if (options_.remote_port != 0)
    bound = options_.remote_port;
  if (bound <= 0 || bound > 65535)
    return {code_forward, "SSH服务器 " + describe(*account_) +
                              " 没有告知转发的端口:请在 tunnel.json 里用 remote_port 指定一个端口。"};

  const std::string public_host =
      options_.public_host.empty() ? account_->host : options_.public_host;
  // The self-check below always fetches the forwarded port itself: a proxy
  // behind public_url would answer even when the port is out of reach.
  probed_url_ = "http://" + url_host(public_host) + ":" + std::to_string(bound) + "/";
  set_value(remote_url_, options_.public_url.empty() ? probed_url_ : options_.public_url);
  forwarding_ = true;
  process_pacing().forward_up();
  if (on_success_)
    on_success_();
  // A forward bound to the server's loopback is meant for a proxy there;
  // nobody outside is to reach it, so there is nothing to check.
  const std::string& bind = options_.bind_address;
  if (bind != "127.0.0.1" && bind != "localhost" && bind != "::1")
    start_probe(public_host, bound);
  return {};
}

void tunnel_client::start_probe(const std::string& host, int port) {
  {
    std::lock_guard<std::mutex> lock(probe_mutex_);
    probe_stop_ = std::make_unique<stop_signal>();
    if (stop_.raised())
      probe_stop_->raise();
  }
  probe_state_.store(probe_pending);
  stop_signal* signal = probe_stop_.get();
  probe_ = std::thread([this, host, port, signal] {
    const net_result result = http_answers(host, port, steady::now() + probe_time, *signal);
    probe_state_.store(result == net_result::ok        ? probe_reachable
                       : result == net_result::stopped ? probe_ended
                                                       : probe_unreachable);
  });
}

void tunnel_client::finish_probe() {
  {
    std::lock_guard<std::mutex> lock(probe_mutex_);
    if (probe_stop_)
      probe_stop_->raise();
  }
  if (probe_.joinable())
    probe_.join();
  std::lock_guard<std::mutex> lock(probe_mutex_);
  probe_stop_.reset();
}

int tunnel_client::on_message(ssh_session, ssh_message message, void* self) {
  auto* client = static_cast<tunnel_client*>(self);
  const bool forwarded = ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN &&
                         ssh_message_subtype(message) == SSH_CHANNEL_FORWARDED_TCPIP;
  // 1: libssh answers with its refusal and frees the message.
  if (!forwarded || !client->forwarding_ ||
      client->bridge_count_ + client->arrived_.size() >= max_bridges)
    return 1;
  const char* origin = ssh_message_channel_request_open_originator(message);
  const int origin_port = ssh_message_channel_request_open_originator_port(message);
  if (ssh_channel channel = ssh_message_channel_request_open_reply_accept(message))
    client->arrived_.push_back({channel, origin ? origin : "", origin_port});
  return 0;
}

void tunnel_client::drop_arrived() {
  for (const arrival& a : arrived_) {
    ssh_channel_close(a.channel);
    ssh_channel_free(a.channel);
  }
  arrived_.clear();
}

void tunnel_client::report_warning(const std::string& text) {
  set_value(last_info_, text);
  // Code 0 through the failure callback: a notice, the tunnel stays up.
  if (on_failed_)
    on_failed_(0);
}

tunnel_client::outcome tunnel_client::bridge(ssh_session session) {
  std::vector<std::unique_ptr<channel_bridge>> bridges;
  std::vector<pollfd> fds;
  bool probe_seen = false;
  for (;;) {
    if (stop_.raised())
      return {0, stopped_text};
    bool moved = false;
    bridge_count_ = bridges.size();
    // Reads and handles whatever the server sent since the last round; new
    // connections come through on_message. Nothing is ever queued for this
    // call to find, so it answers null.
    int destination_port = 0, origin_port = 0;
    char* origin = nullptr;
    if (ssh_channel queued =
            ssh_channel_open_forward_port(session, 0, &destination_port, &origin, &origin_port)) {
      ssh_channel_close(queued);
      ssh_channel_free(queued);
    }
    if (origin)
      ssh_string_free_char(origin);
    for (const arrival& a : arrived_)
      bridges.push_back(std::make_unique<channel_bridge>(
          a.channel, local_address_, local_address_length_,
          proxied_port_ != 0 ? proxy_header(a.origin, a.origin_port) : std::string()));
    if (!arrived_.empty())
      moved = true;
    arrived_.clear();
    // No detail from libssh here: the accept call above has replaced it.
    if (!ssh_is_connected(session))
      return {code_lost, "与SSH服务器 " + describe(*account_) + " 的连接断开了,稍后自动重连。"};

    for (auto& b : bridges)
      moved = b->pump(session) || moved;
    const auto done = std::remove_if(bridges.begin(), bridges.end(),
                                     [](const std::unique_ptr<channel_bridge>& b) { return b->finished(); });
    if (done != bridges.end()) {
      bridges.erase(done, bridges.end());
      moved = true;
    }

    const int probe = probe_state_.load();
    if (!probe_seen && (probe == probe_reachable || probe == probe_unreachable)) {
      probe_seen = true;
      set_value(reachable_, probe == probe_reachable ? "1" : "0");
      if (probe == probe_unreachable)
        report_warning("外网地址 " + probed_url_ +
                       " 从本机访问不到:SSH服务器可能只在它自己的回环地址上开放了转发端口。"
                       "请在服务器的 sshd_config 里设置 GatewayPorts clientspecified 并重启 sshd。"
                       "外网服务仍在运行。");
    }

    fds.clear();
    fds.push_back({stop_.fd(), POLLIN, 0});
    const bool sending = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
    fds.push_back({ssh_get_fd(session), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0});
    for (auto& b : bridges) {
      const short events = b->local_events(session);
      if (events)
        fds.push_back({b->local_fd(), events, 0});
    }
    // A round that moved something goes again at once; an idle one still looks
    // at the probe and the session a few times a second.
    ::poll(fds.data(), fds.size(), moved ? 0 : 250);
  }
}

} // namespace fendrel_tunnel

// fendrel-serve: shares a folder over HTTP without the desktop program.
#include "common/DataFolder.h"
#include "common/JsonConfig.h"
#include "common/Logger.h"
#include "common/program.h"
#include "proxy/ProxyClientAPI.h"
#include "server/files/file_cache.h"
#include "server/server.h"

#include <boost/filesystem.hpp>

#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUsage[] =
    "usage: fendrel-serve [--external [--account NAME]] [--address A] [--port P] [--threads N] "
    "[--password-file FILE] [--cache-files N] [--cache-bytes N[K|M|G]] [--upload] "
    "[--no-thumbnails] [--allow-host NAME]... [FOLDER]\n"
    "The share password comes from the first line of FILE or from FENDREL_SHARE_PASSWORD.\n";

const char kOptions[] =
    "Shares FOLDER (by default the current folder) over HTTP until SIGINT or SIGTERM.\n"
    "  --address A           address to listen on (default 0.0.0.0)\n"
    "  --port P              port to listen on, 0 for any free one (default 7788)\n"
    "  --threads N           threads serving clients, 1 to 256 (default 4)\n"
    "  --password-file FILE  visitors need the password on the first line of FILE\n"
    "  --cache-files N       at most N files in memory (default 4096)\n"
    "  --cache-bytes N       at most N bytes in memory, K, M or G allowed\n"
    "                        (default a quarter of the memory, at most 2G)\n"
    "  --external            also share to the internet through the tunnel plugin\n"
    "  --account NAME        the tunnel account for this run (with --external)\n"
    "  --upload              visitors may upload files into the shared folder\n"
    "  --no-thumbnails       no thumbnails or previews of pictures and videos\n"
    "  --allow-host NAME     also answer requests addressed to host name NAME\n"
    "                        (addresses, localhost and this machine's name always are)\n"
    "  --version             print the version and exit\n"
    "  -h, --help            print this help and exit\n";

// Every option that takes the next argument as its value.
const char* const kValueOptions[] = {"--account",    "--password-file", "--address",    "--port",
                                     "--threads",    "--cache-files",   "--cache-bytes",
                                     "--allow-host"};

bool takes_value(const std::string& arg) {
  for (const char* option : kValueOptions) {
    if (arg == option)
      return true;
  }
  return false;
}

struct arguments {
  std::string address = "0.0.0.0";
  std::string port = "7788";
  int threads = 4;
  std::string folder;
  bool external = false;
  std::string account;
  // File cache budget; 0 keeps the server's default.
  std::size_t cache_files = 0;
  std::size_t cache_bytes = 0;
  std::string password_file;
  bool upload = false;
  bool thumbnails = true;
  std::vector<std::string> allowed_hosts;
};

bool parse_number(const std::string& text, long low, long high, long& value) {
  if (text.empty() || text.size() > 9)
    return false;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
  }
  value = std::stol(text);
  return value >= low && value <= high;
}

// A positive count of bytes, optionally in KiB, MiB or GiB (suffix K, M or G).
bool parse_size(const std::string& text, std::size_t& value) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
    ++digits;
  if (digits == 0 || digits > 12)
    return false;
  int shift = 0;
  const std::string suffix = text.substr(digits);
  if (suffix == "K" || suffix == "k")
    shift = 10;
  else if (suffix == "M" || suffix == "m")
    shift = 20;
  else if (suffix == "G" || suffix == "g")
    shift = 30;
  else if (!suffix.empty())
    return false;
  const unsigned long long count = std::stoull(text.substr(0, digits));
  if (count > (std::numeric_limits<std::size_t>::max() >> shift))
    return false;
  value = static_cast<std::size_t>(count) << shift;
  return value > 0;
}

// Returns 0 to go on, otherwise the exit status.
int parse(int argc, char** argv, arguments& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    long number = 0;
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage << kOptions;
      return -1;
    }
    if (arg == "--version") {
      std::cout << "fendrel-serve " << http::server2::g_version_text << "\n";
      return -1;
    }
    if (!has_value && takes_value(arg)) {
      std::cerr << "fendrel-serve: " << arg << " needs a value\n" << kUsage;
      return 2;
    }
    if (arg == "--external") {
      args.external = true;
    } else if (arg == "--upload") {
      args.upload = true;
    } else if (arg == "--no-thumbnails") {
      args.thumbnails = false;
    } else if (arg == "--account" && has_value) {
      args.account = argv[++i];
    } else if (arg == "--password-file" && has_value) {
      args.password_file = argv[++i];
    } else if (arg == "--address" && has_value) {
      args.address = argv[++i];
    } else if (arg == "--port" && has_value && parse_number(argv[i + 1], 0, 65535, number)) {
      args.port = argv[++i];
    } else if (arg == "--threads" && has_value && parse_number(argv[i + 1], 1, 256, number)) {
      args.threads = static_cast<int>(number);
      ++i;
    } else if (arg == "--cache-files" && has_value && parse_number(argv[i + 1], 1, 1000000, number)) {
      args.cache_files = static_cast<std::size_t>(number);
      ++i;
    } else if (arg == "--cache-bytes" && has_value && parse_size(argv[i + 1], args.cache_bytes)) {
      ++i;
    } else if (arg == "--allow-host" && has_value &&
               http::server2::host_check::valid_name(argv[i + 1])) {
      args.allowed_hosts.push_back(argv[++i]);
    } else if (!arg.empty() && arg[0] != '-' && args.folder.empty()) {
      args.folder = arg;
    } else {
      std::cerr << "fendrel-serve: bad argument: " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (!args.account.empty() && !args.external) {
    std::cerr << "fendrel-serve: --account goes with --external\n" << kUsage;
    return 2;
  }
  return 0;
}

// The share password: the first line of --password-file, else
// FENDREL_SHARE_PASSWORD, else none. Never an argument of its own: every user
// of the machine can read a command line. False after a one-line error.
bool read_share_password(const arguments& args, std::string& password) {
  password.clear();
  if (args.password_file.empty()) {
    if (const char* text = std::getenv("FENDREL_SHARE_PASSWORD"))
      password = text;
    return true;
  }
  std::ifstream file(args.password_file, std::ios::binary);
  if (file)
    std::getline(file, password);
  if (!password.empty() && password.back() == '\r')
    password.pop_back();
  if (!file.is_open() || file.bad()) {
    std::cerr << "fendrel-serve: cannot read the password file: " << args.password_file << "\n";
    return false;
  }
  if (password.empty()) {
    std::cerr << "fendrel-serve: the password file is empty: " << args.password_file << "\n";
    return false;
  }
  return true;
}

// Log lines go to standard error only, from level 1 on. A blocked standard
// error drops lines instead of stalling the threads that serve clients.
void start_logging() {
  try {
    Logger::initConsoleInstance(Logger::level_notify);
  } catch (const std::exception& e) {
    std::cerr << "fendrel-serve: logging not available: " << e.what() << "\n";
  }
}

// Many idle clients need many descriptors: take what the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The server as fendrel-serve runs it: tunnel reports become log lines on
// standard error, and each connection of the tunnel one line on standard output.
class serve_server : public http::server2::server {
public:
  using http::server2::server::server;

  void proxy_client_status(proxy_actions action, int code, const std::string& text) override {
    Logger::notify("proxy ", static_cast<int>(action), " ", code, " ", text);
  }

  void on_proxy_connect_success() override {
    connected = true;
    const std::string url = proxy_client ? proxy_client->get_config("remote.url") : std::string();
    std::cout << "external: " << url << std::endl;
    if (share_protected && url.compare(0, 7, "http://") == 0)
      Logger::notify("fendrel-serve: the share password and the files travel readable to ", url,
                     ": set public_url in tunnel.json to an https:// address (a TLS reverse "
                     "proxy on your server) and give visitors that one");
  }

  std::atomic<bool> connected{false};
  // Visitors need the share password.
  bool share_protected = false;
};

// The account given for a run is stored only when the tunnel connected with
// it (the connect callback does that); otherwise the stored one is put back.
struct stored_account {
  Json::Value username;
  Json::Value password;
};

// The store of the desktop program, with this run's account; `before` gets
// the stored account. False when a compulsory update keeps the service from
// starting.
bool prepare_external(const arguments& args, const std::string& folder, stored_account& before) {
  JsonConfig* config = JsonConfig::GetInstance(http::server2::g_program_name, folder.c_str());
  const Json::Value forced = config->get_json("forcedUpdate");
  const Json::Value version = config->get_json("currentVersion");
  if (forced.isBool() && forced.asBool() && version.isNumeric() &&
      version.asDouble() > http::server2::g_version) {
    std::cerr << "fendrel-serve: this version must be updated before it can share: "
              << config->get_string("updateUrl", "") << "\n";
    return false;
  }
  before = {config->get_json("username"), config->get_json("password")};
  if (!args.account.empty())
    config->set_json("username", Json::Value(args.account));
  if (const char* password = std::getenv("FENDREL_TUNNEL_PASSWORD"))
    config->set_json("password", Json::Value(password));
  return true;
}


} // namespace

int main(int argc, char** argv) {
  arguments args;
  if (const int status = parse(argc, argv, args))
    return status < 0 ? 0 : status;

  boost::system::error_code ec;
  const boost::filesystem::path folder =
      args.folder.empty() ? boost::filesystem::current_path(ec) : boost::filesystem::path(args.folder);
  if (!boost::filesystem::is_directory(folder, ec)) {
    std::cerr << "fendrel-serve: not a folder: " << folder.string() << "\n";
    return 2;
  }
  // Request paths are appended to the root as they are: no trailing slash.
  std::string root = boost::filesystem::absolute(folder).lexically_normal().string();
  while (root.size() > 1 && root.back() == '/')
    root.pop_back();
  if (root == "/")
    root.clear();

  std::string share_password;
  if (!read_share_password(args, share_password))
    return 1;
  // Anyone on the internet could fill the folder.
  if (args.external && args.upload && share_password.empty()) {
    std::cerr << "fendrel-serve: --external with --upload needs a share password "
                 "(--password-file or FENDREL_SHARE_PASSWORD)\n";
    return 1;
  }

  start_logging();
  raise_descriptor_limit();
  stored_account before;
  if (args.external) {
    // Settings, keys and plugins are never taken from a folder others can write.
    const std::string data = fendrel::user_data_folder();
    if (data.empty()) {
      std::cerr << "fendrel-serve: external sharing refused: it needs a data folder of your own "
                   "($XDG_DATA_HOME/Fendrel or ~/.local/share/Fendrel, owned by you and writable "
                   "by nobody else); the local share goes on\n";
      args.external = false;
    } else if (!prepare_external(args, data, before)) {
      return 3;
    }
  }

  // Signals are taken by a waiting thread instead of an asynchronous handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  http::server2::file_cache cache(root);
  cache.add_internal_regions();
  http::server2::file_server handler(cache);
  handler.set_share_password(share_password);
  handler.allow_upload(args.upload);
  if (args.thumbnails)
    handler.enable_thumbnails(http::server2::thumbnail_service::defaults());
  for (const std::string& name : args.allowed_hosts)
    handler.hosts().allow(name);
  if (args.upload)
    Logger::notify("fendrel-serve: visitors may upload files");
  if (!share_password.empty())
    Logger::notify("fendrel-serve: visitors need the share password");
  http::server2::server_options options(handler);
  // Tunnel connections come on a loopback listener of their own, each naming its visitor.
  options.address(args.address)
      .port(args.port)
      .reuse_address(true)
      .proxied_listener(args.external)
      .thread_pool(std::make_shared<httpd::thread_pool>(args.threads));
  // The server starts the download service, which can fail like the listener.
  std::unique_ptr<serve_server> server;
  try {
    server = std::make_unique<serve_server>(options, cache);
    server->cache_budget(args.cache_files, args.cache_bytes);
    server->share_protected = !share_password.empty();
  } catch (const std::exception& e) {
    std::cerr << "fendrel-serve: " << e.what() << "\n";
    return 1;
  }

  std::thread stopper([&server, signals] {
    int signal = 0;
    sigwait(&signals, &signal);
    server->stop();
  });

  std::thread announce([&server, &args, &root] {
    if (const unsigned short port = server->wait_until_listening(std::chrono::seconds(10)))
      Logger::notify("fendrel-serve: sharing ", root.empty() ? "/" : root, " on ", args.address,
                     ":", port);
  });
  // The tunnel starts beside the network loop: fetching the plugin may take
  // a while, and a signal must be able to cancel it.
  std::thread tunnel;
  if (args.external) {
    server->add_extern_file_to_cache("fendrelJs", "/scripts/customer.js");
    server->request_need_update(boost::function<void(const Json::Value&)>());
    tunnel = std::thread([&server] {
      if (!server->startProxyClient())
        Logger::notify("fendrel-serve: external sharing did not start; the local share goes on");
    });
  }

  int status = 0;
  try {
    server->run();
  } catch (const std::exception& e) {
    std::cerr << "fendrel-serve: " << e.what() << "\n";
    status = 1;
  }
  announce.join();
  if (server->update_forced()) {
    std::cerr << "fendrel-serve: this version must be updated: "
              << JsonConfig::GetInstance(http::server2::g_program_name, nullptr)
                     ->get_string("updateUrl", "")
              << "\n";
    status = 3;
  }
  if (status != 0) {
    // The signal thread is still waiting: end it the way a user would.
    pthread_kill(stopper.native_handle(), SIGTERM);
  }
  stopper.join();
  if (tunnel.joinable())
    tunnel.join();
  const bool connected = server->connected;
  server.reset();
  if (args.external) {
    // Saved for the marks the tunnel left (an outdated plugin, the update answer).
    JsonConfig* config = JsonConfig::GetInstance(http::server2::g_program_name, nullptr);
    if (!connected && !args.account.empty())
      config->set_json("username", before.username);
    if (!connected && std::getenv("FENDREL_TUNNEL_PASSWORD"))
      config->set_json("password", before.password);
    config->save();
  }
  return status;
}

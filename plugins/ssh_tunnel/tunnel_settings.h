// What the SSH tunnel is told before it connects: the account text, the
// plugin parameter text, the optional tunnel.json and the folders it uses.
#pragma once

#include <optional>
#include <string>

namespace fendrel_tunnel {

struct ssh_account {
  std::string user;
  std::string host; // an IPv6 literal without its brackets
  int port = 22;
};

// "user@host", "user@host:port" or "user@[v6]:port"; the name ends at the
// last '@'. Nothing for text that is not one of these forms.
std::optional<ssh_account> parse_account(const std::string& text);

// A host name or address literal that is safe in a URL, a Host header and a
// known_hosts line.
bool valid_host(const std::string& host);

// The value of the numbered pair whose ".n" is `name` in a parameter text like
// "ps[0].n=partner&ps[0].v=fendrel&ps[1].n=port&ps[1].v=7788".
std::optional<std::string> parameter_value(const std::string& text, const std::string& name);

// A decimal port 1..65535, or 0 for anything else.
int parse_port(const std::string& text);

// tunnel.json: what the account text cannot say.
struct tunnel_options {
  std::string public_host;  // shown to visitors; empty: the SSH host
  int remote_port = 0;      // 0: the server picks one
  std::string bind_address; // asked of the server; empty: all addresses
  std::string public_url;   // the address visitors are given; empty: http://host:port/
};

// An absolute http:// or https:// URL with a valid host, safe to show and to
// hand to a browser.
bool valid_public_url(const std::string& url);

// Reads the JSON object text of tunnel.json. False with a short reason in
// `error` when it is not an object of the known keys with values of their type.
bool parse_tunnel_options(const std::string& text, tunnel_options& options, std::string& error);

// The user's home folder: $HOME, else the password database.
std::string home_folder();

// $XDG_DATA_HOME/Fendrel, or ~/.local/share/Fendrel when the variable is unset
// or not absolute; not created here.
std::string data_folder();

// Creates the data folder (mode 0700) and its parents when missing.
bool ensure_folder(const std::string& path);

// The host as it stands in a URL: IPv6 literals in brackets.
std::string url_host(const std::string& host);

} // namespace fendrel_tunnel

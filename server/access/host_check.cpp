// The Host field against the names the share answers to.
#include "server/access/host_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <climits>

namespace http {
namespace server2 {

namespace {

// Decides whether a Host field names this server: IP literals pass, and other names are looked up
// in a set. The constructor fills the set with localhost and the machine's names, and allow() adds
// more. Names go through canonical() both when stored and when looked up, so a plain comparison is
// enough. The set is copied and replaced under mutex_, never changed in place, so accepts() can
// search its snapshot without holding the lock.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A final dot names the same host.
std::string canonical(const std::string& name) {
  std::string out = lower(name);
  if (!out.empty() && out.back() == '.')
    out.pop_back();
  return out;
}

bool all_digits(const std::string& text, std::size_t begin) {
  // An empty rest is not a number; accepts() lets an empty port through with a test of its own.
  if (begin >= text.size())
    return false;
  for (std::size_t i = begin; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
  }
  return true;
}

bool is_address(const std::string& host) {
  unsigned char bytes[16];
  // inet_pton takes just the full dotted form. A short one such as 127.1 is no address here and
  // goes on to be looked up as a name.
  return ::inet_pton(AF_INET, host.c_str(), bytes) == 1;
}

bool is_bracketed_v6(const std::string& host) {
  if (host.size() < 3 || host.front() != '[' || host.back() != ']')
    return false;
  unsigned char bytes[16];
  return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), bytes) == 1;
}

} // namespace

host_check::host_check() {
  auto names = std::make_shared<std::set<std::string>>();
  names->insert("localhost");
  // Zeroed, and one byte longer than gethostname() is told, so the name is terminated even if it
  // was cut.
  char machine[HOST_NAME_MAX + 1] = {};
  if (::gethostname(machine, sizeof machine - 1) == 0 && valid_name(machine)) {
    const std::string name = canonical(machine);
    names->insert(name);
    // The mDNS name of the same machine, as phones on the LAN reach it.
    const std::string suffix = ".local";
    // A machine called box also answers to box.local, and one called box.local also to box.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names->insert(name.substr(0, name.size() - suffix.size()));
    else
      names->insert(name + suffix);
  }
  names_ = std::move(names);
}

bool host_check::valid_name(const std::string& name) {
  // 254 leaves room for 253 characters and a final dot.
  if (name.empty() || name.size() > 254 || name.front() == '.' || name.front() == '-')
    return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok)
      return false;
  }
  return name.find("..") == std::string::npos;
}

std::string host_check::url_host(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos)
    return std::string();
  const std::size_t begin = scheme + 3;
  std::size_t end = url.find_first_of("/?#", begin);
  if (end == std::string::npos)
    end = url.size();
  std::string authority = url.substr(begin, end - begin);
  // The user part goes before the port is cut, since it may hold a colon too: me:x@Box:80 becomes
  // Box:80 and then box, while cutting at the colon first would leave me.
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos)
    authority.erase(0, at + 1);
  // An IPv6 literal is accepted as an address anyway.
  if (!authority.empty() && authority.front() == '[')
    return std::string();
  const std::size_t colon = authority.find(':');
  if (colon != std::string::npos)
    authority.erase(colon);
  return canonical(authority);
}

std::vector<std::string> host_check::split_names(const std::string& text) {
  std::vector<std::string> names;
  std::string name;
  // The added blank ends the last name like the others. Separators in a row, as in "a, b", give no
  // empty names.
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == ',' || c == '\n' || c == '\r') {
      if (!name.empty())
        names.push_back(name);
      name.clear();
    } else {
      name += c;
    }
  }
  return names;
}

bool host_check::allow(const std::string& name) {
  if (!valid_name(name))
    return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Readers may still hold the former set, so a copy is extended and swapped in.
  auto names = std::make_shared<std::set<std::string>>(*names_);
  names->insert(canonical(name));
  names_ = std::move(names);
  return true;
}

std::shared_ptr<const std::set<std::string>> host_check::names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return names_;
}

bool host_check::accepts(const std::string& field, bool present) const {
  if (!present)
    return true;
  // Blanks around the value are not part of it.
  std::size_t begin = 0;
  std::size_t end = field.size();
  while (begin < end && (field[begin] == ' ' || field[begin] == '\t'))
    ++begin;
  while (end > begin && (field[end - 1] == ' ' || field[end - 1] == '\t'))
    --end;
  std::string host = field.substr(begin, end - begin);
  // An empty Host names no authority at all (HTTP/1.1 allows it).
  if (host.empty())
    return true;
  // The port, if any, says nothing about the name.
  const std::size_t colon = host.rfind(':');
  const std::size_t bracket = host.rfind(']');
  // A colon starts a port only when it follows the bracket: [::1]:80 loses its port, while [::1]
  // stays whole. A bare ::1 is cut to a single colon and refused below as a name.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    // "box:" passes with its empty port; "box:8a" is refused.
    if (!all_digits(host, colon + 1) && colon + 1 != host.size())
      return false;
    host.erase(colon);
  }
  if (is_address(host) || is_bracketed_v6(host))
    return true;
  if (!valid_name(host))
    return false;
  return names()->count(canonical(host)) > 0;
}

} // namespace server2
} // namespace http

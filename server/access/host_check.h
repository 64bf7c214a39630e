// Which Host a request may name: a page elsewhere must not be able to point
// a name of its own at the share (DNS rebinding) and read it through a
// visitor's browser.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace http {
namespace server2 {

// Accepts a Host that is an IP literal, "localhost", this machine's host name
// (with or without ".local"), or a name allowed with allow(). A request
// without a Host (HTTP/1.0) is accepted: browsers always send one. Safe from
// any thread.
class host_check {
public:
  host_check();

  // Whether `name` can be allowed: a DNS name of letters, digits, '-', '_'
  // and dots, at most 253 characters.
  static bool valid_name(const std::string& name);
  // The host of an http:// or https:// URL, lower case and without port or
  // brackets; empty when there is none.
  static std::string url_host(const std::string& url);
  // The names of a setting's text, separated by blanks or commas.
  static std::vector<std::string> split_names(const std::string& text);
  // Also accepts `name` (case and a final dot do not matter); false, and
  // nothing allowed, for a name that is not valid.
  bool allow(const std::string& name);
  // Whether a request whose Host field is `host` (present or not) is answered.
  bool accepts(const std::string& host, bool present) const;

private:
  // The names allowed so far, replaced whole on each change.
  std::shared_ptr<const std::set<std::string>> names() const;

  mutable std::mutex mutex_;
  std::shared_ptr<const std::set<std::string>> names_;
};

} // namespace server2
} // namespace http

// Account, parameter text and tunnel.json parsing for the SSH tunnel.
#include "plugins/ssh_tunnel/tunnel_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fendrel_tunnel {

namespace {

// Turns text from outside into checked settings for the tunnel and finds or creates the folder
// they belong to. The account parser, the URL check and the JSON reader share the same host rules,
// so a host has to pass one test whichever way it arrives. JSON goes through a reader with a
// single forward cursor, and its result reaches the caller only once the whole text has been
// accepted. Folder lookup goes from environment variables to the password database, and an empty
// string stands for "unknown" until the creation step refuses it.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool valid_ipv6(const std::string& text) {
  if (text.size() < 2 || text.size() > 45 || text.find(':') == std::string::npos)
    return false;
  for (char c : text)
    if (!is_hex(c) && c != ':' && c != '.')
      return false;
  return true;
}

// Small JSON reader for one flat object of string and integer members.
class json_reader {
public:
  explicit json_reader(const std::string& text) : text_(text) {}

  // Writes each member into `options` as soon as it is read, so after a failure the structure may
  // be half filled; parse_tunnel_options passes a scratch object for that reason. After a comma
  // the loop expects another key, so a trailing comma before the closing brace is an error.
  bool parse(tunnel_options& options, std::string& error) {
    skip_blanks();
    if (!eat('{'))
      return fail(error, "不是一个 JSON 对象");
    std::vector<std::string> seen;
    skip_blanks();
    if (eat('}'))
      return finish(error);
    for (;;) {
      skip_blanks();
      std::string key;
      if (!read_string(key))
        return fail(error, "键必须是带引号的字符串");
      for (const std::string& k : seen)
        if (k == key)
          return fail(error, "键 \"" + key + "\" 出现了两次");
      seen.push_back(key);
      skip_blanks();
      if (!eat(':'))
        return fail(error, "键 \"" + key + "\" 后面缺少冒号");
      skip_blanks();
      if (key == "public_host" || key == "bind_address") {
        std::string value;
        if (!read_string(value))
          return fail(error, key + " 的值必须是字符串");
        // An empty value passes because it selects the default. The asterisk needs its own
        // exception, for bind_address alone, since valid_host refuses that character.
        if (!value.empty() && !valid_host(value) && !(key == "bind_address" && value == "*"))
          return fail(error, key + " 不是有效的主机名或地址");
        (key == "public_host" ? options.public_host : options.bind_address) = value;
      } else if (key == "public_url") {
        std::string value;
        if (!read_string(value))
          return fail(error, "public_url 的值必须是字符串");
        if (!value.empty() && !valid_public_url(value))
          return fail(error, "public_url 必须是以 http:// 或 https:// 开头的完整地址");
        options.public_url = value;
      } else if (key == "remote_port") {
        long value = 0;
        // The reader accepts up to six digits, so 70000 gets this far and is refused by the range
        // test. A minus sign is not a digit and already fails inside read_integer.
        if (!read_integer(value) || value < 0 || value > 65535)
          return fail(error, "remote_port 必须是 0 到 65535 的整数");
        options.remote_port = static_cast<int>(value);
      } else {
        // Refusing unknown keys also means the reader never has to skip a value, so it needs no
        // code for arrays, nested objects, booleans or null.
        return fail(error, "不认识的键 \"" + key + "\"");
      }
      skip_blanks();
      if (eat(','))
        continue;
      if (eat('}'))
        return finish(error);
      return fail(error, "成员之间缺少逗号或对象没有结束");
    }
  }

private:
  bool finish(std::string& error) {
    skip_blanks();
    if (pos_ != text_.size())
      return fail(error, "对象后面还有多余的内容");
    return true;
  }

  static bool fail(std::string& error, const std::string& why) {
    error = why;
    return false;
  }

  void skip_blanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // Moves the cursor only on a match, so a caller can try one character after another at the same
  // place, as parse does with the comma and the closing brace.
  bool eat(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // The length test up front covers all four reads in the loop. For "00e9" the value grows 0, 0,
  // 14, 233.
  bool read_hex4(unsigned& value) {
    if (pos_ + 4 > text_.size())
      return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      if (!is_hex(c))
        return false;
      // OR with 0x20 turns an upper-case letter into lower case, so 'C' and 'c' both give 2 + 10 =
      // 12.
      value = value * 16 + static_cast<unsigned>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return true;
  }

  // Expects a code point that is not a surrogate and is at most 0x10FFFF, which read_string
  // guarantees. Example: 0xE9 takes the two-byte branch and becomes 0xC3 0xA9.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Appends to `out`, so callers pass an empty string. On failure the cursor stays where it
  // stopped and `out` may hold part of the text; parse gives up at that point, so neither is used
  // again.
  bool read_string(std::string& out) {
    if (!eat('"'))
      return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"')
        return true;
      // Without the cast, bytes of UTF-8 text from 0x80 up would be negative where char is signed
      // and would be refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20)
        return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size())
        return false;
      const char e = text_[pos_++];
      switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned cp = 0;
        if (!read_hex4(cp))
          return false;
        // Characters above 0xFFFF arrive as two escapes, high half first. D83D followed by DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A half without its partner is refused,
        // because it has no valid UTF-8 form.
        if (cp >= 0xD800 && cp < 0xDC00) {
          unsigned low = 0;
          if (!eat('\\') || !eat('u') || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF)
            return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return false;
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return false;
      }
    }
    return false;
  }

  // The limit of six digits keeps strtol far from overflow. "0" is accepted, "080" is not.
  bool read_integer(long& value) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_]))
      ++pos_;
    const std::size_t digits = pos_ - start;
    // JSON has no leading zeros; fractions and exponents are not ports.
    if (digits == 0 || digits > 6 || (digits > 1 && text_[start] == '0'))
      return false;
    // Stopping here gives "8080.5" the error for a bad number; otherwise 8080 would be accepted
    // and the rest reported as a missing comma.
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
      return false;
    value = std::strtol(text_.substr(start, digits).c_str(), nullptr, 10);
    return true;
  }

  // Held by reference, so the text must outlive the reader.
  const std::string& text_;
  std::size_t pos_ = 0;
};

} // namespace

// The IPv6 test comes first because the character loop below has no colon in its set. A true
// result can therefore mean an unbracketed IPv6 literal. Non-ASCII names fail, so an international
// name has to be given in its ASCII form.
bool valid_host(const std::string& host) {
  if (host.empty() || host.size() > 253)
    return false;
  if (valid_ipv6(host))
    return true;
  if (host.front() == '-' || host.front() == '.')
    return false;
  for (char c : host) {
    const bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

bool valid_public_url(const std::string& url) {
  std::string rest;
  // The match is case-sensitive and at most one scheme can fit. A URL that is only a scheme leaves
  // `rest` empty and fails below.
  for (const char* scheme : {"http://", "https://"})
    if (url.compare(0, std::strlen(scheme), scheme) == 0)
      rest = url.substr(std::strlen(scheme));
  if (rest.empty() || url.size() > 2048)
    return false;
  // Printable ASCII only, and nothing that would end an attribute or a line.
  for (char c : rest)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '`' ||
        c == '{' || c == '}' || c == '|' || c == '^')
      return false;
  const std::size_t end = rest.find_first_of("/?#");
  const std::string authority = rest.substr(0, end);
  std::string host = authority;
  std::string port_text;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos)
      return false;
    host = authority.substr(1, close - 1);
    if (!valid_ipv6(host))
      return false;
    const std::string tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':')
        return false;
      port_text = tail.substr(1);
      // A colon with nothing after it has to fail here, because the last line reads an empty port
      // text as "no port given".
      if (port_text.empty())
        return false;
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string::npos) {
      host = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
      if (port_text.empty())
        return false;
    }
    // User information cannot slip through: in "user@host" the '@' fails the host test, and in
    // "user:pw@host" the text after the colon fails as a port.
    if (!valid_host(host) || valid_ipv6(host))
      return false;
  }
  return port_text.empty() || parse_port(port_text) != 0;
}

// Five characters at most keep `value` at or below 99999, so it cannot overflow. Leading zeros are
// accepted here, unlike in the JSON reader: "00022" gives 22. Zero is free to mean failure because
// it is not a port in range.
int parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5)
    return 0;
  int value = 0;
  for (char c : text) {
    if (!is_digit(c))
      return 0;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535 ? value : 0;
}

// Blanks and control characters are refused anywhere in the text, while bytes from 0x80 up may
// appear in the user name. "me@corp@host:2222" gives user "me@corp", host "host" and port 2222;
// without a port the default in ssh_account stays.
std::optional<ssh_account> parse_account(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
      return std::nullopt;
  const std::size_t at = text.rfind('@');
  if (at == std::string::npos || at == 0)
    return std::nullopt;
  ssh_account account;
  account.user = text.substr(0, at);
  std::string rest = text.substr(at + 1);
  std::string port_text;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos)
      return std::nullopt;
    account.host = rest.substr(1, close - 1);
    if (!valid_ipv6(account.host))
      return std::nullopt;
    const std::string tail = rest.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':')
        return std::nullopt;
      port_text = tail.substr(1);
      if (port_text.empty())
        return std::nullopt;
    }
  } else {
    // The first colon splits host from port, so "root@2001:db8::1" becomes host "2001" with port
    // text "db8::1", which parse_port then refuses.
    const std::size_t colon = rest.find(':');
    account.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty())
        return std::nullopt;
    }
    // A bare IPv6 address would be ambiguous with the port: brackets only.
    if (!valid_host(account.host) || valid_ipv6(account.host))
      return std::nullopt;
  }
  if (!port_text.empty()) {
    account.port = parse_port(port_text);
    if (account.port == 0)
      return std::nullopt;
  }
  return account;
}

// Values are returned as they stand, with no percent-decoding. The first matching name that has a
// value wins.
std::optional<std::string> parameter_value(const std::string& text, const std::string& name) {
  // Collect "key=value" pairs, then find the index whose ".n" is `name`.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string item = text.substr(start, end - start);
    // Only the first '=' splits an item, so a value may contain more of them. Items without one
    // are dropped.
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos)
      pairs.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    start = end + 1;
  }
  // Runs after all pairs are collected, so the ".v" item may stand before its ".n". For the name
  // "port", the key "ps[1].n" loses its last two characters and becomes "ps[1].v". A name without
  // a value item does not end the search.
  for (const auto& pair : pairs) {
    const std::string& key = pair.first;
    if (pair.second != name || key.size() < 3 || key.compare(key.size() - 2, 2, ".n") != 0)
      continue;
    const std::string value_key = key.substr(0, key.size() - 2) + ".v";
    for (const auto& candidate : pairs)
      if (candidate.first == value_key)
        return candidate.second;
  }
  return std::nullopt;
}

// On failure `options` keeps its old contents. On success it is replaced as a whole, so keys
// absent from the text return to their defaults instead of keeping earlier values.
bool parse_tunnel_options(const std::string& text, tunnel_options& options, std::string& error) {
  tunnel_options parsed;
  json_reader reader(text);
  if (!reader.parse(parsed, error))
    return false;
  options = parsed;
  return true;
}

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/')
    return home;
  // No HOME (a service manager): the password database knows.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives return code 0 and a null `found`, so both are tested. `pw_dir`
  // points into `buffer`, and the returned string copies it before the buffer goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return "";
}

std::string data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/')
    return std::string(xdg) + "/Fendrel";
  const std::string home = home_folder();
  // Without this test an unknown home would yield "/.local/share/Fendrel", a path at the root of
  // the file system.
  if (home.empty())
    return "";
  return home + "/.local/share/Fendrel";
}

bool ensure_folder(const std::string& path) {
  if (path.empty())
    return false;
  struct stat st {};
  // An existing folder is accepted with whatever mode it has; the private mode applies only to one
  // created here. Anything else at that path is a failure.
  if (::stat(path.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode);
  // Parents as the XDG rules make them; the last folder private.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string parent = path.substr(0, slash);
    // The search starts at index 1 to skip the root slash, so "/home/u/.local" tries "/home", then
    // "/home/u". Existing parents report EEXIST, which is the normal case here.
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST)
      return false;
  }
  return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

// A colon is proof enough, since valid_host lets one through only in an IPv6 literal. The host
// must come without brackets, as ssh_account holds it, or it would get a second pair.
std::string url_host(const std::string& host) {
  if (host.find(':') != std::string::npos)
    return "[" + host + "]";
  return host;
}

} // namespace fendrel_tunnel

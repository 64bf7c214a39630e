// Validators of cached entries and the request's conditional fields: 304 and If-Range.
#include "server/files/conditional.h"

#include "server/files/header_value.h"

#include <cstdio>
#include <cstring>

namespace http {
namespace server2 {
namespace conditional {

namespace {

// Names are compared case-sensitively and the first match wins. The pointer aims into `headers`,
// so it is valid only while that list lives unchanged; null means the header is absent.
const std::string* find_header(const file_cache::header_list& headers, const char* name) {
  for (const auto& header : headers) {
    if (header.name == name)
      return &header.value;
  }
  return nullptr;
}

// A left-to-right reader of one date text.
struct date_reader {
  // Held by reference: the text must outlive the reader.
  const std::string& text;
  std::size_t at = 0;

  // Moves `at` only on a match, so a caller can try alternatives in turn from the same place, as
  // month() does. A text that ends too early compares unequal.
  bool literal(const char* piece) {
    const std::size_t size = std::strlen(piece);
    if (text.compare(at, size, piece) != 0)
      return false;
    at += size;
    return true;
  }
  // Exactly `count` digits.
  bool number(int count, int& out) {
    // On failure `at` stays at the offending character and `out` holds the digits read so far, so
    // a caller that wants to try another form must restore `at` itself.
    out = 0;
    for (int i = 0; i < count; ++i, ++at) {
      if (at >= text.size() || text[at] < '0' || text[at] > '9')
        return false;
      out = out * 10 + (text[at] - '0');
    }
    return true;
  }
  bool month(int& out) {
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
      if (literal(names[i])) {
        // Counted from 0, as tm_mon expects: "Nov" gives 10.
        out = i;
        return true;
      }
    }
    return false;
  }
  bool clock(std::tm& t) {
    return number(2, t.tm_hour) && literal(":") && number(2, t.tm_min) && literal(":") &&
           number(2, t.tm_sec);
  }
  // Letters up to the next character that is not one: the day name, which
  // says nothing the date does not.
  bool day_name() {
    const std::size_t start = at;
    while (at < text.size() && ((text[at] >= 'A' && text[at] <= 'Z') || (text[at] >= 'a' && text[at] <= 'z')))
      ++at;
    return at - start >= 3;
  }
  bool done() const { return at == text.size(); }
};

} // namespace

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), built by hand: strftime
// would follow the process's locale.
bool parse_http_date(const std::string& text, std::time_t& out) {
  std::tm t{};
  date_reader r{text};
  if (!r.day_name())
    return false;
  bool read = false;
  if (r.literal(", ")) {
    // Both comma forms start here; the first attempt may have consumed the day number before
    // failing, as with "06-Nov-94", where it stops at the "-".
    const std::size_t after_name = r.at;
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    read = r.number(2, t.tm_mday) && r.literal(" ") && r.month(t.tm_mon) && r.literal(" ") &&
           r.number(4, t.tm_year) && r.literal(" ") && r.clock(t) && r.literal(" GMT") && r.done();
    if (read) {
      t.tm_year -= 1900;
    } else {
      // "Sunday, 06-Nov-94 08:49:37 GMT": two-digit years from 1970 on.
      r.at = after_name;
      read = r.number(2, t.tm_mday) && r.literal("-") && r.month(t.tm_mon) && r.literal("-") &&
             r.number(2, t.tm_year) && r.literal(" ") && r.clock(t) && r.literal(" GMT") && r.done();
      // tm_year counts from 1900: "94" stays 94 for 1994, while "06" becomes 106 for 2006.
      if (read && t.tm_year < 70)
        t.tm_year += 100;
    }
  } else if (r.literal(" ")) {
    // "Sun Nov  6 08:49:37 1994"
    read = r.month(t.tm_mon) && r.literal(" ");
    // A second blank means the day is padded to two columns and has one digit; otherwise two
    // digits are required.
    if (read && r.literal(" ")) {
      read = r.number(1, t.tm_mday);
    } else if (read) {
      read = r.number(2, t.tm_mday);
    }
    read = read && r.literal(" ") && r.clock(t) && r.literal(" ") && r.number(4, t.tm_year) && r.done();
    t.tm_year -= 1900;
  }
  // The readers accept digits only, so no field can be negative, but a day of "00" has to be
  // refused here. Second 60 is let through for leap seconds.
  if (!read || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 60)
    return false;
  // Takes the fields as UTC; mktime would shift them by the server's time zone.
  out = ::timegm(&t);
  return true;
}

bool not_modified(const httpd::request& request, const file_cache::header_list& headers) {
  const std::string* etag = find_header(headers, "ETag");
  if (!etag)
    return false;
  // Once this field is present it decides alone: a list without a match returns false below and
  // the date is not consulted.
  if (request.has_if_none_match) {
    const std::string& list = request.if_none_match;
    // Our tags are strong and quoted; W/ before a listed tag is ignored
    // (weak comparison), and a malformed rest of the list matches nothing.
    std::size_t at = 0;
    while (at < list.size()) {
      if (list[at] == ',' || is_blank(list[at])) {
        ++at;
        continue;
      }
      if (list[at] == '*')
        return true;
      if (list.compare(at, 2, "W/") == 0)
        at += 2;
      if (at >= list.size() || list[at] != '"')
        return false;
      // Searching for the closing quote, not the next comma, keeps a tag that contains a comma in
      // one piece.
      const std::size_t close = list.find('"', at + 1);
      if (close == std::string::npos)
        return false;
      // Both quotes are part of the comparison, as the stored ETag has them too. With the list
      // W/"a", "b" and the ETag "b", the first round compares "a" from position 2 and goes on at
      // 5; the second matches at 7.
      if (list.compare(at, close + 1 - at, *etag) == 0)
        return true;
      at = close + 1;
    }
    return false;
  }
  const std::string* modified = find_header(headers, "Last-Modified");
  if (!request.has_if_modified_since || !modified)
    return false;
  std::time_t since = 0;
  std::time_t changed = 0;
  // An unreadable date on either side means a full answer. Equal times count as unmodified.
  return parse_http_date(request.if_modified_since, since) && parse_http_date(*modified, changed) &&
         changed <= since;
}

// The request handler asks this first, so that it checks the file's age only for a date. An empty
// or blank value is neither date nor tag.
bool if_range_is_date(const std::string& if_range) {
  std::size_t begin = 0;
  std::size_t end = if_range.size();
  trim_blanks(if_range, begin, end);
  return begin < end && if_range[begin] != '"' && if_range.compare(begin, 2, "W/") != 0;
}

bool if_range_matches(const std::string& if_range, const file_cache::header_list& headers,
                      bool date_is_strong) {
  std::size_t begin = 0;
  std::size_t end = if_range.size();
  trim_blanks(if_range, begin, end);
  if (begin < end && if_range[begin] == '"') {
    const std::string* etag = find_header(headers, "ETag");
    return etag && if_range.compare(begin, end - begin, *etag) == 0;
  }
  const std::string* modified = find_header(headers, "Last-Modified");
  // Compared as text, without parsing: the same instant written in another date form does not
  // match, and the client gets the whole body.
  return date_is_strong && modified && if_range.compare(begin, end - begin, *modified) == 0;
}

file_cache::header_list not_modified_headers(const file_cache::header_list& headers) {
  file_cache::header_list head;
  for (const auto& header : headers) {
    // Content-Length and Content-Type are among the fields left out, since no body follows.
    if (header.name == "Connection" || header.name == "ETag" || header.name == "Last-Modified" ||
        header.name == "Cache-Control")
      head.push_back(header);
  }
  return head;
}

} // namespace conditional
} // namespace server2
} // namespace http

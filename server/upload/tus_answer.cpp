// Heads and bodies of the resumable-upload answers, and the numbers of their fields.
#include "server/upload/tus_answer.h"

#include "server/upload/tus_service.h"

#include <limits>

namespace http {
namespace server2 {
namespace tus {

// Sends a complete answer to a resumable-upload request, adding the shared headers after the
// caller's own, and reads the decimal header fields such requests carry.
void answer(httpd::connection& connection, int status, std::vector<httpd::response_header> headers,
            const std::string& text) {
  headers.push_back({"Tus-Resumable", tus_service::version});
  headers.push_back({"Connection", "close"});
  std::string body;
  if (!text.empty()) {
    // The newline is part of the body, so Content-Length counts it: "Bad file name." goes out with
    // 15.
    body = text + "\n";
    headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    headers.push_back({"Content-Length", std::to_string(body.size())});
  }
  connection.set_status(status);
  connection.set_headers(headers);
  if (!body.empty())
    connection.write(body);
}

void answer(httpd::connection& connection, int status, const std::string& text) {
  answer(connection, status, {}, text);
}

bool parse_number(const std::string* text, std::uint64_t& out) {
  if (!text || text->empty())
    return false;
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  out = 0;
  for (char c : *text) {
    if (c < '0' || c > '9')
      return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the result cannot wrap: after 1844674407370955161 a next
    // digit 5 still fits in 64 bits, while a 6 is refused.
    if (out > (largest - digit) / 10)
      return false;
    out = out * 10 + digit;
  }
  return true;
}

} // namespace tus
} // namespace server2
} // namespace http

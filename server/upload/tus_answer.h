// The answers of the resumable-upload endpoint: every one carries Tus-Resumable.
#pragma once

#include "server/httpd/connection.h"
#include "server/httpd/request.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace http {
namespace server2 {
namespace tus {

// `status` with `headers`, Tus-Resumable, and `text` as a plain-text body
// unless it is empty.
void answer(httpd::connection& connection, int status, std::vector<httpd::response_header> headers,
            const std::string& text = std::string());
void answer(httpd::connection& connection, int status, const std::string& text);

// Decimal digits only, at least one, within 64 bits.
bool parse_number(const std::string* text, std::uint64_t& out);

} // namespace tus
} // namespace server2
} // namespace http

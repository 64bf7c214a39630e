// Request body framing: a counted body or chunks, decoded in place.
#include "server/httpd/body_decoder.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>

namespace httpd {
namespace detail {

namespace {

// A chunk-size line with its extensions, and a chunk's end, fit in this.
constexpr std::size_t kLineLimit = 4096;
// Trailer fields after the last chunk, all lines together.
constexpr std::size_t kTrailerLimit = 8192;

int hex_digit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace

body_decoder body_decoder::counted(std::uint64_t length) {
  body_decoder d;
  d.left_ = length;
  d.step_ = length > 0 ? step::data : step::done;
  return d;
}

body_decoder body_decoder::chunked() {
  body_decoder d;
  d.chunked_ = true;
  d.step_ = step::size_line;
  return d;
}

std::size_t body_decoder::decode(char* data, std::size_t size, std::size_t& used,
                                 boost::system::error_code& ec) {
  std::size_t out = 0;
  std::size_t i = 0;
  while (i < size && step_ != step::done) {
    if (step_ == step::data) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size - i));
      if (out != i)
        std::memmove(data + out, data + i, n);
      out += n;
      i += n;
      left_ -= n;
      if (left_ == 0)
        step_ = chunked_ ? step::data_end : step::done;
      continue;
    }
    // Framing lines are short: taken a byte at a time.
    const char c = data[i++];
    if (c != '\n') {
      if (line_.size() >= kLineLimit) {
        ec = boost::beast::http::error::bad_chunk;
        break;
      }
      line_ += c;
      continue;
    }
    if (!line_done(ec))
      break;
  }
  used = i;
  return out;
}

bool body_decoder::line_done(boost::system::error_code& ec) {
  if (!line_.empty() && line_.back() == '\r')
    line_.pop_back();
  const std::string line = std::move(line_);
  line_.clear();
  switch (step_) {
  case step::size_line: {
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < line.size() && hex_digit(line[i]) >= 0; ++i) {
      size = size * 16 + static_cast<std::uint64_t>(hex_digit(line[i]));
      // No body is that large, and the next digit could not overflow unseen.
      if (size >> 60) {
        ec = boost::beast::http::error::bad_chunk;
        return false;
      }
    }
    // Blanks and extensions may follow the size; nothing else.
    const bool rest_ok = i == line.size() || line[i] == ';' || line[i] == ' ' || line[i] == '\t';
    if (i == 0 || !rest_ok) {
      ec = boost::beast::http::error::bad_chunk;
      return false;
    }
    left_ = size;
    step_ = size > 0 ? step::data : step::trailer;
    return true;
  }
  case step::data_end:
    if (!line.empty()) {
      ec = boost::beast::http::error::bad_chunk;
      return false;
    }
    step_ = step::size_line;
    return true;
  case step::trailer:
    if (line.empty()) {
      step_ = step::done;
      return true;
    }
    trailer_bytes_ += line.size() + 2;
    if (trailer_bytes_ > kTrailerLimit) {
      ec = boost::beast::http::error::bad_chunk;
      return false;
    }
    return true;
  default:
    return true;
  }
}

} // namespace detail
} // namespace httpd

// Request body framing: a counted body or chunks, decoded in place.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace httpd {
namespace detail {

// Turns the bytes a client sends after its request head into body bytes,
// without a socket. A counted body passes through; chunk sizes, chunk ends,
// extensions and trailers are taken out.
class body_decoder {
public:
  // A body of exactly `length` bytes.
  static body_decoder counted(std::uint64_t length);
  // A chunked body ("Transfer-Encoding: chunked").
  static body_decoder chunked();

  // Decodes `size` received bytes at `data` in place: the body bytes among
  // them are moved to the front and counted in the result. `used` tells how
  // many input bytes belong to the request; what follows the body's end is
  // not touched. `ec` is set (http::error::bad_chunk) for framing that is
  // not valid or a line longer than the limit.
  std::size_t decode(char* data, std::size_t size, std::size_t& used, boost::system::error_code& ec);

  bool done() const { return step_ == step::done; }

private:
  enum class step { data, size_line, data_end, trailer, done };
  bool line_done(boost::system::error_code& ec);

  step step_ = step::done;
  bool chunked_ = false;
  std::uint64_t left_ = 0; // of the current chunk, or of the whole counted body
  std::string line_;       // the framing line so far, without its line feed
  std::size_t trailer_bytes_ = 0;
};

} // namespace detail
} // namespace httpd

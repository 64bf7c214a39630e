// What a session keeps while its handler reads the request body.
#pragma once

#include "server/httpd/body_decoder.h"
#include "server/httpd/request.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace httpd {
namespace detail {

struct body_reader {
  // `early`: bytes that arrived with the head and belong after it. `held`
  // counts the pieces' memory of every reader of the server.
  body_reader(const request& r, const char* early, std::size_t early_size,
              std::atomic<std::size_t>& held);
  ~body_reader() { drop_buffer(); }
  body_reader(const body_reader&) = delete;
  body_reader& operator=(const body_reader&) = delete;

  // The current piece's memory, made when missing.
  char* take_buffer();
  // Lets the piece's memory go while the reader waits for the client.
  void drop_buffer();

  // Bytes a piece holds at most; a piece is handed on before it is full
  // when the socket has nothing more for now.
  static constexpr std::size_t piece_size = 512 * 1024;

  body_decoder decoder;
  std::string early;               // received with the head, not yet handed on
  std::unique_ptr<char[]> buffer;  // the current piece, made once bytes are there
  std::atomic<std::size_t>& held;
  bool expect_continue = false;    // "100 Continue" still owed
  bool waiting = false;            // waits for the client's next bytes
  bool trailing_input = false;     // the client sent more than the body
};

} // namespace detail
} // namespace httpd

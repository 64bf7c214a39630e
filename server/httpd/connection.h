// The response side of one HTTP connection, as a request handler sees it.
#pragma once

#include "server/httpd/request.h"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace httpd {

namespace detail {
class session;
struct write_op;
}

// Handed to the request handler under shared ownership. The status and the
// headers form the response head, which goes out in front of the first body
// write (or alone, when the last owner lets go without writing). The socket is
// shut down and closed once the last owner has let go and every write queued
// so far has finished. One request per connection.
//
// Calls may come from any thread, but from one at a time: a handler writes
// from its pool thread and later from write completions, which always run on
// the network thread.
class connection {
public:
  using write_callback = std::function<void(const boost::system::error_code&)>;
  // The next piece of the request body: `size` bytes at `data`, chunk framing
  // removed, valid until the next read_body() (or the connection's end);
  // `last` when the body ends with them. Errors: http::error::partial_message
  // (the client left before the end), asio::error::timed_out (no byte within
  // the body time limit), http::error::bad_chunk, operation_aborted (closed
  // or stopping).
  using body_callback = std::function<void(const boost::system::error_code& ec, const char* data,
                                           std::size_t size, bool last)>;

  explicit connection(std::shared_ptr<detail::session> session);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  void set_status(int status);

  // Appends the headers of a range of response_header, in range order.
  template <class Range>
  void set_headers(const Range& headers) {
    for (const auto& header : headers)
      append_header(header.name, header.value);
  }

  // Queues a copy of the bytes.
  void write(const std::string& bytes);
  void write(const char* data, std::size_t size);

  // Queues the bytes without copying them: they must stay valid until `done`
  // runs. `done` runs on the network thread once the bytes are written or the
  // write has failed; an empty `done` just drops the outcome.
  void write(const void* data, std::size_t size, write_callback done);

  // Reads the next piece of the request body and hands it to `piece` on the
  // network thread. Nothing more is read until the handler asks again, so a
  // slow consumer slows the client down instead of filling memory. The first
  // call sends "100 Continue" to a client that waits for it. A request
  // without a body gets one empty last piece.
  void read_body(body_callback piece);

  // Queues `size` bytes of the open file `fd` from `offset`, sent by the
  // kernel from the file without passing through this process. `owner` keeps
  // `fd` open until `done` has run. A file that ends early ends the
  // connection after the bytes it had, with `done` failing.
  void send_file(int fd, std::uint64_t offset, std::size_t size, std::shared_ptr<const void> owner,
                 write_callback done);

  // Runs `fn` on a thread of the handler pool once `delay` has passed; no
  // thread is held meanwhile. `fn` should own a connection_ptr to keep the
  // connection open; it is dropped unrun when the server stops first.
  void after(std::chrono::milliseconds delay, std::function<void()> fn);

private:
  void append_header(const std::string& name, const std::string& value);
  void queue(std::string owned, const void* data, std::size_t size, write_callback done);
  void queue(detail::write_op op);
  // The formatted head, once; empty afterwards.
  std::string take_head();

  std::shared_ptr<detail::session> session_;
  int status_ = 200;
  std::string header_lines_;
  bool touched_ = false;
  bool head_sent_ = false;
};

using connection_ptr = std::shared_ptr<connection>;

} // namespace httpd

// Answers one GET or HEAD: decodes the target, fills the cache, streams the body.
#pragma once

#include "server/files/file_cache.h"
#include "server/httpd/connection.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace http {
namespace server2 {

class connection_handler : public std::enable_shared_from_this<connection_handler> {
public:
  // Bodies in memory (small files, listing pages, embedded files) go out in
  // chunks of this size, this many queued at once: the HTTP layer hands
  // consecutive ones to the kernel in one call.
  static constexpr std::size_t chunk_size = 8192;
  static constexpr std::size_t chunks_in_flight = 32;

  explicit connection_handler(file_cache& cache);

  // What a Range field asks of a body of a given size.
  enum class range_answer { whole, part, unsatisfiable };
  struct byte_range {
    std::uint64_t first = 0;
    std::uint64_t last = 0; // inclusive
  };

  // Called once, under shared ownership, on a handler pool thread.
  void operator()(const std::string& target, httpd::connection_ptr connection, bool serve_body);
  // The same, answering the request's Range (and If-Range) for files of the
  // shared folder.
  void operator()(const httpd::request& request, httpd::connection_ptr connection, bool serve_body);
  // Writes the chunk at `offset`; its completion calls handle_chunk. The
  // pending write becomes the connection's owner. A body in a file goes from
  // `offset` to its end in one write.
  void send_file(const file_cache::body& body, long offset, httpd::connection_ptr connection);
  // Completion of the chunk that ends at `offset`; starts the next one.
  void handle_chunk(const file_cache::body& body, long offset, httpd::connection_ptr connection,
                    const boost::system::error_code& error);

  // Percent-decodes `target` into `path`; false when the result may not be
  // served: not starting with "/", a NUL byte, a ".." or "." segment, or an
  // empty segment other than the last.
  static bool decode_path(const std::string& target, std::string& path);

  // Reads a Range value for a body of `size` (> 0) bytes. Only one range of
  // bytes is answered as a part; several ranges, another unit or a malformed
  // value give the whole body.
  static range_answer parse_range(const std::string& value, std::uint64_t size, byte_range& out);

private:
  // 206 with the entry's headers for the part, then the part's bytes.
  void send_part(const file_cache::header_list& entry_headers, const file_cache::body& body,
                 const byte_range& range, httpd::connection_ptr connection, bool serve_body);

  // Queues the first chunks of `body` (at least one, even when empty).
  void start_file(const file_cache::body& body, httpd::connection_ptr connection);

  file_cache& cache;
  bool failed = false; // a chunk write failed; network thread only
};

} // namespace server2
} // namespace http

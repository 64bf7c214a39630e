// One folder of the share written as a zip archive into a response while it is made.
#pragma once

#include "server/httpd/connection.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct archive;

namespace http {
namespace server2 {

// Writes the zip archive of a folder (stored entries, UTF-8 names, zip64
// where needed, sizes and CRC in data descriptors) with libarchive into a
// connection. The archive leaves in pieces of piece_size; at most
// pieces_in_flight of them are queued on the connection, and the next one is
// made only when one has gone out, so memory stays bounded and a slow client
// slows the work down instead of piling it up.
class zip_stream {
public:
  static constexpr std::size_t piece_size = 256 * 1024;
  static constexpr std::size_t pieces_in_flight = 4;

  // `share_root`: the real path of the shared folder; nothing outside it is
  // read, whatever symbolic links point to.
  explicit zip_stream(std::string share_root);
  ~zip_stream();
  zip_stream(const zip_stream&) = delete;
  zip_stream& operator=(const zip_stream&) = delete;

  // Blocks while the archive of `folder` (a real path inside the share) is
  // written into `connection`, whose head is set, on a thread that is not the
  // network thread; lets go of the connection at the end, which ends the
  // response. False when it ended early: the client left, a write failed, or
  // stop() was called. Once only.
  bool run(httpd::connection_ptr connection, const std::string& folder);
  // From any thread: run() ends soon, writing nothing more.
  void stop();

  // Names in a zip are UTF-8: bytes that are not valid UTF-8 become U+FFFD.
  static std::string valid_utf8(const std::string& name);
  // The entry names of a folder's `names` (distinct, as a folder's are):
  // UTF-8 names as they are, in others each byte that is not UTF-8 as %XX;
  // never two alike, so an extractor drops none.
  static std::vector<std::string> entry_names(const std::vector<std::string>& names);

  // The pieces, shared with the completions of their writes.
  struct pipe;

private:
  using file_id = std::pair<dev_t, ino_t>;

  // The entries below the real folder `folder`, named `prefix` + their names.
  bool add_entries(const std::string& folder, const std::string& prefix);
  bool add_folder(const std::string& real_path, const std::string& name, const struct stat& st,
                  bool through_link);
  bool add_file(const std::string& real_path, const std::string& name);
  bool add_open_file(int fd, const std::string& real_path, const std::string& name);
  // The header of an entry; `skipped` is set when libarchive refused just this entry.
  bool add_header(const std::string& name, unsigned type, const struct stat& st, bool& skipped);
  // The real path of the link `path` when it leads to something inside the share.
  bool resolve_inside(const std::string& path, std::string& target) const;
  void leave_out(const std::string& path, const char* why) const;

  // Takes bytes libarchive writes: bytes read into the current piece stay
  // where they are, others are copied in.
  bool take(const char* data, std::size_t size);
  // Bytes of the valid UTF-8 character at `i`, or 0.
  static std::size_t utf8_length(const std::string& text, std::size_t i);
  static long on_archive_write(struct archive*, void* self, const void* data, std::size_t size);
  // Queues the current piece, then waits until the next one is free.
  bool send_piece();
  bool going() const;
  char* tail() const;

  std::string root_;
  httpd::connection_ptr connection_;
  std::shared_ptr<pipe> pipe_;
  struct archive* archive_ = nullptr;
  std::size_t current_ = 0; // piece being filled
  std::size_t fill_ = 0;    // bytes in it
  // Folders on the way down from the archive's folder: a link to one of them
  // is a loop.
  std::vector<file_id> ancestors_;
  // Folders already descended through a link: each is descended that way once.
  std::set<file_id> linked_folders_;
};

} // namespace server2
} // namespace http

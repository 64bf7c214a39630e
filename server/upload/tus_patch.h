// One PATCH of a resumable upload: its checks, its bytes on a writer thread, and the upload's completion.
#pragma once

#include "server/httpd/connection.h"
#include "server/httpd/request.h"
#include "server/upload/tus_store.h"
#include "server/upload/upload_folder.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace http {
namespace server2 {

class tus_service;

// Takes the upload over from any earlier PATCH still waiting for bytes (a
// client that lost its connection comes back before the server notices),
// writes each piece at the offset reached as it arrives, and keeps every
// byte written when the request ends early.
class tus_patch : public std::enable_shared_from_this<tus_patch> {
public:
  tus_patch(tus_service& service, httpd::connection_ptr connection, std::string id);
  ~tus_patch();

  // Checks the request against the upload; false after an answer.
  bool prepare(const httpd::request& request, const std::string& target);
  void next();

  // Makes the complete data file of `id` the file `name` of the folder (a
  // free numbered name when it is taken) and forgets the upload; 0 with the
  // name in `placed`, or the status to answer. The caller holds the entry.
  static int finish(tus_service& service, const upload_folder& folder, const std::string& id,
                    const std::string& name, std::string& placed);

private:
  void on_piece(const boost::system::error_code& ec, const char* data, std::size_t size, bool last);
  void store(const char* data, std::size_t size, bool last);
  // The answer after the last piece; runs with the entry held.
  void done();

  tus_service& service_;
  httpd::connection_ptr connection_;
  const std::string id_;
  upload_folder folder_;
  tus_store::entry_ptr entry_;
  std::uint64_t generation_ = 0;
  bool entered_ = false; // holds a place among the uploads under way
  int fd_ = -1;
  std::uint64_t start_ = 0;
  std::uint64_t at_ = 0;
  std::uint64_t length_ = 0;
  std::string name_;
};

} // namespace server2
} // namespace http

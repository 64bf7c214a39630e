// Resumable uploads (tus 1.0.0: core, creation, termination, expiration) with a folder's URL and "?tus" as the endpoint.
#pragma once

#include "server/httpd/connection.h"
#include "server/httpd/request.h"
#include "server/upload/tus_store.h"

#include <string>

namespace http {
namespace server2 {

class upload_service;

// OPTIONS and POST go to "<folder>?tus"; HEAD, PATCH and DELETE to the
// upload's own URL "<folder>?tus=<id>". Bytes are written as they arrive, on
// the upload service's writer threads, so a request cut short keeps them; the
// last byte makes the file a file of the folder as PUT does.
class tus_service {
public:
  static constexpr const char* version = "1.0.0";
  static constexpr const char* extensions = "creation,termination,expiration";
  // Seconds a client is asked to wait while too many uploads are unfinished.
  static constexpr int busy_retry_seconds = 60;

  tus_service(upload_service& uploads, tus_store& store);

  // True when `destination` asks for the endpoint: its query is "tus" or
  // "tus=<id>". `folder` gets the path before the query, `id` what follows "=".
  static bool asks_for_tus(const std::string& destination, std::string& folder, std::string& id,
                           bool& has_id);

  // Answers a request for the endpoint; runs on a handler thread.
  void serve(const httpd::request& request, httpd::connection_ptr connection);

  upload_service& uploads;
  tus_store& store;

private:
  void options(const std::string& folder, httpd::connection_ptr connection);
  void create(const httpd::request& request, const std::string& folder,
              httpd::connection_ptr connection);
  void head(const std::string& folder, const std::string& id, httpd::connection_ptr connection);
  void patch(const httpd::request& request, const std::string& folder, const std::string& id,
             httpd::connection_ptr connection);
  void remove(const std::string& folder, const std::string& id, httpd::connection_ptr connection);
};

} // namespace server2
} // namespace http

// MKCOL: a visitor makes a new folder in the share.
#pragma once

#include "server/httpd/connection.h"
#include "server/httpd/request.h"

namespace http {
namespace server2 {

class file_cache;

// Answers "MKCOL <folder>/<name>[/]" on a handler thread: 201 with the new
// folder's URL, 405 when the name is taken, 409 when the parent is missing,
// 400 for a bad name, 403 for a reserved or outside parent, 415 for a body.
void make_folder(file_cache& cache, const httpd::request& request, httpd::connection_ptr connection);

} // namespace server2
} // namespace http

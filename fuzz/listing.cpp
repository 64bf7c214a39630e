// The listing page for folder entries with any names (bytes 1-255): no name
// reaches the page with a markup character unescaped, and every link decodes
// back to its entry.
#include "fuzz_support.h"

#include "server/files/connection_handler.h"
#include "server/files/resouces_sources.h"
#include "server/upload/upload_temporary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

std::string g_root;

bool usable_name(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
         name.find('\0') == std::string::npos;
}

std::string unescape_html(const std::string& text) {
  static const struct {
    const char* entity;
    char c;
  } entities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    bool known = false;
    for (const auto& e : entities) {
      const std::size_t n = std::strlen(e.entity);
      if (text.compare(i, n, e.entity) == 0) {
        out += e.c;
        i += n;
        known = true;
        break;
      }
    }
    FUZZ_CHECK(known); // a bare "&" would start an entity in the browser
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_root = fuzz::scratch_folder("listing");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // "/"-separated names: the first is the listed folder (empty: the shared
  // folder itself), the others its entries; an entry whose name starts with
  // an odd byte is a folder.
  std::vector<std::string> parts;
  std::string input(reinterpret_cast<const char*>(data), size);
  for (std::size_t start = 0; start <= input.size() && parts.size() < 33;) {
    std::size_t end = std::min(input.find('/', start), input.size());
    parts.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const std::string folder_name = parts[0];
  if (!folder_name.empty() && !usable_name(folder_name))
    return 0;

  fuzz::empty_folder(g_root);
  std::string path = "/";
  std::string folder = g_root;
  if (!folder_name.empty()) {
    path += folder_name + (data[0] & 1 ? "/" : "");
    folder += "/" + folder_name;
    FUZZ_CHECK(::mkdir(folder.c_str(), 0700) == 0);
  }
  std::set<std::string> names, hidden;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    if (!usable_name(name) || names.count(name) || hidden.count(name))
      continue;
    // Uploads still arriving are on disk but never listed.
    (http::server2::is_upload_temporary(name.c_str()) ? hidden : names).insert(name);
    const std::string entry = folder + "/" + name;
    if (static_cast<unsigned char>(name[0]) & 1) {
      FUZZ_CHECK(::mkdir(entry.c_str(), 0700) == 0);
    } else {
      const int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      FUZZ_CHECK(fd >= 0);
      ::close(fd);
    }
  }

  std::string page;
  http::server2::resources::build_directory_content(g_root, path, page);

  // The title names the folder above, escaped like the rows.
  static const char title[] = "Content of directory:";
  const std::size_t title_at = page.find(title);
  const std::size_t title_end = page.find("</title>");
  FUZZ_CHECK(title_at != std::string::npos && title_end != std::string::npos);
  const std::string up = page.substr(title_at + sizeof title - 1, title_end - title_at - (sizeof title - 1));
  FUZZ_CHECK(up.find_first_of("<>\"'") == std::string::npos);
  unescape_html(up);

  // Rows come in name order, one per entry.
  const std::string base = path.back() == '/' ? path : path + "/";
  static const char row[] = "<tr><td> <a href='";
  std::size_t at = page.find(row);
  for (const std::string& name : names) {
    FUZZ_CHECK(at != std::string::npos);
    const std::size_t href = at + sizeof row - 1;
    const std::size_t href_end = page.find('\'', href);
    FUZZ_CHECK(href_end != std::string::npos);
    const std::string link = page.substr(href, href_end - href);
    for (unsigned char c : link)
      FUZZ_CHECK(std::isalnum(c) || std::strchr("-._~/%", c));
    std::string decoded;
    FUZZ_CHECK(http::server2::connection_handler::decode_path(link, decoded));
    FUZZ_CHECK(decoded == base + name);

    const std::size_t text = page.find("/>&nbsp;", href_end);
    const std::size_t text_end = page.find("</a></td>", text);
    FUZZ_CHECK(text != std::string::npos && text_end != std::string::npos);
    const std::string shown = page.substr(text + 8, text_end - text - 8);
    FUZZ_CHECK(shown.find_first_of("<>\"'") == std::string::npos);
    FUZZ_CHECK(unescape_html(shown) == name);
    at = page.find(row, text_end);
  }
  FUZZ_CHECK(at == std::string::npos);
  return 0;
}

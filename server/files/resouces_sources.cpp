// Folder listing page, embedded resource lookup and the UTC clock.
#include "server/files/resouces_sources.h"

#include "server/files/mime_types.h"
#include "server/files/page_links.h"
#include "server/upload/upload_temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace http {
namespace server2 {
namespace resources {

namespace {

// Link targets: everything but unreserved bytes and "/" is percent-encoded,
// so the server's request decoding gives back the exact name.
void append_url(std::string& out, const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  // Bytes are taken as unsigned: a UTF-8 byte such as 0xE6 would be negative as a signed char, and
  // the shift below would then index outside the hex digits.
  for (unsigned char c : text) {
    // The ranges are spelled out, so the result does not depend on the locale. Quotes are not
    // kept: an apostrophe becomes "%27", so a file name cannot end the single-quoted href it is
    // put in.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    // High half first: a space (0x20) gives "%20", 0xE6 gives "%E6".
    out += hex[c >> 4];
    out += hex[c & 0xF];
  }
}

// Text and title positions.
void append_html(std::string& out, const std::string& text) {
  for (char c : text) {
    // Works byte by byte, which is fine for UTF-8: every byte of a multi-byte character is above
    // 0x7F and passes through the default case unchanged.
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    case '"': out += "&quot;"; break;
    // Escaped as well because html_escaped output ends up inside single-quoted attributes.
    case '\'': out += "&#39;"; break;
    default: out += c;
    }
  }
}

std::string html_escaped(const std::string& text) {
  std::string out;
  append_html(out, text);
  return out;
}

// Icon names held by the resource table, e.g. "jpg.gif".
const std::unordered_set<std::string>& icon_names() {
  // Filled by the first call and only read afterwards; the language makes that first
  // initialization safe when several threads list folders at once.
  static const std::unordered_set<std::string> names = [] {
    std::unordered_set<std::string> set;
    static const char prefix[] = "/icons/";
    for (const resource_mapping* r = get_internal_resources(); r->data; ++r) {
      // sizeof counts the terminating zero, hence the minus one: 7 characters are compared and
      // skipped, so "/icons/jpg.gif" is stored as "jpg.gif".
      if (std::strncmp(r->path, prefix, sizeof prefix - 1) == 0)
        set.insert(r->path + sizeof prefix - 1);
    }
    return set;
  }();
  return names;
}

// From the last "." on, dot included; empty when the name has none.
std::string extension_of(const std::string& name) {
  // Only the last dot counts: "a.tar.gz" gives ".gz", "notes." gives ".", and ".profile" is all
  // extension.
  std::string::size_type dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Drops the dot, lower-cases ASCII letters and looks the result up: ".JPG" becomes "jpg.gif". What
// comes back is either a name from the resource table or "unknown.gif", so the row can add it to
// the page without escaping.
std::string icon_for_file(const std::string& extension) {
  if (extension.empty())
    return "unknown.gif";
  std::string name = extension.substr(1);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  name += ".gif";
  return icon_names().count(name) ? name : "unknown.gif";
}

// Shown in the server's local time zone. The reentrant localtime_r writes to a local struct, so
// threads building pages together do not share a buffer.
std::string time_text(const struct stat& st) {
  struct tm local;
  if (!localtime_r(&st.st_mtime, &local))
    return "Unknown";
  char text[64];
  // A result of 0 means the text did not fit, and the buffer's contents are then unspecified.
  if (::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &local) == 0)
    return "Unknown";
  return text;
}

std::string size_text(const struct stat& st) {
  // Rounds down, but never to zero: 2047 bytes show as 1KB, and so do 300 bytes or an empty file.
  unsigned long kib = static_cast<unsigned long>(st.st_size) / 1024;
  char text[32];
  std::snprintf(text, sizeof text, "%luKB", kib ? kib : 1UL);
  return text;
}

// Lists the folder; on error keeps what was read and returns the error.
std::error_code read_entries(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir)
    return std::error_code(errno, std::generic_category());
  std::error_code error;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call because a value left by anything earlier in the loop would look
    // like a read error.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno)
        error.assign(errno, std::generic_category());
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
      continue;
    // Uploads still on their way in.
    if (is_upload_temporary(entry->d_name))
      continue;
    // The name is copied, since the next readdir or closedir may invalidate the entry.
    names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return error;
}

// dir_fd is the open folder, or -1 to look entries up by their full path.
void append_entry_row(std::string& out, int dir_fd, const std::string& folder, const std::string& path,
                      const std::string& name) {
  struct stat st;
  // Both calls follow symbolic links, so a link is described by its target. When the call fails st
  // stays unset; below it is read only if known or regular is true, and regular implies known.
  bool known = dir_fd >= 0 ? ::fstatat(dir_fd, name.c_str(), &st, 0) == 0
                           : ::stat((folder + "/" + name).c_str(), &st) == 0;
  bool regular = known && S_ISREG(st.st_mode);

  out += "<tr><td> <a href='";
  append_url(out, path);
  // Exactly one slash joins the two: "/docs" and "/docs/" with "a b.txt" both link to
  // "/docs/a%20b.txt".
  if (path.empty() || path.back() != '/')
    out += '/';
  append_url(out, name);
  out += "'><IMG class='icon' src='/_internal_/icons/";
  // Anything that is not a regular file takes the folder icon and type, including an entry whose
  // stat failed.
  out += regular ? icon_for_file(extension_of(name)) : "folder.gif";
  out += "'/>&nbsp;";
  append_html(out, name);
  out += "</a></td>\n<td class='text-center'>";
  out += known ? time_text(st) : "Unknown";
  out += "</td>\n<td class='text-center'>";
  out += regular ? mime_types::extension_to_type(extension_of(name)) : "Folder";
  out += "</td>\n<td class='text-center'>";
  out += regular ? size_text(st) : "&nbsp;";
  out += "</td>\n</tr>\n";
}

} // namespace

const resource_mapping* get_internal_resources() {
  return resource_mappings;
}

// Reads and sorts the names first, then builds the page around one row per name. The error from
// reading matters only when no name was read; a partly read folder is listed with what was found.
void build_directory_content(const std::string& root, const std::string& path, std::string& out) {
  const std::string folder = root + path;
  std::vector<std::string> names;
  std::error_code error = read_entries(folder, names);
  // std::string compares as unsigned bytes: code point order for UTF-8.
  std::sort(names.begin(), names.end());

  std::string up;
  // The root links to itself. Elsewhere ".." is appended for the browser to resolve: "/docs" and
  // "/docs/" both give "/docs/..".
  if (path.empty() || path == "/")
    up = "/";
  else
    up = path + (path.back() == '/' ? ".." : "/..");

  std::string page;
  // Only an estimate that saves reallocations; a longer page still grows.
  page.reserve(2048 + names.size() * 320);
  page += "<html>\n<head>"
          "<link href=\"/_internal_/images/corvane32x32.ico\" rel=\"icon\" />\r\n"
          "<meta content=\"text/html; charset=UTF-8\" http-equiv=\"Content-Type\" /> \r\n"
          "<link href=\"/_internal_/styles/format.css\" type=\"text/css\" rel=\"stylesheet\" />\r\n"
          "<script src=\"/_internal_/scripts/jquery-1.11.1.min.js\"></script>\r\n"
          "<script src=\"/_external_/scripts/customer.js\"></script>\r\n"
          "<title>Content of directory:";
  append_html(page, up);
  page += "</title>\r\n"
          "</head>\n<body><center>\n"
          "<div style='width:800px;'> "
          "<div style='height:150px;width:100%;margin:0 0 5px;'>"
          "<IMG src='/_internal_/images/corvane.jpg' title='Corvane web file share server'/></div>"
          "<div> <div>"
          "<table class='file-content'> <tr class='header'>"
          "   <td width='39%' class='text-center'>文件名称</td>"
          "   <td width='20%' class='text-center'>修改时间</td>"
          "   <td width='26%' class='text-center'>文件类型</td>"
          "   <td width='15%' class='text-center'>文件大小</td></tr>\n"
          "<tr><td colspan=\"4\"><a href=\"";
  append_url(page, up);
  page += "\" title=\"Up\">..返回上级</a></td></tr>\n";

  // Comparing with std::errc works because read_entries reports errno in the generic category.
  if (error && names.empty() && error == std::errc::permission_denied) {
    page += "<tr><td colspan=\"4\">无访问权限！</td></tr> \n";
  } else if (error && names.empty()) {
    page += "<tr><td colspan=\"4\">访问出错,错误信息:";
    append_html(page, error.message());
    page += "</td></tr> \n";
  } else if (names.empty()) {
    page += "<tr><td colspan=\"4\">No file found！</td></tr> \n";
  } else {
    // Lets each row look its entry up relative to the folder instead of resolving the full path
    // again. If this fails, dir_fd is -1 and the rows fall back to full paths.
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const std::string& name : names)
      append_entry_row(page, dir_fd, folder, path, name);
    if (dir_fd >= 0)
      ::close(dir_fd);
  }

  // The same for all pages, so built once, on the first listing.
  static const std::string links = "<a href='" + html_escaped(FENDREL_FEEDBACK_URL) +
                                   "'>意见建议</a>&nbsp;&nbsp;<a href='" +
                                   html_escaped(FENDREL_TUNNEL_SITE_URL) +
                                   "' target='_blank'>外网共享插件提供商</a>";
  page += "</table>\r\n\n</div></div>"
          "<div style='width:100%;text-align:center;clear:both;'><center><div>"
          "<iframe width='800' height='100' frameborder='0' scrolling='no' allowtransparency='true' "
          "style='background-color=transparent' src='/_internal_/htmls/main-bottom.html' ></iframe>"
          "</div><div>";
  page += links;
  page += "</div></center></div>"
          "</div></center></body>\n</html>\n";
  // out is touched only here, once the page is complete; its former contents go away with page.
  out.swap(page);
}

std::string url_path(const std::string& path) {
  std::string out;
  append_url(out, path);
  return out;
}

long get_current_seconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  // The broken-down time is not used further; the conversion only decides whether to throw.
  if (!gmtime_r(&now.tv_sec, &utc))
    throw std::runtime_error("could not convert calendar time to UTC time");
  return static_cast<long>(now.tv_sec);
}

} // namespace resources
} // namespace server2
} // namespace http

// Embedded resource table, drawn pictures and the MIME table.
#include "server/files/mime_types.h"
#include "server/files/resouces_sources.h"

#include "embedded/embedded_bottom_page.h"
#include "pages_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <vector>

using http::server2::mime_types::extension_to_type;
using http::server2::resources::get_internal_resources;
using http::server2::resources::resource_mapping;

namespace {

const std::string source_dir = FENDREL_SOURCE_DIR;

std::map<std::string, std::string> embedded() {
  std::map<std::string, std::string> found;
  for (const resource_mapping* r = get_internal_resources(); r->data; ++r)
    found[r->path] = std::string(reinterpret_cast<const char*>(r->data), r->size);
  return found;
}

std::vector<std::string> icon_names() {
  std::vector<std::string> names;
  std::istringstream list(pages_test::read_file(source_dir + "/server/files/resources/icons.txt"));
  for (std::string line; std::getline(list, line);) {
    if (!line.empty() && line[0] != '#')
      names.push_back(line.substr(0, line.find(' ')));
  }
  return names;
}

unsigned be16(const std::string& s, std::size_t at) {
  return static_cast<unsigned char>(s[at]) << 8 | static_cast<unsigned char>(s[at + 1]);
}
unsigned le16(const std::string& s, std::size_t at) {
  return static_cast<unsigned char>(s[at + 1]) << 8 | static_cast<unsigned char>(s[at]);
}
unsigned le32(const std::string& s, std::size_t at) {
  return le16(s, at + 2) << 16 | le16(s, at);
}

// Width and height from a baseline JPEG's SOF0 segment; 0, 0 if there is none.
std::pair<unsigned, unsigned> jpeg_size(const std::string& jpeg) {
  std::size_t at = 2;
  while (at + 9 < jpeg.size() && static_cast<unsigned char>(jpeg[at]) == 0xFF) {
    unsigned marker = static_cast<unsigned char>(jpeg[at + 1]);
    if (marker == 0xC0)
      return {be16(jpeg, at + 7), be16(jpeg, at + 5)};
    if (marker == 0xDA)
      break;
    at += 2 + be16(jpeg, at + 2);
  }
  return {0, 0};
}

TEST(ResourceTableTest, HoldsTheRowsInOrderAndEndsWithANullRow) {
  const resource_mapping* rows = get_internal_resources();
  std::vector<std::string> paths;
  for (const resource_mapping* r = rows; r->data; ++r)
    paths.push_back(r->path);
  ASSERT_EQ(118u, paths.size());
  EXPECT_EQ(nullptr, rows[118].path);
  EXPECT_EQ(nullptr, rows[118].data);
  EXPECT_EQ(0u, rows[118].size);

  std::vector<std::string> expected;
  for (const std::string& name : icon_names())
    expected.push_back("/icons/" + name + ".gif");
  ASSERT_EQ(106u, expected.size());
  EXPECT_EQ("/icons/ace.gif", expected.front());
  EXPECT_EQ("/icons/zip.gif", expected.back());
  for (const char* path : {"/styles/format.css", "/htmls/main-bottom.html", "/images/corvane32x32.ico",
                           "/images/corvane-bottom.jpg", "/images/corvane.jpg", "/scripts/customer.js",
                           "/scripts/jquery-1.11.1.min.js", "/scripts/upload.js",
                           "/scripts/tus-js-client-4.3.1.min.js", "/scripts/gallery.js",
                           "/scripts/photoswipe.umd.min.js", "/styles/photoswipe.css"})
    expected.push_back(path);
  EXPECT_EQ(expected, paths);
  EXPECT_EQ(0u, embedded().count("/icons/Folder.gif"));
}

TEST(ResourceTableTest, TextResourcesAndJqueryAreByteExact) {
  auto files = embedded();
  struct {
    const char* path;
    std::size_t size;
    const char* source;
  } cases[] = {
      {"/styles/format.css", 332, "/server/files/resources/styles/format.css"},
      {"/htmls/main-bottom.html", 209, "/server/files/resources/htmls/main-bottom.html"},
      {"/scripts/jquery-1.11.1.min.js", 95786, "/node_modules/jquery/dist/cdn/jquery-1.11.1.min.js"},
      {"/scripts/tus-js-client-4.3.1.min.js", 86773, "/node_modules/tus-js-client/dist/tus.min.js"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.size, files[c.path].size()) << c.path;
    EXPECT_EQ(pages_test::read_file(source_dir + c.source), files[c.path]) << c.path;
  }
  // The viewer as npm pinned it.
  for (const char* viewer : {"/scripts/photoswipe.umd.min.js", "/styles/photoswipe.css"}) {
    const std::string source = std::string(viewer) == "/styles/photoswipe.css"
                                   ? "/node_modules/photoswipe/dist/photoswipe.css"
                                   : "/node_modules/photoswipe/dist/umd/photoswipe.umd.min.js";
    EXPECT_EQ(pages_test::read_file(source_dir + source), files[viewer]) << viewer;
  }
  EXPECT_EQ(0u, files["/scripts/photoswipe.umd.min.js"].find("/*!\n  * PhotoSwipe 5.4.4 "));
  EXPECT_EQ(0u, files["/scripts/jquery-1.11.1.min.js"].find("/*! jQuery v1.11.1 "));
  // The page script is our readable source, as it stands in the repo.
  EXPECT_EQ(pages_test::read_file(source_dir + "/server/files/resources/scripts/customer.js"),
            files["/scripts/customer.js"]);
  EXPECT_NE(std::string::npos, files["/scripts/customer.js"].find("window.fendrel = fendrel;"));
  const std::string& css = files["/styles/format.css"];
  EXPECT_EQ(0u, css.find("/*css of the site*/\ntable.file-content {border:none;width:100%;} \n"));
  EXPECT_EQ(std::string::npos, css.find('\r'));
  const std::string& bottom = files["/htmls/main-bottom.html"];
  EXPECT_NE(std::string::npos, bottom.find("<body style=\"margin: 5px 0px;\">"));
  EXPECT_NE(std::string::npos, bottom.find("target=\"_blank\""));
  EXPECT_NE(std::string::npos, bottom.find("src=\"/_internal_/images/corvane-bottom.jpg\" title=\"corvane\""));
  EXPECT_EQ(std::string::npos, bottom.find('\r'));
}

TEST(ResourceTableTest, IconsAreDistinct16By16Gifs) {
  auto files = embedded();
  std::set<std::string> distinct;
  for (const std::string& name : icon_names()) {
    const std::string& gif = files["/icons/" + name + ".gif"];
    ASSERT_GT(gif.size(), 13u + 6) << name;
    EXPECT_EQ("GIF89a", gif.substr(0, 6)) << name;
    EXPECT_EQ(16u, le16(gif, 6)) << name;
    EXPECT_EQ(16u, le16(gif, 8)) << name;
    EXPECT_EQ(';', gif.back()) << name;
    distinct.insert(gif);
  }
  EXPECT_EQ(106u, distinct.size());
}

TEST(ResourceTableTest, PageIconIsOne32By32PictureWith256Colours) {
  const std::string ico = embedded()["/images/corvane32x32.ico"];
  ASSERT_EQ(2238u, ico.size());
  EXPECT_EQ(0u, le16(ico, 0));   // reserved
  EXPECT_EQ(1u, le16(ico, 2));   // icon
  EXPECT_EQ(1u, le16(ico, 4));   // one picture
  EXPECT_EQ(32, ico[6]);         // width
  EXPECT_EQ(32, ico[7]);         // height
  EXPECT_EQ(0, ico[8]);          // 256 colours
  EXPECT_EQ(8u, le16(ico, 12));  // bits per pixel
  EXPECT_EQ(2216u, le32(ico, 14));
  EXPECT_EQ(22u, le32(ico, 18));
  EXPECT_EQ(40u, le32(ico, 22)); // BITMAPINFOHEADER
  EXPECT_EQ(32u, le32(ico, 26));
  EXPECT_EQ(64u, le32(ico, 30)); // colour rows and mask rows
  EXPECT_EQ(8u, le16(ico, 36));
}

TEST(ResourceTableTest, BannersAreBaselineJpegsOfTheirSize) {
  auto files = embedded();
  struct {
    const char* path;
    unsigned width, height;
  } cases[] = {{"/images/corvane.jpg", 800, 150}, {"/images/corvane-bottom.jpg", 800, 100}};
  for (const auto& c : cases) {
    const std::string& jpeg = files[c.path];
    ASSERT_GT(jpeg.size(), 1000u) << c.path;
    EXPECT_EQ("\xFF\xD8", jpeg.substr(0, 2)) << c.path;
    EXPECT_EQ("\xFF\xD9", jpeg.substr(jpeg.size() - 2)) << c.path;
    EXPECT_EQ(std::make_pair(c.width, c.height), jpeg_size(jpeg)) << c.path;
  }
}

// The pictures are drawn at build time; drawing them again must give the
// bytes that were compiled in.
TEST(ResourceTableTest, PictureScriptGivesTheSameBytesEveryRun) {
  pages_test::temp_folder out;
  std::string command = "python3 '" + source_dir + "/scripts/gen_pictures.py' '" + source_dir +
                        "/server/files/resources/icons.txt' '" + out.str() + "' </dev/null";
  ASSERT_EQ(0, std::system(command.c_str()));
  auto files = embedded();
  int compared = 0;
  for (const auto& [path, bytes] : files) {
    if (path.rfind("/icons/", 0) != 0 && path.rfind("/images/", 0) != 0)
      continue;
    EXPECT_EQ(bytes, pages_test::read_file(out.path() / path.substr(1))) << path;
    ++compared;
  }
  EXPECT_EQ(109, compared);
  for (const char* gui : {"banner", "start", "stop", "minimize", "exit", "fendrel32", "fendrel256"}) {
    std::string png = pages_test::read_file(out.path() / "gui" / (std::string(gui) + ".png"));
    EXPECT_EQ(0u, png.find("\x89PNG\r\n\x1a\n")) << gui;
  }
}

TEST(EmbedHelperTest, EmbedsAFileByteForByte) {
  std::string bytes(reinterpret_cast<const char*>(embedded_bottom_page), embedded_bottom_page_size);
  EXPECT_EQ(pages_test::read_file(source_dir + "/server/files/resources/htmls/main-bottom.html"), bytes);
  EXPECT_EQ(209u, bytes.size());
}

TEST(MimeTypesTest, ExactCaseSensitiveLookupWithOctetStreamDefault) {
  struct {
    std::string extension, type;
  } cases[] = {
      {".html", "text/html"},
      {".HTML", "application/octet-stream"},
      {"html", "application/octet-stream"},
      {"", "application/octet-stream"},
      {".", "application/octet-stream"},
      {".doc", "application/msword"},
      {".ppt", "application/powerpoint"},
      {".Z", "application/x-compress"},
      {".z", "application/x-compress"},
      {".cpp", "text/text"},
      {".h", "text/text"},
      {".hpp", "text/text"},
      {".js", "text/javascript"},
      {".bin", "application/octet-stream"},
      {".exe", "application/octet-stream"},
      {".PDF", "application/octet-stream"},
      {".pdf", "application/pdf"},
      {".gz", "application/x-gzip"},
      {".svgz", "image/svg+xml"},
      {".xls", "application/vnd.ms-excel"},
      {".otg", "application/octet-stream"},
      {".otg ", "application/vnd.oasis.opendocument.graphics-template"},
      {" .html", "application/octet-stream"},
      {".html ", "application/octet-stream"},
      {std::string(".html\0x", 7), "application/octet-stream"},
      {".tar.gz", "application/octet-stream"},
      // Types browsers act on: shown inline, played, or saved.
      {".htm", "text/html"},
      {".txt", "text/plain"},
      {".css", "text/css"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".mp3", "audio/x-mpeg"},
      {".mp4", "video/mp4"},
      {".zip", "application/zip"},
      {".json", "application/octet-stream"}, // not ".js" read as a prefix
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.type, extension_to_type(c.extension)) << "'" << c.extension << "'";
}

TEST(MimeTypesTest, TableHas167ExtensionsFor122TypesEachOnce) {
  std::set<std::string> extensions, types;
  int rows = 0;
  for (const auto* m = http::server2::mime_types::mappings; m->extension; ++m) {
    ++rows;
    if (std::string(m->extension) == ".otg ")
      continue;
    EXPECT_EQ('.', m->extension[0]) << m->extension;
    EXPECT_TRUE(extensions.insert(m->extension).second) << m->extension;
    types.insert(m->mime_type);
  }
  EXPECT_EQ(168, rows);
  EXPECT_EQ(167u, extensions.size());
  EXPECT_EQ(122u, types.size());
}

} // namespace

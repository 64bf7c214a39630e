// File names on a live server: listing links that lead to the bytes, and the type a name gives.
#include "live_server.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

class FileNames : public fendrel_test::LiveServerTest {
protected:
  void start() { start_server(2, 0, 30s); }

  fendrel_test::response get(const std::string& target, const std::string& method = "GET") {
    return fendrel_test::get(port, target, method);
  }
};

// The targets of the entry links of a listing page (the parent link is not one).
std::vector<std::string> entry_links(const std::string& page) {
  std::vector<std::string> links;
  const std::string start = "<tr><td> <a href='";
  for (auto at = page.find(start); at != std::string::npos; at = page.find(start, at + 1)) {
    const auto begin = at + start.size();
    links.push_back(page.substr(begin, page.find('\'', begin) - begin));
  }
  return links;
}

std::string content_type(const std::string& head) {
  const std::string label = "\r\nContent-Type: ";
  const auto at = head.find(label);
  if (at == std::string::npos)
    return std::string();
  const auto begin = at + label.size();
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

TEST_F(FileNames, EveryLinkOfAListingLeadsToItsFile) {
  // Names whose links end in an escape, mix escapes with plain text, or carry
  // characters that mean something in a URL or in HTML.
  const std::vector<std::string> names = {
      "café", "中文", "a b+c.txt", "100%", "100%25",
      "R&D <1>.txt", "say \"hi\" 'x'", "x?y#z;w=v", "end.", "tilde~",
  };
  const std::string folder = "dir é & co";
  for (const auto& name : names)
    write_file(folder + "/" + name, "bytes of " + name);
  write_file(folder + "/sub été/inner.txt", "inner");
  start();

  const auto page = get("/dir%20%C3%A9%20%26%20co/");
  ASSERT_NE(page.body.find("</html>"), std::string::npos) << page.head;
  const auto links = entry_links(page.body);
  ASSERT_EQ(links.size(), names.size() + 1) << page.body;

  std::set<std::string> served;
  for (const auto& link : links) {
    const auto r = get(link);
    EXPECT_TRUE(r.complete) << link;
    if (link.find("sub") != std::string::npos) {
      // The folder's link opens its own listing, whose link opens the file.
      const auto inner = entry_links(r.body);
      ASSERT_EQ(inner.size(), 1u) << link << "\n" << r.body;
      EXPECT_EQ(get(inner[0]).body, "inner") << inner[0];
      continue;
    }
    const std::string prefix = "bytes of ";
    ASSERT_EQ(r.body.compare(0, prefix.size(), prefix), 0) << link << " gave " << r.body;
    served.insert(r.body.substr(prefix.size()));
  }
  EXPECT_EQ(served, std::set<std::string>(names.begin(), names.end()));
}

TEST_F(FileNames, ContentTypeComesFromTheLastDotOfTheName) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"my.photo.jpg", "image/jpeg"},
      {"archive.tar.gz", "application/x-gzip"},
      {"notes.2024.txt", "text/plain"},
      {"report.pdf.exe", "application/octet-stream"},
      {"page.html.bak", "application/octet-stream"},
      {"v1.2/README", "x-application/octet-stream"}, // a dot in the folder is no extension
      {"v1.2/clip.mp4", "video/mp4"},
      {"photos.jpg/readme", "x-application/octet-stream"},
  };
  for (const auto& c : cases)
    write_file(c.path, "data");
  start();
  for (const auto& c : cases) {
    const auto r = get(std::string("/") + c.path, "HEAD");
    EXPECT_EQ(content_type(r.head), c.type) << c.path << "\n" << r.head;
  }
}

} // namespace

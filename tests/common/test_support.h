// Temporary folders and small file helpers, for the common tests and any other that needs them.
#pragma once

#include <boost/filesystem.hpp>

#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// A fresh folder under the system's temporary folder, removed afterwards.
class temp_folder {
public:
  temp_folder() {
    path_ = boost::filesystem::temp_directory_path() /
            boost::filesystem::unique_path("fendrel-common-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(path_);
  }
  ~temp_folder() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(path_, ec);
  }
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;

  const boost::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

private:
  boost::filesystem::path path_;
};

inline std::string read_file(const boost::filesystem::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const boost::filesystem::path& path, const std::string& data) {
  std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
  out << data;
}

} // namespace test_support

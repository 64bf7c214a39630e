// Temporary folders and small file helpers, for the common tests and any other that needs them.
#pragma once

#include <boost/filesystem.hpp>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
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

// While it lives, the calling thread obeys file permissions even as root (the
// tests may run as root, who reads anything): the capabilities that override
// them leave its effective set, and come back at the end.
class obey_file_permissions {
public:
  obey_file_permissions() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &header, saved_) != 0)
      return;
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved_, sizeof reduced);
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    active_ = ::syscall(SYS_capset, &header, reduced) == 0;
  }
  ~obey_file_permissions() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    if (active_)
      ::syscall(SYS_capset, &header, saved_);
  }
  obey_file_permissions(const obey_file_permissions&) = delete;
  obey_file_permissions& operator=(const obey_file_permissions&) = delete;

private:
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

} // namespace test_support

// Settings store: JSON document in memory, compact sorted file on disk.
#include "common/JsonConfig.h"

#include "common/DataFolder.h"
#include "common/Logger.h"
#include "common/PasswordProtector.h"
#include "common/RegularFile.h"

#include <json/reader.h>
#include <json/writer.h>

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <sstream>

namespace fs = boost::filesystem;

namespace {

std::map<std::string, std::shared_ptr<JsonConfig>> g_s_configs_;
std::mutex g_s_configs_mutex;

// Values kept encrypted on disk: the tunnel password and the share password.
constexpr const char* kProtectedKeys[] = {"password", "share_password"};

bool is_protected(const std::string& key) {
  for (const char* name : kProtectedKeys) {
    if (key == name)
      return true;
  }
  return false;
}

// Writers take upgradable ownership and upgrade at once.
class write_lock {
public:
  explicit write_lock(boost::shared_mutex& m) : upgrade_(m), unique_(upgrade_) {}

private:
  boost::upgrade_lock<boost::shared_mutex> upgrade_;
  boost::upgrade_to_unique_lock<boost::shared_mutex> unique_;
};

std::string compact_json(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

bool write_all(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Replaces `path` with `data` so that a crash or a full disk leaves either
// the old file or the new one, never a cut one.
bool replace_file(const std::string& link_or_file, const std::string& data) {
  // A settings file that is a link (kept with the user's other dot files)
  // stays a link: the file it points to is replaced.
  boost::system::error_code ec;
  fs::path target(link_or_file);
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec)
      target = resolved;
  }
  const std::string path = target.string();
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::random_device random;
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = (folder / ("." + target.filename().string() + ".tmp" + std::to_string(random()))).string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST)
      return false;
  }
  if (fd < 0)
    return false;
  // An existing file keeps its mode; a new one gets what the umask allows.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    (void)::fchmod(fd, st.st_mode & 07777);
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      (void)::fsync(dir);
      ::close(dir);
    }
    return true;
  }
  ::unlink(temp.c_str());
  return false;
}

} // namespace

JsonConfig* JsonConfig::GetInstance(const char* name, const char* directory) {
  const std::string key = name ? name : "";
  std::lock_guard<std::mutex> guard(g_s_configs_mutex);
  auto found = g_s_configs_.find(key);
  if (found != g_s_configs_.end())
    return found->second.get();
  std::shared_ptr<JsonConfig> config = std::make_shared<JsonConfig>(key.c_str(), directory);
  config->load();
  g_s_configs_.emplace(key, config);
  return config.get();
}

JsonConfig::JsonConfig(const char* name, const char* directory)
    : file_name_(std::string(name ? name : "") + ".dat") {
  // Without a folder of its own the store lives in memory only: settings
  // read from a folder others can write could be anyone's.
  if (directory && *directory) {
    directory_ = directory;
    file_path_ = (fs::path(directory_) / file_name_).string();
  }
}

JsonConfig::~JsonConfig() = default;

PasswordProtector& JsonConfig::protector() {
  std::lock_guard<std::mutex> guard(protector_mutex_);
  if (!protector_)
    protector_.reset(new PasswordProtector(fendrel::user_data_folder()));
  return *protector_;
}

bool JsonConfig::load() {
  write_lock lock(lock_);
  return load_locked();
}

bool JsonConfig::load_locked() {
  boost::system::error_code ec;
  if (file_path_.empty() || !fs::exists(fs::symlink_status(file_path_, ec)))
    return false;

  std::string text;
  if (!fendrel::read_regular_file(file_path_, text)) {
    Logger::notify("Could not read settings file:", file_path_);
    return false;
  }

  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = true;
  builder["strictRoot"] = false;
  Json::Value parsed;
  std::string errors;
  bool ok = false;
  try {
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ok = reader->parse(text.data(), text.data() + text.size(), &parsed, &errors);
  } catch (const std::exception&) {
    // Nesting past the reader's limit: nothing usable.
    parsed = Json::Value();
    ok = false;
  }
  if (!ok)
    Logger::notify("Settings file is damaged, keeping what could be read:", file_path_);

  // The store works on an object; anything else is dropped, not fatal.
  if (!parsed.isObject()) {
    if (!parsed.isNull())
      Logger::notify("Settings file does not hold an object:", file_path_);
    parsed = Json::Value();
    ok = false;
  }

  unopened_.clear();
  for (const char* key : kProtectedKeys) {
    if (!parsed.isMember(key))
      continue;
    const Json::Value& stored = parsed[key];
    std::string plain;
    if (stored.isString() && !stored.asString().empty() &&
        !protector().unprotect(stored.asString(), plain)) {
      Logger::notify("Stored ", key, " could not be decrypted; it reads as empty");
      plain.clear();
      unopened_[key] = stored.asString();
    }
    parsed[key] = plain;
  }

  if (!parsed.isNull())
    root_ = parsed;
  return ok;
}

void JsonConfig::save() {
  if (file_path_.empty())
    return;
  std::lock_guard<std::mutex> serial(save_mutex_);
  Json::Value snapshot;
  std::map<std::string, std::string> unopened;
  {
    write_lock lock(lock_);
    if (root_.isNull())
      return;
    snapshot = root_;
    unopened = unopened_;
  }

  // Encryption may ask the keyring: done outside the document lock so
  // readers are not held up by it.
  for (const char* key : kProtectedKeys) {
    if (!snapshot.isMember(key))
      continue;
    const Json::Value& plain = snapshot[key];
    std::string text = plain.isConvertibleTo(Json::stringValue) ? plain.asString() : "";
    std::string protected_text;
    if (text.empty()) {
      snapshot[key] = unopened[key];
    } else if (protector().protect(text, protected_text)) {
      snapshot[key] = protected_text;
    } else {
      // Never in the clear: without a key the password is not written.
      snapshot.removeMember(key);
      Logger::error("No key to protect ", key, "; it was not saved");
    }
  }

  if (!replace_file(file_path_, compact_json(snapshot) + "\n"))
    Logger::notify("Could not write settings file:", file_path_);
}

void JsonConfig::update(const Json::Value& value) {
  if (!value.isObject() || value.empty())
    return;
  write_lock lock(lock_);
  for (const std::string& name : value.getMemberNames()) {
    root_[name] = value[name];
    if (is_protected(name))
      unopened_.erase(name);
  }
}

void JsonConfig::set_json(const std::string& key, const Json::Value& value) {
  write_lock lock(lock_);
  root_[key] = value;
  if (is_protected(key))
    unopened_.erase(key);
}

Json::Value JsonConfig::get_json(const std::string& key) {
  boost::shared_lock<boost::shared_mutex> lock(lock_);
  if (!root_.isObject() || !root_.isMember(key))
    return Json::Value();
  return root_[key];
}

std::string JsonConfig::get_string(const std::string& key, const std::string& def) {
  const Json::Value value = get_json(key);
  if (value.isNull() || !value.isConvertibleTo(Json::stringValue))
    return def;
  return value.asString();
}

int JsonConfig::get_int(const std::string& key, int def) {
  const Json::Value value = get_json(key);
  if (value.isNull() || !value.isConvertibleTo(Json::intValue))
    return def;
  return value.asInt();
}

bool JsonConfig::isEmpty() {
  boost::shared_lock<boost::shared_mutex> lock(lock_);
  return root_.isNull();
}

std::string JsonConfig::get_save_path() {
  return file_path_;
}

std::string JsonConfig::current_directory() {
  boost::system::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec)
    return ".";
  return (cwd / ".").string();
}

const char* JsonConfig::get_tunvio_url() {
  std::call_once(tunvio_once_, [this] {
    std::string url = get_string("tunvio_url", "");
    // Callers append paths that start with "/".
    while (!url.empty() && url.back() == '/')
      url.pop_back();
    tunvio_url_ = url;
  });
  return tunvio_url_.c_str();
}

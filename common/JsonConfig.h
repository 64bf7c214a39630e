// Named settings stores: one JSON object in memory, persisted to <name>.dat.
#pragma once

#include <json/value.h>

#include <boost/thread/shared_mutex.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>

class PasswordProtector;

class JsonConfig {
public:
  // The store registered under `name`, created and loaded on first use with
  // `directory` (UTF-8; null or empty: kept in memory only, never in a file).
  // Later calls ignore the directory. Stores live until the process ends.
  static JsonConfig* GetInstance(const char* name, const char* directory);

  JsonConfig(const char* name, const char* directory);
  virtual ~JsonConfig();
  JsonConfig(const JsonConfig&) = delete;
  JsonConfig& operator=(const JsonConfig&) = delete;

  // Reads the file. True when a file was found and parsed whole. A damaged
  // file leaves the members read before the damage (or nothing); the store
  // is always an object or empty afterwards.
  bool load();
  // Writes the document (password protected) to a temporary file and renames
  // it over the old one. Does nothing while the store is empty.
  void save();
  // Sets every top-level member of `value` (an object) in the document.
  void update(const Json::Value& value);
  void set_json(const std::string& key, const Json::Value& value);
  // A copy of the member, or null when absent.
  Json::Value get_json(const std::string& key);
  // The member as text or int; `def` when absent, null or not convertible.
  std::string get_string(const std::string& key, const std::string& def);
  int get_int(const std::string& key, int def);
  bool isEmpty();
  std::string get_save_path();
  // The folder the store was created with, empty for one in memory only;
  // downloaded page files go there.
  std::string get_directory() const { return directory_; }

  // The working folder made absolute: "/path/to/cwd/.".
  static std::string current_directory();
  // Base URL of the tunnel service without a trailing "/": "tunvio_url", read
  // once per store. Empty (the default): no service is ever contacted.
  const char* get_tunvio_url();

private:
  // Folder of the key file when no keyring answers: the per-user data folder.
  PasswordProtector& protector();
  bool load_locked();

  Json::Value root_;
  std::string file_path_;
  std::string file_name_;
  std::string directory_;
  std::string tunvio_url_;
  boost::shared_mutex lock_;

  std::once_flag tunvio_once_;
  // Saves run one at a time so the newest snapshot is the one left on disk.
  std::mutex save_mutex_;
  std::mutex protector_mutex_;
  std::unique_ptr<PasswordProtector> protector_;
  // Stored passwords no key opened (a keyring that was late or locked), by
  // key: written back as they were while they read empty, so they are not
  // lost for good.
  std::map<std::string, std::string> unopened_;
};

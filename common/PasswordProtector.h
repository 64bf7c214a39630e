// Encrypts the stored account password under a per-user key kept in the
// Secret Service or, when no unlocked keyring answers, in a private key file.
#pragma once

#include <mutex>
#include <string>

class PasswordProtector {
public:
  // `key_folder` holds the key file when the Secret Service cannot be used.
  explicit PasswordProtector(std::string key_folder);
  ~PasswordProtector();
  PasswordProtector(const PasswordProtector&) = delete;
  PasswordProtector& operator=(const PasswordProtector&) = delete;

  // Base64 of nonce and secretbox of `plain`. False when no key could be
  // found or made; `out` is untouched then.
  bool protect(const std::string& plain, std::string& out);
  // The plain text of a value made by protect(). False when it is not one or
  // no available key opens it.
  bool unprotect(const std::string& encoded, std::string& plain);

  // Name of the key file inside the key folder.
  static const char* key_file_name();

private:
  bool keyring_key(bool create, std::string& key);
  bool file_key(bool create, std::string& key);

  // protect() and unprotect() may come from several threads.
  std::mutex mutex_;
  std::string key_folder_;
  // Keys found so far, so that the keyring is asked once per store.
  std::string keyring_key_;
  std::string file_key_;
  bool keyring_asked_ = false;
  bool keyring_usable_ = false;
};

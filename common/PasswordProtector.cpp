// Password protection: libsodium secretbox under a per-user key.
#include "common/PasswordProtector.h"

#include <libsecret/secret.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
// No keyring step may hold up start-up or a save for longer than this.
constexpr std::chrono::seconds kKeyringTimeout(5);

const SecretSchema kKeySchema = {
    "org.fendrel.Fendrel.SettingsKey",
    SECRET_SCHEMA_NONE,
    {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
constexpr const char* kKeyPurpose = "settings-key";
constexpr const char* kKeyLabel = "Fendrel settings key";

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string to_base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&out[0], out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1); // the terminating NUL
  return out;
}

bool from_base64(const std::string& text, std::string& out) {
  std::vector<unsigned char> buffer(text.size());
  std::size_t size = 0;
  if (sodium_base642bin(buffer.data(), buffer.size(), text.data(), text.size(), nullptr, &size,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  out.assign(reinterpret_cast<const char*>(buffer.data()), size);
  sodium_memzero(buffer.data(), buffer.size());
  return true;
}

std::string new_key() {
  std::string key(kKeySize, '\0');
  randombytes_buf(&key[0], key.size());
  return key;
}

void wipe(std::string& s) {
  if (!s.empty())
    sodium_memzero(&s[0], s.size());
  s.clear();
}

// Is there a session bus to ask? Without one GIO would try to launch a bus
// through X11, which must not happen behind the user's back.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address)
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/')
    return false;
  struct stat st;
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Cancels a GCancellable when the keyring takes too long; stops early when
// the work is done.
class watchdog {
public:
  explicit watchdog(GCancellable* cancellable)
      : thread_([this, cancellable] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, kKeyringTimeout, [this] { return done_; }))
            g_cancellable_cancel(cancellable);
        }) {}
  ~watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }

private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

template <typename T>
struct g_object_ref_holder {
  T* p = nullptr;
  ~g_object_ref_holder() {
    if (p)
      g_object_unref(p);
  }
};

// Finds (and when `create` is set makes) the key in the default collection,
// only when that collection exists and is unlocked: nothing here may prompt.
bool keyring_lookup(bool create, std::string& key, bool& usable) {
  usable = false;
  if (!session_bus_known())
    return false;

  g_object_ref_holder<GCancellable> cancel_holder;
  cancel_holder.p = g_cancellable_new();
  GCancellable* cancellable = cancel_holder.p;
  watchdog guard(cancellable);
  GError* error = nullptr;
  bool found = false;

  g_object_ref_holder<SecretService> service;
  g_object_ref_holder<SecretCollection> collection;
  service.p = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
  if (service.p)
    collection.p = secret_collection_for_alias_sync(service.p, SECRET_COLLECTION_DEFAULT,
                                                    SECRET_COLLECTION_NONE, cancellable, &error);
  if (collection.p && !secret_collection_get_locked(collection.p)) {
    usable = true;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("purpose"), const_cast<char*>(kKeyPurpose));
    GList* items = secret_collection_search_sync(collection.p, &kKeySchema, attributes,
                                                 SECRET_SEARCH_LOAD_SECRETS, cancellable, &error);
    for (GList* it = items; it && !found; it = it->next) {
      SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(it->data));
      if (!value)
        continue;
      gsize size = 0;
      const gchar* text = secret_value_get(value, &size);
      std::string decoded;
      if (text && from_base64(std::string(text, size), decoded) && decoded.size() == kKeySize) {
        key = decoded;
        found = true;
      }
      wipe(decoded);
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    g_clear_error(&error);

    if (!found && create && !g_cancellable_is_cancelled(cancellable)) {
      std::string fresh = new_key();
      std::string encoded = to_base64(reinterpret_cast<const unsigned char*>(fresh.data()),
                                      fresh.size());
      SecretValue* value = secret_value_new(encoded.data(), encoded.size(), "text/plain");
      SecretItem* item = secret_item_create_sync(collection.p, &kKeySchema, attributes, kKeyLabel,
                                                 value, SECRET_ITEM_CREATE_REPLACE, cancellable,
                                                 &error);
      secret_value_unref(value);
      wipe(encoded);
      if (item) {
        g_object_unref(item);
        key = fresh;
        found = true;
      }
      wipe(fresh);
    }
    g_hash_table_unref(attributes);
  }
  g_clear_error(&error);
  if (!found && g_cancellable_is_cancelled(cancellable))
    usable = false;
  return found;
}

bool read_key_file(const std::string& path, std::string& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return false;
  struct stat st;
  char buffer[256];
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    // The key stays private even if someone loosened the file's mode.
    if (st.st_mode & 077)
      (void)::fchmod(fd, 0600);
    n = ::read(fd, buffer, sizeof buffer);
  }
  ::close(fd);
  if (n <= 0)
    return false;
  std::string text(buffer, static_cast<std::size_t>(n));
  sodium_memzero(buffer, sizeof buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  std::string decoded;
  bool ok = from_base64(text, decoded) && decoded.size() == kKeySize;
  if (ok)
    key = decoded;
  wipe(decoded);
  wipe(text);
  return ok;
}

// Writes a new key file (0600) through a temporary file and a rename, so a
// reader never sees half a key.
bool write_key_file(const std::string& path, const std::string& key) {
  std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(randombytes_random());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  std::string text = to_base64(reinterpret_cast<const unsigned char*>(key.data()), key.size());
  text += '\n';
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  wipe(text);
  ok = ::close(fd) == 0 && ok;
  // Another process may have made the key meanwhile: keep the first one.
  if (ok && ::link(temp.c_str(), path.c_str()) != 0)
    ok = false;
  ::unlink(temp.c_str());
  return ok;
}

} // namespace

PasswordProtector::PasswordProtector(std::string key_folder) : key_folder_(std::move(key_folder)) {}

PasswordProtector::~PasswordProtector() {
  wipe(keyring_key_);
  wipe(file_key_);
}

const char* PasswordProtector::key_file_name() {
  return "settings.key";
}

bool PasswordProtector::keyring_key(bool create, std::string& key) {
  if (!keyring_key_.empty()) {
    key = keyring_key_;
    return true;
  }
  // Once the keyring was found unusable, it is not asked again: every ask
  // may cost the whole time-out.
  if (keyring_asked_ && !keyring_usable_)
    return false;
  bool usable = false;
  bool found = keyring_lookup(create, keyring_key_, usable);
  keyring_asked_ = true;
  keyring_usable_ = usable;
  if (!found)
    return false;
  key = keyring_key_;
  return true;
}

bool PasswordProtector::file_key(bool create, std::string& key) {
  // No private folder: no key file anywhere else.
  if (file_key_.empty() && key_folder_.empty())
    return false;
  if (file_key_.empty()) {
    const std::string path = key_folder_ + "/" + key_file_name();
    if (!read_key_file(path, file_key_)) {
      if (!create)
        return false;
      std::string fresh = new_key();
      // Whether this write or another process's won, the key on disk counts.
      write_key_file(path, fresh);
      wipe(fresh);
      if (!read_key_file(path, file_key_))
        return false;
    }
  }
  key = file_key_;
  return true;
}

bool PasswordProtector::protect(const std::string& plain, std::string& out) {
  if (!sodium_ready())
    return false;
  std::lock_guard<std::mutex> guard(mutex_);
  std::string key;
  // An existing key file (the keyring was unusable when it was made) is
  // preferred over making a second key in the keyring.
  if (!keyring_key(false, key) && !file_key(false, key) && !keyring_key(true, key) &&
      !file_key(true, key))
    return false;

  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                 plain.size());
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        reinterpret_cast<const unsigned char*>(key.data()));
  wipe(key);
  out = to_base64(box.data(), box.size());
  return true;
}

bool PasswordProtector::unprotect(const std::string& encoded, std::string& plain) {
  if (!sodium_ready())
    return false;
  std::lock_guard<std::mutex> guard(mutex_);
  std::string box;
  if (!from_base64(encoded, box) ||
      box.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return false;
  const auto* nonce = reinterpret_cast<const unsigned char*>(box.data());
  const unsigned char* cipher = nonce + crypto_secretbox_NONCEBYTES;
  const std::size_t cipher_size = box.size() - crypto_secretbox_NONCEBYTES;

  // The value may have been made under either key: try both, never create.
  using key_getter = bool (PasswordProtector::*)(bool, std::string&);
  for (key_getter get : {&PasswordProtector::keyring_key, &PasswordProtector::file_key}) {
    std::string key;
    if (!(this->*get)(false, key))
      continue;
    std::string out(cipher_size - crypto_secretbox_MACBYTES, '\0');
    bool opened = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(&out[0]), cipher,
                                             cipher_size, nonce,
                                             reinterpret_cast<const unsigned char*>(key.data())) == 0;
    wipe(key);
    if (opened) {
      plain = out;
      wipe(out);
      return true;
    }
  }
  return false;
}

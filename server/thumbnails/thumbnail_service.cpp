// "?thumb" and "?preview": path checks, validators, the disk cache, one queue and a worker per thumbnailer.
#include "server/thumbnails/thumbnail_service.h"

#include "common/Logger.h"
#include "server/files/conditional.h"
#include "server/files/connection_handler.h"
#include "server/files/validators.h"
#include "server/upload/upload_temporary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace http {
namespace server2 {

namespace {

// Turns a request for a picture or video into a small JPEG, on two kinds of thread. answer() opens
// and checks the file on its caller's thread and settles what it can there: errors, 304, cache
// hits, files known to be bad. The rest becomes a job in queue_ and pending_; a worker in work()
// hands it to its own thumbnailer_process, and finish() answers everybody waiting on it. mutex_
// guards queue_, pending_, waiting_, bad_, stopping_ and the waiters of pending jobs, and is
// released before a reply is written or a decoding starts.
const std::string kNotFound = "找不到这个文件。";
const std::string kUnsupported = "这个文件不是可以预览的图片或视频，或者已经损坏。";
const std::string kTooLarge = "这张图片超过十亿像素，无法预览。";
const std::string kBusy = "正在生成的预览太多，请稍后再试。";

// A short text answer with its status.
void answer_text(httpd::connection& connection, int status, const std::string& text, bool with_body,
                 const char* retry_after = nullptr) {
  httpd::response_header_narrow headers[] = {
      {"Connection", "close"},
      {"Content-Type", "text/plain;charset=utf-8"},
      {"Content-Length", std::to_string(text.size())},
      {"Retry-After", retry_after ? retry_after : ""},
  };
  connection.set_status(status);
  // Retry-After has to stay last in the array: without a value the range ends one entry early and
  // the header is left out, not sent empty.
  connection.set_headers(std::vector<httpd::response_header_narrow>(
      std::begin(headers), std::end(headers) - (retry_after ? 0 : 1)));
  if (with_body)
    connection.write(text);
}

void answer_picture(httpd::connection& connection, const std::string& etag,
                    const std::shared_ptr<const std::string>& bytes, bool with_body) {
  const httpd::response_header_narrow headers[] = {
      {"Connection", "close"},
      {"Content-Type", "image/jpeg"},
      {"Content-Length", std::to_string(bytes->size())},
      {"ETag", etag},
      {"Cache-Control", "max-age=600"},
  };
  connection.set_status(200);
  connection.set_headers(headers);
  // The lambda does nothing but hold `bytes`, so the buffer lives until the write has completed;
  // several connections may share it.
  if (with_body)
    connection.write(bytes->data(), bytes->size(), [bytes](const boost::system::error_code&) {});
}

// Videos go to the video decoder; everything else is sniffed as a picture.
source_kind kind_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/a.b/clip" the dot is at 2 and the slash
  // at 4, so the file has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return source_kind::picture;
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static const char* const videos[] = {"mp4", "m4v", "mov", "mkv", "webm", "avi", "3gp", "ogv"};
  for (const char* video : videos) {
    if (extension == video)
      return source_kind::video;
  }
  return source_kind::picture;
}

// Tests what follows each slash, not just the last name: "/a/b" is tried as "a/b" and then as "b".
bool has_upload_temporary(const std::string& path) {
  std::size_t at = 0;
  while ((at = path.find('/', at)) != std::string::npos) {
    ++at;
    if (is_upload_temporary(path.c_str() + at))
      return true;
  }
  return false;
}

std::string program_folder() {
  char buffer[PATH_MAX];
  // readlink() adds no terminator, so the string below is built from the returned length.
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0)
    return std::string();
  const std::string path(buffer, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/'));
}

} // namespace

thumbnail_service::settings thumbnail_service::defaults() {
  settings config;
  config.limits.program = program_folder() + "/../lib/fendrel/fendrel-thumbnailer";
  return config;
}

thumbnail_service::thumbnail_service(std::string root_folder, settings config)
    : root_(std::move(root_folder)), config_(std::move(config)),
      cache_(config_.cache_folder, config_.cache_bytes) {
  unsigned workers = config_.workers ? config_.workers : std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when it cannot tell; without a worker nothing would leave
  // the queue.
  workers = std::max(1u, workers);
  for (unsigned i = 0; i < workers; ++i)
    processes_.push_back(std::make_unique<thumbnailer_process>(config_.limits));
  try {
    for (auto& process : processes_)
      threads_.emplace_back([this, p = process.get()] { work(*p); });
  } catch (const std::system_error& e) {
    // Not passed on: an exception leaving the constructor would destroy joinable threads, which
    // ends the program. Workers already started carry on with the queue.
    Logger::error("thumbnails: no worker thread,info:", e.what());
  }
}

thumbnail_service::~thumbnail_service() {
  stop();
}

void thumbnail_service::stop() {
  std::deque<std::shared_ptr<job>> left;
  {
    // The flag and the queue change under one lock, so no job can be queued after the swap:
    // answer() tests stopping_ under the same lock and refuses.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
      return;
    stopping_ = true;
    left.swap(queue_);
  }
  wake_.notify_all();
  // Before the joins, as a worker may sit in make() for as long as the wall-clock limit;
  // interrupting makes it return early.
  for (auto& process : processes_)
    process->interrupt();
  for (auto& thread : threads_)
    thread.join();
  // These jobs never reached a worker. An empty text with stopping_ set makes finish() answer 503
  // and close their files.
  for (const auto& dropped : left)
    finish(dropped, false, std::string());
}

bool thumbnail_service::asks_for_picture(const std::string& target, std::string& path_target,
                                         unsigned& side) {
  const std::size_t mark = target.find('?');
  if (mark == std::string::npos)
    return false;
  // Compares everything from the first '?', so "/a.jpg?thumb" matches but "/a.jpg?thumb&x=1" does
  // not. On false neither output is touched.
  if (target.compare(mark, std::string::npos, "?thumb") == 0)
    side = thumb_side;
  else if (target.compare(mark, std::string::npos, "?preview") == 0)
    side = preview_side;
  else
    return false;
  path_target = target.substr(0, mark);
  return true;
}

void thumbnail_service::answer_off(httpd::connection& connection, bool with_body) {
  answer_text(connection, 404, kNotFound, with_body);
}

std::size_t thumbnail_service::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_;
}

void thumbnail_service::answer(const httpd::request& request, const std::string& path_target,
                               unsigned side, bool with_body, httpd::connection_ptr connection) {
  std::string path;
  if (!connection_handler::decode_path(path_target, path) || has_upload_temporary(path)) {
    answer_text(*connection, 404, kNotFound, with_body);
    return;
  }
  const std::string file = root_ + path;
  // Non-blocking: a FIFO in the folder must not hold this thread.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    answer_text(*connection, 404, kNotFound, with_body);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    ::close(fd);
    answer_text(*connection, 415, kUnsupported, with_body);
    return;
  }
  // The file's own tag with the size added: a new file, a new tag.
  std::string etag = conditional::file_etag(st);
  // Inserted before the last character, the closing quote, and different per size, so a client's
  // tag for the thumbnail never validates the preview.
  etag.insert(etag.size() - 1, side == thumb_side ? "-thumb" : "-preview");
  const conditional::header_list validators = {{"ETag", etag}};
  if (conditional::not_modified(request, validators)) {
    ::close(fd);
    const httpd::response_header_narrow headers[] = {
        {"Connection", "close"}, {"ETag", etag}, {"Cache-Control", "max-age=600"}};
    connection->set_status(304);
    connection->set_headers(headers);
    return;
  }

  // Resolves links, so that two paths to one file lead to one key. If it fails, the path as opened
  // serves instead; free() accepts the null.
  char* real = ::realpath(file.c_str(), nullptr);
  const std::string real_path = real ? real : file;
  std::free(real);
  const std::string key = thumbnail_disk_cache::key(real_path, st, side);
  std::string kept;
  // Looked up before the lock and the limit, so pictures already made are served even when the
  // queue is full.
  if (cache_.get(key, kept)) {
    ::close(fd);
    answer_picture(*connection, etag, std::make_shared<const std::string>(std::move(kept)), with_body);
    return;
  }

  std::unique_lock<std::mutex> lock(mutex_);
  if (bad_.count(key)) {
    lock.unlock();
    ::close(fd);
    answer_text(*connection, 415, kUnsupported, with_body);
    return;
  }
  // waiting_ counts requests, not jobs, and includes those being decoded: with a limit of 256 the
  // 257th gets 503 even if its picture is already pending.
  if (stopping_ || waiting_ >= config_.most_waiting) {
    lock.unlock();
    ::close(fd);
    answer_text(*connection, 503, kBusy, with_body, "5");
    return;
  }
  // Must go up by one for each waiter added below, because finish() subtracts the number of
  // waiters it takes.
  ++waiting_;
  const auto same = pending_.find(key);
  if (same != pending_.end()) {
    // Made once for everybody who asked meanwhile.
    same->second->waiters.push_back({std::move(connection), with_body});
    lock.unlock();
    ::close(fd);
    return;
  }
  auto work = std::make_shared<job>();
  // The job owns the descriptor from here; finish() closes it. The paths above that return early
  // each close it themselves.
  work->fd = fd;
  work->source = kind_of(path);
  work->side = side;
  work->key = key;
  work->etag = etag;
  work->waiters.push_back({std::move(connection), with_body});
  // Entered in both under one lock: pending_ lets later requests join, also while the job is being
  // made, and queue_ hands it to a worker.
  pending_[key] = work;
  queue_.push_back(std::move(work));
  lock.unlock();
  wake_.notify_one();
}

void thumbnail_service::work(thumbnailer_process& process) {
  for (;;) {
    std::shared_ptr<job> next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Tested before the queue is touched, since stop() wakes the workers with the queue already
      // emptied and front() would then be invalid.
      if (stopping_)
        return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    std::string out;
    // Runs without the lock and may block up to the wall-clock limit; meanwhile requests can still
    // join this job through pending_.
    const auto result = process.make(next->fd, next->source, next->side, out);
    switch (result) {
    case thumbnailer_process::outcome::made:
      ++decoded_;
      // Stored before finish() takes the key out of pending_, so a request arriving after that can
      // find it in the cache instead of decoding again.
      cache_.put(next->key, out);
      finish(next, true, out);
      break;
    case thumbnailer_process::outcome::refused:
      finish(next, false, out);
      break;
    case thumbnailer_process::outcome::crashed:
      ++crashes_;
      Logger::notify("thumbnails: a thumbnailer crashed or overran its limits; it is replaced");
      // The text only has to be non-empty: that is how finish() tells a source that failed from
      // one that was never tried.
      finish(next, false, "crashed");
      break;
    case thumbnailer_process::outcome::unavailable:
      finish(next, false, std::string());
      break;
    }
  }
}

// For a failure `bytes` carries the reason. "too-large" is remembered as bad and answered 415 with
// its own text; an empty one is not remembered and gives 503 while stopping, otherwise 415, and
// the next request tries again.
void thumbnail_service::finish(const std::shared_ptr<job>& done, bool made, const std::string& bytes) {
  std::vector<waiter> waiters;
  bool busy = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = pending_.find(done->key);
    if (it != pending_.end() && it->second == done)
      pending_.erase(it);
    // Taken in the same locked step that removes the job from pending_; otherwise a request could
    // join between the two and never be answered.
    waiters.swap(done->waiters);
    waiting_ -= waiters.size();
    // Refused or crashed: not tried again until the file changes (its key
    // changes with it). Without a process (stopping, not installed) it was
    // never tried.
    if (!made && !bytes.empty())
      remember_bad_locked(done->key);
    busy = !made && bytes.empty() && stopping_;
  }
  if (done->fd >= 0) {
    ::close(done->fd);
    done->fd = -1;
  }
  // One copy of the picture for all waiters, kept alive by their pending writes.
  const auto picture = std::make_shared<const std::string>(made ? bytes : std::string());
  for (auto& waiting : waiters) {
    if (made)
      answer_picture(*waiting.connection, done->etag, picture, waiting.with_body);
    else if (busy)
      answer_text(*waiting.connection, 503, kBusy, waiting.with_body, "5");
    else
      answer_text(*waiting.connection, 415, bytes == "too-large" ? kTooLarge : kUnsupported,
                  waiting.with_body);
  }
}

void thumbnail_service::remember_bad_locked(const std::string& key) {
  // Bounded: a folder of many broken files costs a little decoding again.
  if (bad_.size() >= 65536)
    bad_.clear();
  bad_.insert(key);
}

} // namespace server2
} // namespace http

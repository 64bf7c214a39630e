// Logging facade: configures Boost.Log from "bstlog.ini" or built-in defaults.
#include "common/Logger.h"

#include "common/RegularFile.h"

#include <boost/filesystem.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/bounded_fifo_queue.hpp>
#include <boost/log/sinks/drop_on_overflow.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/from_settings.hpp>
#include <boost/log/utility/setup/from_stream.hpp>
#include <boost/log/utility/setup/settings.hpp>

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
namespace logging = boost::log;

// The process-wide source. The multi-thread model: records are opened from
// every thread of the program.
BOOST_LOG_INLINE_GLOBAL_LOGGER_DEFAULT(my_global_lg, logging::sources::severity_logger_mt<int>)

logging::sources::severity_logger_mt<int>& get_severity_log() {
  return my_global_lg::get();
}

namespace {

boost::shared_ptr<Logger> g_instance;

constexpr const char* kSeverityFilter = "%Severity% >= 3";
constexpr const char* kSettingsFileName = "bstlog.ini";

// Asynchronous sinks drop what is still queued when they are destroyed, so
// everything is written out and the sinks are removed before the library's
// own statics go away. Registered after the core exists, so it runs first.
void flush_and_remove_sinks() {
  boost::shared_ptr<logging::core> core = logging::core::get();
  core->flush();
  core->remove_all_sinks();
}

bool is_writable_folder(const fs::path& path) {
  boost::system::error_code ec;
  return fs::is_directory(path, ec) && ::access(path.c_str(), W_OK | X_OK) == 0;
}

// The "logs" folder under `folder`, created when missing. A folder that can
// neither be found nor made, a file in its place, or a folder we cannot write
// gives the temporary folder, then the current folder, then ".".
fs::path log_folder(const fs::path& folder) {
  fs::path logs = folder / "logs";
  boost::system::error_code ec;
  if (!fs::exists(fs::symlink_status(logs, ec)))
    fs::create_directory(logs, ec);
  if (is_writable_folder(logs))
    return logs;
  fs::path fallback = fs::temp_directory_path(ec);
  if (!ec && !fallback.empty())
    return fallback;
  fallback = fs::current_path(ec);
  if (!ec && !fallback.empty())
    return fallback;
  return fs::path(".");
}

logging::settings default_settings(const fs::path& folder, const std::string& baseName,
                                   bool console) {
  const fs::path logs = log_folder(folder);
  // "_%2N" is the library's file counter: _00, _01, ...
  const std::string file_name =
      (baseName.empty() ? logs.string() : (logs / baseName).string()) + "_%2N.log";

  logging::settings s;
  s["Core"]["Filter"] = kSeverityFilter;
  s["Core"]["DisableLogging"] = false;
  if (console) {
    s["Sinks"]["Console"]["Filter"] = kSeverityFilter;
    s["Sinks"]["Console"]["Destination"] = "Console";
    s["Sinks"]["Console"]["Asynchronous"] = true;
    s["Sinks"]["Console"]["AutoFlush"] = true;
    s["Sinks"]["Console"]["Format"] = "%TimeStamp%: %Message%";
  }
  s["Sinks"]["File"]["Destination"] = "TextFile";
  s["Sinks"]["File"]["Filter"] = kSeverityFilter;
  s["Sinks"]["File"]["FileName"] = file_name;
  s["Sinks"]["File"]["Format"] = "%ThreadID%:%TimeStamp%:%Message%";
  s["Sinks"]["File"]["Asynchronous"] = true;
  s["Sinks"]["File"]["AutoFlush"] = true;
  s["Sinks"]["File"]["RotationSize"] = 10485760;
  s["Sinks"]["File"]["Target"] = logs.string();
  s["Sinks"]["File"]["MaxSize"] = 104857600;
  s["Sinks"]["File"]["ScanForFiles"] = "Matching";
  return s;
}

} // namespace

struct Logger::record_writer::impl {
  logging::record record;
  logging::record_ostream stream;
};

Logger::record_writer::record_writer(severity_level_x level) : impl_(nullptr) {
  boost::shared_ptr<logging::core> core = logging::core::get();
  if (!core->get_logging_enabled())
    return;
  logging::record record = get_severity_log().open_record(logging::keywords::severity = int(level));
  if (!record)
    return;
  impl_ = new impl;
  impl_->record = boost::move(record);
  impl_->stream.attach_record(impl_->record);
}

Logger::record_writer::~record_writer() {
  if (!impl_)
    return;
  try {
    impl_->stream.flush();
    impl_->stream.detach_from_record();
    get_severity_log().push_record(boost::move(impl_->record));
  } catch (...) {
    // Writing a record never takes the caller down.
  }
  delete impl_;
}

std::ostream& Logger::record_writer::stream() {
  return impl_->stream.stream();
}

Logger::Logger(const std::string& folder, const std::string& baseName, bool console) {
  boost::shared_ptr<logging::core> core = logging::core::get();
  // A second installation replaces the sinks of the first instead of adding
  // a second set that would write every line twice.
  flush_and_remove_sinks();
  core->reset_filter();
  core->set_logging_enabled(true);
  core->set_exception_handler(logging::make_exception_suppressor());

  const fs::path base = fs::path(folder);
  const fs::path settings_path = base / kSettingsFileName;
  boost::system::error_code ec;
  bool configured = false;
  if (fs::exists(fs::symlink_status(settings_path, ec))) {
    std::string contents;
    if (fendrel::read_regular_file(settings_path.string(), contents)) {
      std::istringstream in(contents);
      logging::init_from_stream(in);
      configured = true;
    } else {
      std::cout << "Could not open log settig file:" << settings_path.string() << std::endl;
    }
  }
  if (!configured)
    logging::init_from_settings(default_settings(base, baseName, console));
  logging::add_common_attributes();
}

Logger::Logger(severity_level_x console_level) {
  namespace expr = logging::expressions;
  namespace sinks = logging::sinks;
  // Records beyond this many waiting for standard error are dropped.
  using console_sink =
      sinks::asynchronous_sink<sinks::text_ostream_backend,
                               sinks::bounded_fifo_queue<4096, sinks::drop_on_overflow>>;
  boost::shared_ptr<logging::core> core = logging::core::get();
  flush_and_remove_sinks();
  core->set_logging_enabled(true);
  core->set_exception_handler(logging::make_exception_suppressor());
  core->set_filter(expr::attr<int>("Severity") >= int(console_level));

  auto backend = boost::make_shared<sinks::text_ostream_backend>();
  backend->add_stream(boost::shared_ptr<std::ostream>(&std::clog, boost::null_deleter()));
  backend->auto_flush(true);
  // The sink's thread takes no signals: a program that waits for them on a
  // thread of its own must not lose them to this one.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  boost::shared_ptr<console_sink> sink;
  try {
    sink = boost::make_shared<console_sink>(backend);
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  sink->set_formatter(expr::stream << expr::attr<boost::posix_time::ptime>("TimeStamp") << ": "
                                   << expr::smessage);
  core->add_sink(sink);
  logging::add_common_attributes();
}

Logger::~Logger() = default;

void Logger::initInstance(const std::string& folder, const std::string& baseName,
                          bool console) {
  static std::once_flag exit_hook;
  // The core must exist before the hook is registered so the hook runs
  // before the core is torn down.
  logging::core::get();
  std::call_once(exit_hook, [] { std::atexit(&flush_and_remove_sinks); });
  // A throwing constructor leaves the previous state: nothing new installed.
  boost::shared_ptr<Logger> logger(new Logger(folder, baseName, console));
  g_instance = logger;
}

void Logger::initConsoleInstance(severity_level_x level) {
  static std::once_flag exit_hook;
  logging::core::get();
  std::call_once(exit_hook, [] { std::atexit(&flush_and_remove_sinks); });
  boost::shared_ptr<Logger> logger(new Logger(level));
  g_instance = logger;
}

bool Logger::hasInited() {
  return g_instance != nullptr;
}

boost::shared_ptr<Logger> Logger::instance() {
  assert(g_instance && "Logger::instance() called before Logger::initInstance()");
  return g_instance;
}

Logger* Logger::installed() {
  return g_instance.get();
}

void Logger::flush() {
  logging::core::get()->flush();
}

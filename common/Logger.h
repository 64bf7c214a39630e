// Logging facade over Boost.Log: rotating log files beside the program, levels 0 to 3.
#pragma once

#include <boost/shared_ptr.hpp>

#include <ostream>
#include <string>

class Logger {
public:
  // The value is the record's "Severity" attribute.
  enum severity_level_x {
    level_info = 0,
    level_notify = 1,
    level_warning = 2,
    level_error = 3,
  };

  virtual ~Logger();

  // Configures the logging library from "bstlog.ini" in `folder`, or with the
  // built-in defaults (rotating files `baseName`_NN.log in `folder`/logs), and
  // installs the instance. Throws when "bstlog.ini" is not valid; nothing is
  // installed then. Called once, before other threads log.
  static void initInstance(const std::string& folder, const std::string& baseName,
                           bool console);
  // Installs the instance with standard error as the only sink, for records
  // of `level` and above. Records are written by a thread of the sink's own
  // from a bounded queue, and dropped when it is full: a caller never waits
  // for a slow or blocked standard error.
  static void initConsoleInstance(severity_level_x level);
  static bool hasInited();
  // The installed instance; only valid after hasInited() answered true.
  static boost::shared_ptr<Logger> instance();

  // One record at `level`: the arguments written one after another, no
  // separator. A record the filters reject is never formatted. Never throws:
  // a record that cannot be made (no memory) is lost, not its caller's thread.
  template <typename... Args>
  void log(severity_level_x level, Args... args) noexcept {
    try {
      record_writer record(level);
      if (!record.accepted())
        return;
      std::ostream& out = record.stream();
      (void)out;
      ((out << args), ...);
    } catch (...) {
    }
  }

  template <typename... Args>
  static void info(Args... args) { log_if_inited(level_info, args...); }
  template <typename... Args>
  static void notify(Args... args) { log_if_inited(level_notify, args...); }
  template <typename... Args>
  static void error(Args... args) { log_if_inited(level_error, args...); }

  // Writes out what the asynchronous sinks still hold. Runs by itself at exit;
  // call it before a deliberate abrupt end (for example _exit).
  static void flush();

private:
  Logger(const std::string& folder, const std::string& baseName, bool console);
  explicit Logger(severity_level_x console_level);
  // Raw pointer to the installed instance or null: no reference counting on
  // the path of a record that the filters reject.
  static Logger* installed();

  template <typename... Args>
  static void log_if_inited(severity_level_x level, Args&... args) noexcept {
    if (Logger* logger = installed())
      logger->log(level, args...);
  }

  // Opens a record on the process-wide logger when the filters accept the
  // level; hands it to the library when destroyed.
  class record_writer {
  public:
    explicit record_writer(severity_level_x level);
    ~record_writer();
    record_writer(const record_writer&) = delete;
    record_writer& operator=(const record_writer&) = delete;
    bool accepted() const { return impl_ != nullptr; }
    std::ostream& stream();

  private:
    struct impl;
    impl* impl_;
  };
};

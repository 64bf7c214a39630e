// One web file server assembled from the current settings, run on a worker thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace boost {
class thread;
}
namespace http {
namespace server2 {
class file_cache;
class file_server;
} // namespace server2
} // namespace http
namespace httpd {
template <class Handler>
class server_options;
}

class MainDialog;
class MyServer;

class FileServerThread {
public:
  // Builds cache, handler, options and server from the settings and the
  // window's shared folder; starts nothing. Throws when a setting is unusable.
  explicit FileServerThread(MainDialog* dialog);
  virtual ~FileServerThread();

  // Body of the worker thread: runs the server until it is stopped.
  // 0 after a normal stop, -1 after a failure or without a server.
  virtual int Entry();

  // Starts the worker thread running Entry() and returns once its start
  // message is posted; throws when no thread can be created.
  void StartThread();
  // Waits until the server listens or has given up: the port, or 0.
  unsigned short WaitUntilListening(std::chrono::milliseconds timeout);
  // Whether Entry() ended by a failure (listening, or the network loop).
  bool Failed() const { return m_failed; }
  // Tells the server to stop; safe while Entry() runs.
  void StopServer();
  // Waits for the worker thread, if there is one.
  void JoinThread();

  MainDialog* m_dialog;
  std::shared_ptr<http::server2::file_cache> m_cache;
  std::shared_ptr<http::server2::file_server> m_handler;
  std::shared_ptr<httpd::server_options<http::server2::file_server>> m_options;
  std::shared_ptr<MyServer> m_server;
  std::shared_ptr<boost::thread> m_thread;

private:
  // Set once Entry() has posted its start message; StartThread waits for it.
  std::mutex m_startMutex;
  std::condition_variable m_startPostedChanged;
  bool m_startPosted = false;
  std::string m_port;
  std::atomic<bool> m_failed{false};
};

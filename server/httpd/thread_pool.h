// Fixed pool of worker threads that runs request handlers off the network thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace httpd {

class thread_pool {
public:
  // Starts `threads` workers; fewer than one is raised to one, since a pool
  // without a thread would never answer a request.
  explicit thread_pool(int threads);
  // Waits for the queued tasks, then joins the workers.
  ~thread_pool();
  thread_pool(const thread_pool&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;

  std::size_t thread_count() const { return threads_; }

  // Queues `task`; it runs on one of the workers. Tasks queued after join()
  // never run.
  void post(std::function<void()> task);

  // Runs what is queued, then joins the workers. Safe to call twice.
  void join();

private:
  struct impl;
  std::unique_ptr<impl> impl_;
  std::size_t threads_;
};

} // namespace httpd

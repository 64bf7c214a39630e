// Handler pool over Asio's thread pool.
#include "server/httpd/thread_pool.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace httpd {

struct thread_pool::impl {
  explicit impl(std::size_t n) : pool(n) {}
  boost::asio::thread_pool pool;
};

thread_pool::thread_pool(int threads)
    : threads_(threads < 1 ? 1 : static_cast<std::size_t>(threads)) {
  // Made here, not in the initializer list: impl_ is declared before threads_, so its initializer
  // would read threads_ before it is set.
  impl_ = std::make_unique<impl>(threads_);
}

thread_pool::~thread_pool() {
  // Asio's own pool destructor stops the pool first, which would drop tasks still queued.
  join();
}

void thread_pool::post(std::function<void()> task) {
  // Never runs the task inside this call, even from a worker.
  boost::asio::post(impl_->pool, std::move(task));
}

void thread_pool::join() {
  impl_->pool.join();
}

} // namespace httpd

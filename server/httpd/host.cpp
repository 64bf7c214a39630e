// What the sessions of one server share: the open list, and the batches of
// requests handed to the pool together with the answers they hold back.
#include "server/httpd/session.h"

#include <boost/asio/post.hpp>

#include <chrono>

namespace httpd {
namespace detail {

namespace asio = boost::asio;

namespace {

// A pool thread holds finished answers at most about this long for its batch.
constexpr std::chrono::milliseconds kLongestHold(2);

thread_local reply_batch* current_batch = nullptr;

} // namespace

void host::link(session* s) {
  s->prev = nullptr;
  s->next = first;
  if (first)
    first->prev = s;
  first = s;
  s->linked = true;
  ++open;
}

void host::unlink(session* s) {
  if (!s->linked)
    return;
  if (s->prev)
    s->prev->next = s->next;
  else
    first = s->next;
  if (s->next)
    s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  s->linked = false;
  --open;
}

void host::dispatch_later(std::shared_ptr<session> s) {
  ready_.push_back(std::move(s));
  // Runs after the other completions of this turn of the loop.
  if (ready_.size() == 1)
    asio::post(ready_.front()->executor(), [this] { dispatch_ready(); });
}

void host::dispatch_ready() {
  std::vector<std::shared_ptr<session>> ready;
  ready.swap(ready_);
  if (ready.empty() || tearing_down)
    return;
  help_stalled(clock::now());
  auto work = std::make_shared<batch>();
  work->sessions = std::move(ready);
  outstanding_.push_back(work);
  run_batch(std::move(work));
  if (watch_stalls)
    watch_stalls();
}

void host::help_stalled(clock::time_point now) {
  const auto hold = std::chrono::duration_cast<clock::duration>(kLongestHold).count();
  for (std::size_t i = 0; i < outstanding_.size();) {
    batch& b = *outstanding_[i];
    const bool all_taken = b.next.load(std::memory_order_acquire) >= b.sessions.size();
    // A worker flushes what it holds before it leaves the batch.
    if (all_taken && b.running.load(std::memory_order_acquire) == 0) {
      outstanding_[i] = std::move(outstanding_.back());
      outstanding_.pop_back();
      continue;
    }
    const auto began = b.began.load(std::memory_order_acquire);
    if (began != 0 && now.time_since_epoch().count() - began > hold) {
      // A handler has held up the batch for a while: the answers of the
      // handlers before it go out, and another worker takes on the requests
      // behind it, as long as there are workers to spare.
      b.held.flush(*this);
      if (!all_taken && b.helpers.load() + 1 < pool->thread_count()) {
        ++b.helpers;
        run_batch(outstanding_[i]);
      }
    }
    ++i;
  }
}

void host::run_batch(std::shared_ptr<batch> work) {
  // One wake-up of a worker for the lot, and one of the loop for the answers.
  pool->post([this, work = std::move(work)] {
    ++work->running;
    {
      reply_batch replies(*this, work->held);
      const auto started = clock::now();
      std::int64_t none = 0;
      work->began.compare_exchange_strong(none, started.time_since_epoch().count());
      for (;;) {
        const std::size_t i = work->next.fetch_add(1);
        if (i >= work->sessions.size())
          break;
        // Answers of earlier requests do not wait long behind a slow handler.
        if (clock::now() - started > kLongestHold)
          replies.flush();
        std::shared_ptr<session> s = std::move(work->sessions[i]);
        s->run_handler();
      }
    }
    --work->running;
  });
}

reply_batch::reply_batch(host& h, held_replies& held) : host_(h), held_(held), outer_(current_batch) {
  current_batch = this;
}

reply_batch::~reply_batch() {
  flush();
  current_batch = outer_;
}

reply_batch* reply_batch::active(const host& h) {
  return current_batch && &current_batch->host_ == &h ? current_batch : nullptr;
}

void reply_batch::add(std::shared_ptr<session> s) {
  std::lock_guard<std::mutex> lock(held_.mutex);
  held_.sessions.push_back(std::move(s));
}

void held_replies::flush(host& h) {
  std::vector<std::shared_ptr<session>> taken;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (sessions.empty())
      return;
    taken.swap(sessions);
  }
  if (h.tearing_down)
    return;
  const auto executor = taken.front()->executor();
  asio::post(executor, [taken = std::move(taken)] {
    for (const auto& s : taken)
      s->take_deliveries();
  });
}

} // namespace detail
} // namespace httpd

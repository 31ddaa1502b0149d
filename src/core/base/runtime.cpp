#include "core/base/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

namespace morrowen {

std::string cancelled_task_text(std::uint64_t task_number) {
  return "task " + std::to_string(task_number) + " was cancelled";
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : options_(options) {
  if (options_.max_blocking == 0) options_.max_blocking = 1;
  std::size_t n = options_.workers;
  if (n == 0) n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  work_.emplace(io_.get_executor());
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

std::uint64_t Runtime::next_task_number() {
  std::lock_guard<std::mutex> l(counter_mutex_);
  return next_task_++;
}

std::uint64_t Runtime::spawn(asio::awaitable<void> task) {
  std::uint64_t id = next_task_number();
  asio::co_spawn(asio::make_strand(io_), std::move(task), [](std::exception_ptr e) {
    // Nothing throws across modules: an exception out of a task is a broken invariant.
    if (e) std::terminate();
  });
  return id;
}

void Runtime::submit_blocking(std::function<void()> job) {
  submit_blocking_job([job = std::move(job)]() { job(); }, nullptr);
}

std::uint64_t Runtime::submit_blocking_job(UniqueJob job, std::function<void(std::uint64_t)> on_cancel) {
  std::uint64_t id = next_task_number();
  std::vector<std::thread> reaped;
  {
    std::unique_lock<std::mutex> l(pool_mutex_);
    if (closed_) {
      l.unlock();
      if (on_cancel) on_cancel(id);
      return id;
    }
    reap_exited_locked(reaped);
    queue_.push_back(QueuedJob{id, std::move(job), std::move(on_cancel)});
    if (idle_ >= queue_.size()) {
      pool_cv_.notify_one();
    } else if (pool_threads_.size() < options_.max_blocking) {
      try {
        std::thread t([this] { pool_thread_main(); });
        auto tid = t.get_id();
        pool_threads_.emplace(tid, std::move(t));
      } catch (const std::system_error&) {
        // No thread for the job: the process cannot keep its promise to run it.
        std::fputs("morrowen: cannot start a blocking thread\n", stderr);
        std::abort();
      }
    }
    // Otherwise the job waits for a busy thread to come free.
  }
  for (auto& t : reaped) t.join();
  return id;
}

void Runtime::reap_exited_locked(std::vector<std::thread>& out) {
  for (auto tid : exited_) {
    auto it = pool_threads_.find(tid);
    if (it != pool_threads_.end()) {
      out.push_back(std::move(it->second));
      pool_threads_.erase(it);
    }
  }
  exited_.clear();
}

void Runtime::pool_thread_main() {
  std::unique_lock<std::mutex> l(pool_mutex_);
  for (;;) {
    if (queue_.empty()) {
      if (closed_) break;
      ++idle_;
      bool woke = pool_cv_.wait_for(l, options_.keep_alive, [this] { return !queue_.empty() || closed_; });
      --idle_;
      if (!woke) break;  // idle for too long
      continue;
    }
    QueuedJob job = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    job.run();  // an exception escaping a job ends the process (this function is not allowed to throw)
    job = QueuedJob{};
    l.lock();
  }
  exited_.push_back(std::this_thread::get_id());
}

std::size_t Runtime::queued_blocking() {
  std::lock_guard<std::mutex> l(pool_mutex_);
  return queue_.size();
}

std::size_t Runtime::blocking_threads() {
  std::vector<std::thread> reaped;
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> l(pool_mutex_);
    reap_exited_locked(reaped);
    n = pool_threads_.size();
  }
  for (auto& t : reaped) t.join();
  return n;
}

void Runtime::begin_delivery() {
  std::lock_guard<std::mutex> l(delivery_mutex_);
  ++deliveries_;
}

void Runtime::end_delivery() {
  std::lock_guard<std::mutex> l(delivery_mutex_);
  if (--deliveries_ == 0) delivery_cv_.notify_all();
}

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    auto self = std::this_thread::get_id();
    for (auto& w : workers_) {
      if (w.get_id() == self) std::abort();
    }
    // 1. Refuse new jobs and cancel the queued ones.
    std::deque<QueuedJob> dropped;
    {
      std::lock_guard<std::mutex> l(pool_mutex_);
      if (pool_threads_.count(self) != 0) std::abort();
      closed_ = true;
      dropped.swap(queue_);
      pool_cv_.notify_all();
    }
    for (auto& j : dropped) {
      if (j.on_cancel) j.on_cancel(j.id);
    }
    dropped.clear();
    // 2. Running jobs finish; every pool thread ends.
    std::unordered_map<std::thread::id, std::thread> threads;
    {
      std::lock_guard<std::mutex> l(pool_mutex_);
      threads.swap(pool_threads_);
      exited_.clear();
    }
    for (auto& [tid, t] : threads) t.join();
    // 3. Every awaiter has its answer (a resumed task may submit again: it is cancelled at once).
    {
      std::unique_lock<std::mutex> l(delivery_mutex_);
      delivery_cv_.wait(l, [this] { return deliveries_ == 0; });
    }
    // 4. Stop the workers; tasks still waiting are destroyed with the io_context.
    work_.reset();
    io_.stop();
    for (auto& w : workers_) w.join();
    workers_.clear();
  });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ---- stop signal ----

struct StopSender::State {
  std::mutex m;
  bool fired = false;
  // The timer a receiver is waiting on, and the strand it runs on; only touched on that strand.
  asio::steady_timer* waiting = nullptr;
  asio::any_io_executor ex;
};

StopSender& StopSender::operator=(StopSender&& other) noexcept {
  if (this != &other) {
    send();
    state_ = std::move(other.state_);
  }
  return *this;
}

void StopSender::send() {
  if (!state_) return;
  std::shared_ptr<State> s = std::move(state_);
  std::lock_guard<std::mutex> l(s->m);
  if (s->fired) return;
  s->fired = true;
  if (s->waiting) {
    // Cancel on the waiter's strand: the timer is never touched from two threads at once.
    asio::post(s->ex, [s]() {
      std::lock_guard<std::mutex> l2(s->m);
      if (s->waiting) s->waiting->cancel();
    });
  }
}

bool StopReceiver::stopped() const {
  if (!state_) return true;
  std::lock_guard<std::mutex> l(state_->m);
  return state_->fired;
}

asio::awaitable<bool> StopReceiver::sleep(std::chrono::steady_clock::duration d) {
  if (!state_) co_return false;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  {
    std::lock_guard<std::mutex> l(state_->m);
    if (state_->fired) co_return false;
    state_->waiting = &timer;
    state_->ex = ex;
  }
  // Unregisters the timer however this frame ends (even when destroyed while suspended).
  struct Unregister {
    StopSender::State* s;
    ~Unregister() {
      std::lock_guard<std::mutex> l(s->m);
      s->waiting = nullptr;
    }
  } unregister{state_.get()};
  asio::error_code ec;  // cancelled when the signal fires
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  bool fired = false;
  {
    std::lock_guard<std::mutex> l(state_->m);
    fired = state_->fired;
  }
  co_return !fired;
}

std::pair<StopSender, StopReceiver> make_stop_signal() {
  auto s = std::make_shared<StopSender::State>();
  return {StopSender(s), StopReceiver(s)};
}

}  // namespace morrowen

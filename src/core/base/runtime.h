#pragma once
// The shared async runtime: an io_context run by a few worker threads for coroutines and timers, and
// a separate blocking pool for database and file work.
//
// - `spawn` starts a coroutine task (each on its own strand) and forgets it; nobody awaits it.
// - `run_blocking` hands a job to the blocking pool and resumes the awaiting coroutine on the runtime
//   when the job is done; no worker is occupied while the job runs.
// - `submit_blocking` runs a job on the pool and forgets it (the tray's "all", maintenance).
// - `StopSender`/`StopReceiver`: a one-shot stop signal for a long-running task.
//
// A fault inside a task or a job (an exception escaping it) ends the process, as does a pool that
// cannot start a thread. The runtime must outlive every task, job and stop signal it serves; the
// running application never destroys it.

#include <asio/redirect_error.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/error.h"

namespace morrowen {

// A move-only `void()` callable (a job may hold move-only values such as a coroutine's handler).
class UniqueJob {
 public:
  UniqueJob() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueJob>>>
  UniqueJob(F f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::move(f))) {}  // NOLINT
  UniqueJob(UniqueJob&&) noexcept = default;
  UniqueJob& operator=(UniqueJob&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// The text a job's awaiter receives when a shutting-down runtime drops the job before it started.
std::string cancelled_task_text(std::uint64_t task_number);

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;                 // threads running the io_context; 0: one per core (at least 2)
    std::size_t max_blocking = 512;          // most pool threads at once; later jobs wait in the queue
    std::chrono::milliseconds keep_alive{10'000};  // an idle pool thread ends after this long
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io_context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a task on its own strand and forgets it. An exception escaping the task ends the process.
  // Returns the task's number.
  std::uint64_t spawn(asio::awaitable<void> task);

  // Runs `job` on the blocking pool and forgets it. A job still queued at shutdown is dropped unrun.
  void submit_blocking(std::function<void()> job);

  // The pool's primitive: queues `job`; when shutdown drops it before it starts, `on_cancel` runs
  // instead (on the thread calling shutdown, or at once when the runtime is already shut down) with
  // the job's task number. Returns the task number.
  std::uint64_t submit_blocking_job(UniqueJob job, std::function<void(std::uint64_t)> on_cancel);

  // Stops the runtime: refuses new jobs, cancels queued ones (their awaiters get "task N was
  // cancelled"), lets running jobs finish, waits until every awaiter has been handed its job's
  // result, then stops the workers. Pending tasks (loops waiting on timers) are destroyed unfinished.
  // Idempotent. Must not be called from a runtime or pool thread.
  void shutdown();

  // Pool threads alive now (running or idle).
  std::size_t blocking_threads();
  // Jobs waiting in the queue now (submitted, not started, not cancelled).
  std::size_t queued_blocking();

  // Bookkeeping for `run_blocking`: results on their way back to an awaiter.
  void begin_delivery();
  void end_delivery();

 private:
  struct QueuedJob {
    std::uint64_t id = 0;
    UniqueJob run;
    std::function<void(std::uint64_t)> on_cancel;
  };
  void pool_thread_main();
  void reap_exited_locked(std::vector<std::thread>& out);
  std::uint64_t next_task_number();

  Options options_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::mutex counter_mutex_;
  std::uint64_t next_task_ = 1;

  std::mutex pool_mutex_;
  std::condition_variable pool_cv_;
  std::deque<QueuedJob> queue_;
  std::unordered_map<std::thread::id, std::thread> pool_threads_;
  std::vector<std::thread::id> exited_;
  std::size_t idle_ = 0;
  bool closed_ = false;

  std::mutex delivery_mutex_;
  std::condition_variable delivery_cv_;
  std::size_t deliveries_ = 0;

  std::once_flag shutdown_once_;
};

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

template <typename R>
struct JobValueOf {
  using type = R;
};
template <typename T>
struct JobValueOf<Result<T>> {
  using type = T;
};
template <typename R>
using JobValue = typename JobValueOf<R>::type;

template <typename T>
asio::awaitable<std::optional<T>> into_optional(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs `f` and wraps what it returns in a Result (a Result passes through unchanged).
template <typename F>
auto run_wrapped(F& f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    f();
    return Status();
  } else if constexpr (IsResult<R>::value) {
    return R(f());
  } else {
    return Result<R>(f());
  }
}

// Outcome of joining a job: the job's own return value, or the runtime's failure to deliver it.
template <typename R>
using JoinResult = std::conditional_t<std::is_void_v<R>, Status, Result<R>>;

}  // namespace detail

// Runs `job` on the blocking pool and awaits it without occupying a runtime worker. The result is
// the job's own return value, or an error when the runtime could not deliver it (the job was
// cancelled by shutdown: "task N was cancelled"). Use this where the two must be told apart.
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<detail::JoinResult<R>> join_blocking(Runtime& rt, F job) {
  using Out = detail::JoinResult<R>;
  std::optional<Out> out;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&rt, &out, &job](auto handler) {
        // The coroutine's frame (and `out`, `job` in it) stays alive until the handler is invoked.
        auto ex = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto deliver = [&rt, ex, h]() {
          asio::post(ex, [&rt, h]() {
            (*h)();
            rt.end_delivery();
          });
        };
        rt.begin_delivery();
        rt.submit_blocking_job(
            [&out, &job, deliver]() {
              if constexpr (std::is_void_v<R>) {
                job();
                out.emplace();
              } else {
                out.emplace(job());
              }
              deliver();
            },
            [&out, deliver](std::uint64_t id) {
              out.emplace(Error(cancelled_task_text(id)));
              deliver();
            });
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

// The command layer's hand-off: runs `job` on the blocking pool and awaits its result. A job that
// returns Result<T> passes it through unchanged; a job that returns a plain T (or nothing) succeeds
// with it. A job cancelled by a shutting-down runtime answers the error "task N was cancelled".
template <typename F, typename R = std::invoke_result_t<F&>>
asio::awaitable<Result<detail::JobValue<R>>> run_blocking(Runtime& rt, F job) {
  using T = detail::JobValue<R>;
  // Named, not passed as a temporary: GCC 12 destroys a class prvalue handed to a coroutine inside a
  // co_await expression twice (a job capturing a short string crashed).
  auto wrapped = [job = std::move(job)]() mutable { return detail::run_wrapped(job); };
  auto joined = co_await join_blocking(rt, std::move(wrapped));
  if (!joined.ok()) co_return Result<T>(std::move(joined).error());
  co_return std::move(joined).value();
}

// Waits `d` on the calling coroutine's executor.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `task` on the runtime and waits for its value on the calling thread (tests, the harness).
// Must not be called from a runtime worker.
template <typename T>
T block_on(Runtime& rt, asio::awaitable<T> task) {
  // co_spawn wants a default-constructible value; Result is not, so the value travels in an optional.
  auto fut = asio::co_spawn(asio::make_strand(rt.io_context()), detail::into_optional(std::move(task)),
                            asio::use_future);
  return std::move(*fut.get());
}
inline void block_on(Runtime& rt, asio::awaitable<void> task) {
  asio::co_spawn(asio::make_strand(rt.io_context()), std::move(task), asio::use_future).get();
}

// A one-shot stop signal. The sender fires it with `send()` or by being destroyed; the receiver's
// `sleep` then ends at once (or returns at once when already fired) and answers false.
class StopReceiver;

class StopSender {
 public:
  StopSender() = default;
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept;
  ~StopSender() { send(); }

  void send();

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal();
  struct State;
  explicit StopSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  friend class StopReceiver;
};

class StopReceiver {
 public:
  StopReceiver() = default;
  // Waits `d` on the calling coroutine's executor. True when the time passed; false when the signal
  // fired (before or during the wait). The awaiting task must run on a strand (as `spawn` does).
  asio::awaitable<bool> sleep(std::chrono::steady_clock::duration d);
  bool stopped() const;

 private:
  friend std::pair<StopSender, StopReceiver> make_stop_signal();
  explicit StopReceiver(std::shared_ptr<StopSender::State> s) : state_(std::move(s)) {}
  std::shared_ptr<StopSender::State> state_;
};

std::pair<StopSender, StopReceiver> make_stop_signal();

}  // namespace morrowen

/*
 * Exercises the runtime from both of its sides: coroutines running on a few worker threads, and
 * blocking jobs running on a separate pool that grows on demand and shrinks when idle. A coroutine
 * awaits a job through run_blocking and gets back its value, its error or a cancellation text,
 * while block_on lets the test thread wait for a coroutine. The later tests cover shutdown, which
 * cancels queued jobs but lets running ones finish, and the stop signal that cuts a sleep short.
 * Promises and futures carry the answers back to the test thread.
 */
#include "core/base/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <vector>

namespace morrowen {
namespace {

using namespace std::chrono_literals;

// Waits for a future with a bound, so a broken runtime fails the test instead of hanging it.
template <typename T>
T get_within(std::future<T>& f, std::chrono::milliseconds bound = 10s) {
  if (f.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    // There may be no T to return at this point, and calling get() would wait without a bound, so
    // the process ends.
    std::abort();
  }
  return f.get();
}

// A job may return a Result, a plain value or nothing. A Result is passed on as it is and not
// nested, a plain value is wrapped in one, and a void job gives a Status.
TEST(RunBlocking, PassesValuesAndErrorsThrough) {
  Runtime rt;
  auto ok = block_on(rt, run_blocking(rt, [] { return Result<int>(42); }));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 42);

  auto err = block_on(rt, run_blocking(rt, [] { return Result<int>(Error("folder not found").context("outer")); }));
  ASSERT_FALSE(err.ok());
  // context("outer") becomes the message and pushes the earlier text down into causes(), hence
  // exactly one cause.
  EXPECT_EQ(err.error().message(), "outer");
  ASSERT_EQ(err.error().causes().size(), 1u);

  auto plain = block_on(rt, run_blocking(rt, [] { return std::string("plain"); }));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "plain");

  bool ran = false;
  Status st = block_on(rt, run_blocking(rt, [&ran] { ran = true; }));
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(ran);
}

TEST(RunBlocking, JobRunsOffTheRuntimeWorkers) {
  Runtime rt(Runtime::Options{.workers = 2});
  auto worker = block_on(rt, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  auto job = block_on(rt, run_blocking(rt, [] { return std::this_thread::get_id(); }));
  ASSERT_TRUE(job.ok());
  EXPECT_NE(*job, worker);
  // The job must not run on the calling thread either, which is blocked inside block_on meanwhile.
  EXPECT_NE(*job, std::this_thread::get_id());
}

// Many jobs that all wait for one another at once: each needs its own pool thread, and none of them
// may tie up a runtime worker (two workers serve all 64 awaiting tasks).
TEST(RunBlocking, ManyConcurrentJobsComplete) {
  constexpr int kJobs = 64;
  Runtime rt(Runtime::Options{.workers = 2});
  // The latch opens only when all 64 jobs have arrived, so a pool limited to fewer threads would
  // never get past it. The default limit therefore has to be at least 64.
  std::latch all_started(kJobs);
  std::atomic<int> answered{0};
  std::promise<void> done;
  for (int i = 0; i < kJobs; ++i) {
    // State is passed as parameters and not captured: a coroutine's frame keeps its parameters,
    // but captures live in the lambda object, a temporary that is gone while the coroutine is
    // still suspended.
    rt.spawn([](Runtime& r, std::latch& started, std::atomic<int>& count, std::promise<void>& finished,
                int n) -> asio::awaitable<void> {
      auto v = co_await run_blocking(r, [&started, n] {
        started.arrive_and_wait();  // every job runs at the same time
        return Result<int>(n * 2);
      });
      // fetch_add returns the count before the addition, so only the last job sees 63 + 1 == 64
      // and the promise is set once. A wrong value leaves it unset, and the wait below times out.
      if (v.ok() && *v == n * 2 && count.fetch_add(1) + 1 == kJobs) finished.set_value();
    }(rt, all_started, answered, done, i));
  }
  auto f = done.get_future();
  get_within(f);
  EXPECT_EQ(answered.load(), kJobs);
}

TEST(RunBlocking, QueuedJobIsCancelledAtShutdown) {
  // With room for a single pool thread, one blocked job is enough to force the next one into the
  // queue.
  Runtime rt(Runtime::Options{.workers = 2, .max_blocking = 1});
  std::promise<void> release;
  // Shared, because the gate is copied into the coroutine and again into the job, and a plain
  // future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocker_running;
  std::promise<std::string> first_answer, second_answer;

  rt.spawn([](Runtime& r, std::shared_future<void> gate, std::promise<void>& running,
              std::promise<std::string>& out) -> asio::awaitable<void> {
    auto v = co_await run_blocking(r, [gate, &running] {
      // Signals from inside the job, so the test goes on only once the pool's one thread is really
      // taken.
      running.set_value();
      gate.wait();
      return Result<std::string>(std::string("finished"));
    });
    out.set_value(v.ok() ? *v : v.error().message());
  }(rt, released, blocker_running, first_answer));
  auto running = blocker_running.get_future();
  get_within(running);

  // The pool's only thread is busy: this job waits in the queue.
  rt.spawn([](Runtime& r, std::promise<std::string>& out) -> asio::awaitable<void> {
    auto v = co_await run_blocking(r, [] { return Result<std::string>(std::string("ran")); });
    out.set_value(v.ok() ? *v : v.error().message());
  }(rt, second_answer));
  auto second = second_answer.get_future();
  // Let the second task reach the pool before shutting down.
  std::this_thread::sleep_for(50ms);

  // Runs on a thread of its own, because this thread still has to open the gate that the running
  // job waits on.
  std::thread stopper([&rt] { rt.shutdown(); });
  std::string cancelled = get_within(second);
  EXPECT_TRUE(cancelled.starts_with("task ")) << cancelled;
  EXPECT_TRUE(cancelled.ends_with(" was cancelled")) << cancelled;
  // Cuts out the number between "task " (5 characters) and " was cancelled" (14). For "task 12 was
  // cancelled", 21 characters long, that leaves 21 - 5 - 14 = 2, the "12".
  std::string number = cancelled.substr(5, cancelled.size() - 5 - 14);
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << cancelled;

  // The running job is not cancelled: it finishes and its awaiter gets the value.
  release.set_value();
  auto first = first_answer.get_future();
  EXPECT_EQ(get_within(first), "finished");
  stopper.join();
}

TEST(RunBlocking, AfterShutdownAJobIsCancelledAtOnce) {
  Runtime rt;
  rt.shutdown();
  std::string text;
  bool ran = false;
  // The second callback receives the task number instead of the job being run. It is called before
  // submit_blocking_job returns, so text can be read on the next line without waiting.
  rt.submit_blocking_job([&ran] { ran = true; }, [&text](std::uint64_t id) { text = cancelled_task_text(id); });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(text.ends_with(" was cancelled")) << text;
}

TEST(SubmitBlocking, RunsFireAndForgetJobs) {
  Runtime rt;
  std::promise<int> p;
  rt.submit_blocking([&p] { p.set_value(7); });
  auto f = p.get_future();
  EXPECT_EQ(get_within(f), 7);
}

TEST(BlockingPool, IdleThreadsEnd) {
  Runtime rt(Runtime::Options{.keep_alive = 20ms});
  std::promise<void> p;
  rt.submit_blocking([&p] { p.set_value(); });
  auto f = p.get_future();
  get_within(f);
  // A thread ends at some moment after its 20 ms of idleness, so the count is polled up to a
  // deadline instead of being read once after a fixed sleep.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (rt.blocking_threads() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rt.blocking_threads(), 0u);
}

TEST(BlockingPool, TaskNumbersAreDistinct) {
  Runtime rt;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(rt.submit_blocking_job([] {}, nullptr));
  // Spawned tasks draw their numbers from the same sequence as blocking jobs, so this one must
  // differ from the five above.
  ids.push_back(rt.spawn([]() -> asio::awaitable<void> { co_return; }()));
  std::sort(ids.begin(), ids.end());
  // adjacent_find only compares neighbours, which is why the numbers are sorted first.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(StopSignal, EndsAWaitAtOnce) {
  Runtime rt;
  auto [tx, rx] = make_stop_signal();
  std::promise<bool> slept;
  rt.spawn([](StopReceiver r, std::promise<bool>& out) -> asio::awaitable<void> {
    // sleep answers true when the full time has passed and false when the signal ended it.
    out.set_value(co_await r.sleep(1h));
  }(std::move(rx), slept));
  // Gives the coroutine time to start waiting. If the signal came first, the test would take the
  // path of an already stopped receiver, which the next test covers.
  std::this_thread::sleep_for(20ms);
  auto start = std::chrono::steady_clock::now();
  { StopSender drop = std::move(tx); }  // dropping the sender fires the signal
  auto f = slept.get_future();
  EXPECT_FALSE(get_within(f));
  // Any bound far below the hour asked for proves the wait was cut short; 5 seconds leaves room
  // for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(StopSignal, SleepAfterTheSignalReturnsAtOnceAndTimePassesOtherwise) {
  Runtime rt;
  auto [tx, rx] = make_stop_signal();
  EXPECT_FALSE(rx.stopped());
  EXPECT_TRUE(block_on(rt, rx.sleep(1ms)));
  tx.send();
  EXPECT_TRUE(rx.stopped());
  EXPECT_FALSE(block_on(rt, rx.sleep(1h)));
}

TEST(Runtime, ShutdownDestroysWaitingTasks) {
  // Held by pointer so that the runtime can be destroyed while tx is still alive, which is the
  // order under test.
  auto rt = std::make_unique<Runtime>();
  auto [tx, rx] = make_stop_signal();
  rt->spawn([](StopReceiver r) -> asio::awaitable<void> { co_await r.sleep(1h); }(std::move(rx)));
  rt->spawn([]() -> asio::awaitable<void> { co_await sleep_for(1h); }());
  std::this_thread::sleep_for(10ms);
  rt.reset();  // must not hang on the sleeping tasks
  tx.send();   // nobody waits any more: nothing is posted
  SUCCEED();
}

}  // namespace
}  // namespace morrowen

namespace morrowen {
namespace {

// A fault inside a job or a task is a broken invariant: the whole process ends.
TEST(RuntimeDeathTest, AFaultInAJobOrATaskEndsTheProcess) {
  // The runtime starts threads, and a plain fork copies only the calling one. In this style the
  // child runs the test binary afresh up to the death statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt;
        rt.submit_blocking([] { throw std::runtime_error("broken"); });
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "");
  EXPECT_DEATH(
      {
        Runtime rt;
        rt.spawn([]() -> asio::awaitable<void> {
          throw std::runtime_error("broken");
          // Never reached, but it makes the lambda a coroutine. Without it the exception would be
          // thrown by the call itself, on the test thread, and not inside a task.
          co_return;
        }());
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "");
}

}  // namespace
}  // namespace morrowen

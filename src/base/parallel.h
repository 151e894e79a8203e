// Work spread over threads without changing what anybody can observe: jobs
// run ahead on workers, their results are taken in order on the calling
// thread, and the first failure in that order is the one that counts.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace base::parallel {

// How many threads a job may use in all, the calling thread included. Set
// once at start-up from the logical CPU count; 1 runs everything inline.
unsigned workerCount();
void setWorkerCount(unsigned n);

// Starts `body` on a new thread appended to `into`; false when none can be had
// (the system refused it), and then nothing was started. Every thread of the
// system's threaded work starts here, so that a test can refuse chosen starts.
bool startThread(std::vector<std::thread>& into, std::function<void()> body);

#if defined(VELMORA_FAULT_INJECTION)
// Test-only: decides whether the n-th start (from 1, counted from when it was
// set) is refused; none set refuses nothing. Product builds have no such hook.
using StartRefusal = std::function<bool(unsigned long n)>;
void setStartRefusal(StartRefusal refusal);
#endif

// How many threads runOrdered would start for n jobs, at most `most`.
inline unsigned helpers(std::size_t n, unsigned most = ~0u) {
  unsigned h = workerCount() > 1 ? workerCount() - 1 : 0;
  return static_cast<unsigned>(std::min<std::size_t>(std::min(h, most), n));
}

// Runs job(i, w) for every i in [0, n) on up to workerCount() - 1 threads (w
// numbers the thread from 1, or is 0 for the calling thread), while the
// calling thread calls take(i) for i = 0, 1, ... as each job is done. Workers
// claim `batch` neighbouring indices at a time. take returns false to stop:
// no job that has not started yet runs, and every thread is joined before
// this returns. Without threads (one worker, or none could be started) each
// job runs inline just before its take, exactly as a plain loop would.
// Returns whether every take returned true. Jobs must not throw. At most
// `mostHelpers` threads are started (jobs that hold files bound it).
template <class Job, class Take>
bool runOrdered(std::size_t n, std::size_t batch, Job&& job, Take&& take, unsigned mostHelpers = ~0u) {
  const unsigned wanted = helpers(n, mostHelpers);
  batch = std::max<std::size_t>(batch, 1);

  std::atomic<std::size_t> next{0};  // the first index no worker has claimed
  std::atomic<bool> stop{false};
  std::unique_ptr<std::atomic<bool>[]> done(new std::atomic<bool>[n == 0 ? 1 : n]);
  for (std::size_t i = 0; i < n; ++i) done[i].store(false, std::memory_order_relaxed);
  // The caller sleeps on one index at a time; workers wake it only when they
  // finish that one.
  std::atomic<std::size_t> waitingFor{n};
  std::mutex m;
  std::condition_variable callerCv;

  auto worker = [&](unsigned w) {
    for (;;) {
      std::size_t first = next.fetch_add(batch);
      if (first >= n) return;
      std::size_t last = std::min(n, first + batch);
      for (std::size_t i = first; i < last; ++i) {
        if (stop.load()) return;
        job(i, w);
        done[i].store(true);
        if (waitingFor.load() == i) {
          std::lock_guard lock(m);
          callerCv.notify_one();
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < wanted; ++t) {
    // Fewer helpers; with none the loop below runs every job itself.
    if (!startThread(threads, [&worker, t] { worker(t + 1); })) break;
  }

  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (threads.empty()) {
      job(i, 0u);
    } else if (!done[i].load()) {
      std::unique_lock lock(m);
      waitingFor.store(i);
      callerCv.wait(lock, [&] { return done[i].load(); });
      waitingFor.store(n);
    }
    if (!take(i)) {
      ok = false;
      break;
    }
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  return ok;
}

}  // namespace base::parallel

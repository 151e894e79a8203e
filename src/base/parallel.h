// Work spread over threads without changing what anybody can observe: jobs
// run ahead on workers, their results are taken in order on the calling
// thread, and the first failure in that order is the one that counts.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace base::parallel {

// How many threads a job may use in all, the calling thread included. Set
// once at start-up from the logical CPU count; 1 runs everything inline.
unsigned workerCount();
void setWorkerCount(unsigned n);

// How many threads runOrdered would start for n jobs.
inline unsigned helpers(std::size_t n) {
  unsigned h = workerCount() > 1 ? workerCount() - 1 : 0;
  return static_cast<unsigned>(std::min<std::size_t>(h, n));
}

// Runs job(i, w) for every i in [0, n) on up to workerCount() - 1 threads (w
// numbers the thread from 1, or is 0 for the calling thread), never
// more than `window` indices ahead of the calling thread, which calls
// take(i) for i = 0, 1, ... as each job is done. take returns false to stop:
// no job past the ones already started runs, and every thread is joined
// before this returns. Without threads (one worker, or none could be started)
// each job runs inline just before its take, exactly as a plain loop would.
// Returns whether every take returned true. Jobs must not throw.
template <class Job, class Take>
bool runOrdered(std::size_t n, std::size_t window, Job&& job, Take&& take) {
  unsigned wanted = helpers(n);
  window = std::max<std::size_t>(window, 1);

  std::mutex m;
  std::condition_variable cv;
  std::vector<char> done(n, 0);
  std::size_t next = 0;   // the next index a worker may take
  std::size_t taken = 0;  // indices [0, taken) are taken by the caller
  bool stop = false;
  std::vector<std::thread> threads;

  auto worker = [&](unsigned w) {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return stop || next >= n || next < taken + window; });
      if (stop || next >= n) return;
      std::size_t i = next++;
      lock.unlock();
      job(i, w);
      lock.lock();
      done[i] = 1;
      cv.notify_all();
    }
  };
  for (unsigned t = 0; t < wanted; ++t) {
    try {
      threads.emplace_back(worker, t + 1);
    } catch (const std::system_error&) {
      break;  // fewer helpers; with none the loop below runs every job itself
    }
  }

  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (threads.empty()) {
      job(i, 0u);
    } else {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done[i] != 0; });
    }
    if (!take(i)) {
      ok = false;
      break;
    }
    if (!threads.empty()) {
      std::lock_guard lock(m);
      taken = i + 1;
      cv.notify_all();
    }
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  return ok;
}

}  // namespace base::parallel

#include "extractor/prepare_update/task_race.h"

#include <chrono>
#include <system_error>

#include "base/platform.h"

namespace prepare_update_http {

TaskGroup::~TaskGroup() {
  cancel();
  wait();
}

extractor::Status TaskGroup::start(std::function<void(std::stop_token)> task) {
  try {
    threads_.emplace_back([t = std::move(task), token = stop_.get_token()] { t(token); });
  } catch (const std::system_error&) {
    return extractor::fail(extractor::Error::ConcurrencyUnavailable);
  } catch (const std::bad_alloc&) {
    return extractor::fail(extractor::Error::OutOfMemory);
  }
  return {};
}

void TaskGroup::wait() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

bool sleepUntil(std::uint64_t deadlineNanos, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  // The wait's own clock may run on while the race clock stands still (in
  // sleep), so every wake-up measures again on the race clock.
  for (;;) {
    std::uint64_t now = base::platform::monotonicNanos();
    if (now >= deadlineNanos) return true;
    cv.wait_for(lock, stop, std::chrono::nanoseconds(deadlineNanos - now), [] { return false; });
    if (stop.stop_requested()) return false;
  }
}

}  // namespace prepare_update_http

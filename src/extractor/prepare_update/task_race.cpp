#include "extractor/prepare_update/task_race.h"

#include <system_error>

#include "base/platform.h"

namespace prepare_update_http {

TaskGroup::~TaskGroup() {
  cancel();
  wait();
}

extractor::Status TaskGroup::start(std::function<void(const base::CancelFlag&)> task) {
  try {
    threads_.emplace_back([t = std::move(task), stop = stop_] { t(stop); });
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

bool sleepUntil(std::uint64_t deadlineNanos, const base::CancelFlag& stop) {
  // The wait's own clock may run on while the race clock stands still (in
  // sleep), so every wake-up measures again on the race clock.
  for (;;) {
    std::uint64_t now = base::platform::monotonicNanos();
    if (now >= deadlineNanos) return true;
    if (stop.waitFor(deadlineNanos - now)) return false;
  }
}

}  // namespace prepare_update_http

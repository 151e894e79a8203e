#include "base/parallel.h"

#include <atomic>
#include <mutex>
#include <system_error>

#include "base/platform.h"

namespace base::parallel {

namespace {
std::atomic<unsigned> configured{0};

#if defined(VELMORA_FAULT_INJECTION)
std::mutex refusalMutex;
StartRefusal refusal;
unsigned long starts = 0;

bool refused() {
  std::lock_guard lock(refusalMutex);
  return refusal && refusal(++starts);
}
#else
constexpr bool refused() { return false; }
#endif
}  // namespace

bool startThread(std::vector<std::thread>& into, std::function<void()> body) {
  if (refused()) return false;
  try {
    into.emplace_back(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

#if defined(VELMORA_FAULT_INJECTION)
void setStartRefusal(StartRefusal r) {
  std::lock_guard lock(refusalMutex);
  refusal = std::move(r);
  starts = 0;
}
#endif

unsigned workerCount() {
  unsigned n = configured.load(std::memory_order_relaxed);
  return n != 0 ? n : platform::logicalCpuCount();
}

void setWorkerCount(unsigned n) { configured.store(n == 0 ? 1 : n, std::memory_order_relaxed); }

}  // namespace base::parallel

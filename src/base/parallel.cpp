#include "base/parallel.h"

#include <atomic>

#include "base/platform.h"

namespace base::parallel {

namespace {
std::atomic<unsigned> configured{0};
}

unsigned workerCount() {
  unsigned n = configured.load(std::memory_order_relaxed);
  return n != 0 ? n : platform::logicalCpuCount();
}

void setWorkerCount(unsigned n) { configured.store(n == 0 ? 1 : n, std::memory_order_relaxed); }

}  // namespace base::parallel

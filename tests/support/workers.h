// Runs the code under test with a chosen number of worker threads, so that a
// test can compare the threaded run with the plain one (one worker).
#pragma once

#include <initializer_list>

#include "base/parallel.h"

namespace test_support {

class ScopedWorkers {
 public:
  explicit ScopedWorkers(unsigned n) : before_(base::parallel::workerCount()) { base::parallel::setWorkerCount(n); }
  ~ScopedWorkers() { base::parallel::setWorkerCount(before_); }
  ScopedWorkers(const ScopedWorkers&) = delete;
  ScopedWorkers& operator=(const ScopedWorkers&) = delete;

 private:
  unsigned before_;
};

#if defined(VELMORA_FAULT_INJECTION)
// Refuses the k-th thread start from now on (counted from 1), as a system out
// of threads would, for as long as it lives.
class RefusedStart {
 public:
  explicit RefusedStart(unsigned long k) {
    base::parallel::setStartRefusal([k](unsigned long n) { return n == k; });
  }
  ~RefusedStart() { base::parallel::setStartRefusal({}); }
  RefusedStart(const RefusedStart&) = delete;
  RefusedStart& operator=(const RefusedStart&) = delete;
};
#endif

// Threaded runs with few and with many workers, to compare with the plain one.
inline constexpr std::initializer_list<unsigned> kThreadedWorkerCounts = {2, 8};

}  // namespace test_support

#include "support/kill_table.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace test_support {

std::vector<TracedOp> tracedOperations(const std::string& traceFile) {
  std::vector<TracedOp> ops;
  for (TracedOp& t : readFaultTrace(traceFile)) {
    if (t.any == ops.size() + 1) ops.push_back(std::move(t));
  }
  return ops;
}

std::vector<KillPoint> killPoints(const std::vector<TracedOp>& ops) {
  auto isWrite = [&](std::size_t i) { return ops[i].op == "write"; };
  std::vector<KillPoint> points;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const bool inRun = i > 0 && i + 1 < ops.size() && isWrite(i - 1) && isWrite(i) && isWrite(i + 1);
    if (!inRun) points.push_back({faultKillAt(ops[i], "before"), ops[i].op + " " + ops[i].detail});
  }
  if (!ops.empty()) points.push_back({faultKillAt(ops.back(), "after"), ops.back().op + " " + ops.back().detail});
  return points;
}

void forEachRowInParallel(std::size_t n, const std::function<void(std::size_t)>& row) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < n; i = next++) row(i);
    });
  }
  for (auto& t : threads) t.join();
}

void linkFile(const std::string& from, const std::string& to) {
  ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << to << ": " << std::strerror(errno);
}

}  // namespace test_support

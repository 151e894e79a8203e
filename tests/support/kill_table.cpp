#include "support/kill_table.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/bundle_builder.h"

namespace test_support {

namespace {

std::string kindOf(const std::string& line) { return line.substr(0, line.find(' ')); }

// The data writes of an extraction come in runs whose inner points are alike.
bool collapses(const std::string& line) { return kindOf(line) == "write"; }

}  // namespace

std::vector<std::string> tracedOperations(const std::string& traceFile) {
  std::vector<std::string> ops;
  std::istringstream in(readFile(traceFile));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string op;
    unsigned long kindCount = 0, anyCount = 0;
    fields >> op >> kindCount >> anyCount;
    if (anyCount == ops.size() + 1) ops.push_back(line);
  }
  return ops;
}

std::vector<KillPoint> killPoints(const std::vector<std::string>& ops) {
  std::vector<KillPoint> points;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const bool inRun = i > 0 && i + 1 < ops.size() && collapses(ops[i]) && kindOf(ops[i - 1]) == kindOf(ops[i]) &&
                       kindOf(ops[i + 1]) == kindOf(ops[i]);
    if (!inRun) points.push_back({"any:" + std::to_string(i + 1) + ":before", ops[i]});
  }
  if (!ops.empty()) points.push_back({"any:" + std::to_string(ops.size()) + ":after", ops.back()});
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

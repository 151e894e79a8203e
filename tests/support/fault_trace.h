// Reading what a program built with the fault-injection hooks traced
// (VELMORA_FAULT_TRACE), and naming one traced operation as the point where a
// later run of the same program is killed (VELMORA_FAULT_KILL).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Whether the programs under test carry the fault-injection hooks; tests that
// trace or kill them are skipped otherwise.
#if defined(VELMORA_FAULT_INJECTION)
inline constexpr bool kFaultHooksBuilt = true;
#else
inline constexpr bool kFaultHooksBuilt = false;
#endif
#define VELMORA_SKIP_WITHOUT_FAULT_HOOKS() \
  if (!::test_support::kFaultHooksBuilt) GTEST_SKIP() << "built without VELMORA_FAULT_INJECTION"

struct TracedOp {
  std::string op;                // rename, unlink, fsync, spawn, write, mkdir
  unsigned long long n = 0;      // its number among operations of its kind
  unsigned long long any = 0;    // its number among all operations of its process
  std::string detail;            // the name it works on, when the hook gives one
  // The absolute paths it works on (a rename's source, then its target), when
  // the hook gives them; `exchange` when a rename swapped the two.
  std::vector<std::string> paths;
  bool exchange = false;
};

std::vector<TracedOp> readFaultTrace(const std::string& path);

// The VELMORA_FAULT_KILL value that kills a run before or after `at`.
std::string faultKillAt(const TracedOp& at, std::string_view when);

}  // namespace test_support

// Kill tables: a program run once under VELMORA_FAULT_TRACE gives the list of
// its file operations, and each row of the table runs it again killed at one
// of them (VELMORA_FAULT_KILL).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "support/fault_trace.h"

namespace test_support {

// The traced program's own operations, in order. Programs it started append
// to the same trace with counts of their own, so only the lines that continue
// the program's count are kept.
std::vector<TracedOp> tracedOperations(const std::string& traceFile);

struct KillPoint {
  std::string killAt;     // the value of VELMORA_FAULT_KILL
  std::string operation;  // "<op> <detail>" of the operation it stops at
};

// Before each operation and after the last; of a run of data writes (an
// extraction's files) only the first and the last, since the ones between
// leave alike states.
std::vector<KillPoint> killPoints(const std::vector<TracedOp>& operations);

// Runs `row` for every index below `n` on a few threads.
void forEachRowInParallel(std::size_t n, const std::function<void(std::size_t)>& row);

// A hard link, so that a row never writes an executable of its own: one open
// for writing in a thread cannot be started by a process that another thread
// forks meanwhile (ETXTBSY).
void linkFile(const std::string& from, const std::string& to);

}  // namespace test_support

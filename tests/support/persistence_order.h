// What a power cut could make of a traced run: a file system may persist the
// data and the names it was given in another order than they were changed,
// keeping only what was flushed in order. Replaying the trace (fault_trace.h)
// finds each operation whose effect could persist without what it depends on.
#pragma once

#include <string>
#include <vector>

#include "support/fault_trace.h"

namespace test_support {

// One line per fault, in trace order; none for a run that survives any cut:
//  - a rename whose source holds data written since its last flush (fsync of
//    that file, or a flush of the file system): the new name could persist
//    with empty or partial files;
//  - a deletion (unlink, or a directory removed) in a directory that holds
//    the new name of an earlier rename not yet flushed (that directory, or
//    the file system): the deletion could persist and the rename be lost.
std::vector<std::string> persistenceFaults(const std::vector<TracedOp>& operations);

}  // namespace test_support

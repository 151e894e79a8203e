// Test-only fault injection: a build with VELMORA_FAULT_INJECTION lets a test
// end the process with SIGKILL just before or just after the N-th operation of
// one kind, to see what a crash at that instant leaves behind. Other builds
// compile every hook to nothing.
//
//   VELMORA_FAULT_KILL="rename:3:after"  kill right after the third rename
//   VELMORA_FAULT_KILL="any:12:before"   kill before the twelfth hooked operation
//   VELMORA_FAULT_TRACE=<file>           append "<op> <n of kind> <n of any> <detail>"
//                                        for each operation, then a tab and the
//                                        absolute paths it works on, tab-separated
//                                        (a rename's source and target, and
//                                        "exchange" when the two are swapped)
//   VELMORA_FAULT_PAUSE="rename:3:before"  hold the process at that point instead:
//                                          ("lock:<n>:<when>" holds around taking a lock)
//   VELMORA_FAULT_PAUSE_GATE=<file>        it creates "<file>.reached" there and
//                                          waits until <file> exists
//   VELMORA_FAULT_NO_EXCHANGE=1          behave as a file system without an atomic
//                                        exchange of two names
//
// Counts are per process and per kind ("any" counts every kind together).
#pragma once

#include <string_view>

namespace base::fault {

// Fsync flushes a file's data, DirSync a directory's names, SyncFs the whole
// file system that holds a directory.
enum class Op : unsigned char { Rename, Unlink, Fsync, Spawn, Write, Mkdir, DirSync, SyncFs };

// A name under a directory handle (AT_FDCWD for the current directory) or, with
// an empty name, the open file or directory itself: what the trace resolves to
// a path. A negative handle other than AT_FDCWD is no target.
struct Target {
  int dir = -1;
  std::string_view name;
};

#if defined(VELMORA_FAULT_INJECTION)
// The two points around one operation; Point below pairs them.
void before(Op op, std::string_view detail);
void before(Op op, std::string_view detail, Target a, Target b = {}, bool exchange = false);
void after(Op op);
bool exchangeRefused();
// Around taking a lock: only the pause stops there ("lock:<n>:<when>").
void lockMark(bool afterOp);
#else
inline void lockMark(bool) {}
inline void before(Op, std::string_view) {}
inline void before(Op, std::string_view, Target, Target = {}, bool = false) {}
inline void after(Op) {}
inline bool exchangeRefused() { return false; }
#endif

// Brackets one operation.
class Point {
 public:
  Point(Op op, std::string_view detail) : op_(op) { before(op, detail); }
  Point(Op op, std::string_view detail, Target a, Target b = {}, bool exchange = false) : op_(op) {
    before(op, detail, a, b, exchange);
  }
  ~Point() { after(op_); }
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;

 private:
  Op op_;
};

// Brackets taking a lock.
class LockPoint {
 public:
  LockPoint() { lockMark(false); }
  ~LockPoint() { lockMark(true); }
  LockPoint(const LockPoint&) = delete;
  LockPoint& operator=(const LockPoint&) = delete;
};

}  // namespace base::fault

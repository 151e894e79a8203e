/*
 * Numbers each hooked operation as it starts and compares the numbers with settings read once from
 * the environment, to trace the operation, hold the process there or kill it. before() draws the
 * numbers and keeps them in thread-local variables; after() reuses them, so it must run on the
 * same thread before another operation starts there. The counters are shared by all threads, while
 * lock points have a counter of their own.
 */
#include "base/fault.h"

#if defined(VELMORA_FAULT_INJECTION)

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <string>

namespace base::fault {

namespace {

// Indexed by the numeric value of Op, so both must keep the same order.
constexpr std::array<std::string_view, 8> kNames = {"rename", "unlink", "fsync", "spawn", "write", "mkdir", "dirsync", "syncfs"};
// With eight names this is 8, which is also the slot of the overall total in counts. 9 matches no
// operation, and 10 marks a lock.
constexpr std::size_t kAny = kNames.size();
// Taking a lock: a point only the pause stops at, neither counted with the
// operations nor traced.
constexpr std::size_t kLockMark = kAny + 2;

struct Plan {
  std::size_t kind = kAny + 1;  // nothing armed
  unsigned long long at = 0;
  bool afterOp = false;
  int trace = -1;
};

// "<op>:<n>:<before|after>" into `p`; anything else leaves it unarmed.
void parseAt(const char* text, Plan& p) {
  if (text == nullptr) return;
  std::string_view setting(text);
  auto c1 = setting.find(':');
  auto c2 = setting.rfind(':');
  // One colon alone makes both searches return the same position, so "rename:3" is rejected here.
  if (c1 == std::string_view::npos || c2 == c1) return;
  // For "rename:3:after" the colons are at 6 and 8, so the number is the 8 - 6 - 1 = 1 character
  // between them.
  std::string_view name = setting.substr(0, c1), num = setting.substr(c1 + 1, c2 - c1 - 1), when = setting.substr(c2 + 1);
  std::size_t kind = name == "any" ? kAny : name == "lock" ? kLockMark : kAny + 1;
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) kind = i;
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
  // The number must use up its whole field and be at least 1, because counting starts at 1.
  // Nothing is stored in the plan until all fields have been checked, except that an unknown name
  // leaves kind at 9, which never matches.
  if (ec != std::errc() || end != num.data() + num.size() || n == 0) return;
  if (when != "before" && when != "after") return;
  p.kind = kind;
  p.at = n;
  p.afterOp = when == "after";
}

Plan readPlan() {
  Plan p;
  if (const char* t = ::getenv("VELMORA_FAULT_TRACE"); t != nullptr && *t != '\0')
    p.trace = ::open(t, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  parseAt(::getenv("VELMORA_FAULT_KILL"), p);
  return p;
}

// The environment is read at the first use and kept; later changes to it have no effect.
const Plan& plan() {
  static const Plan p = readPlan();
  return p;
}

std::array<std::atomic<unsigned long long>, kAny + 1> counts{};
// The number of the operation in progress on this thread, per counter it was drawn from.
thread_local unsigned long long currentKind = 0, currentAny = 0;

// --- the pause: held at one operation until the test lets the process go ---

struct Pause {
  Plan at;
  std::string gate;
};

const Pause& pause() {
  static const Pause p = [] {
    Pause q;
    const char* gate = ::getenv("VELMORA_FAULT_PAUSE_GATE");
    // Without a gate the plan stays unarmed, and the empty gate string is what the hooks test to
    // skip the pause.
    if (gate == nullptr || *gate == '\0') return q;
    parseAt(::getenv("VELMORA_FAULT_PAUSE"), q.at);
    q.gate = gate;
    return q;
  }();
  return p;
}

// Tells the test the point is reached ("<gate>.reached"), then waits for the
// gate file to appear.
void hold(const std::string& gate) {
  const std::string reached = gate + ".reached";
  int fd = ::open(reached.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // The gate file is polled about once per millisecond.
  const struct timespec tick = {0, 1000000};
  while (::access(gate.c_str(), F_OK) != 0) ::nanosleep(&tick, nullptr);
}

void maybeHold(std::size_t kind, bool afterOp) {
  const Pause& p = pause();
  if (p.gate.empty() || p.at.afterOp != afterOp) return;
  // Numbers are compared for equality, so "rename:3:before" stops at the third rename and lets the
  // fourth pass.
  if ((p.at.kind == kind && currentKind == p.at.at) || (p.at.kind == kAny && currentAny == p.at.at)) hold(p.gate);
}

std::atomic<unsigned long long> lockCount{0};

// ---

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);
}

// The absolute path of a target, as well as the system can tell it.
std::string pathOf(Target t) {
  std::string dir;
  if (t.dir == AT_FDCWD) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf) != nullptr) dir = buf;
  } else {
    char buf[PATH_MAX];
#if defined(__APPLE__)
    if (::fcntl(t.dir, F_GETPATH, buf) == 0) dir = buf;
#else
    std::string link = "/proc/self/fd/" + std::to_string(t.dir);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink adds no terminating NUL, so the length it returns sets the end of the text.
    if (n > 0) dir.assign(buf, static_cast<std::size_t>(n));
#endif
  }
  if (t.name.empty()) return dir;
  // An absolute name makes the directory handle irrelevant, as it does for the *at system calls.
  if (t.name.front() == '/') return std::string(t.name);
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += t.name;
  return dir;
}

void point(Op op, std::string_view detail, std::string_view paths) {
  const Plan& p = plan();
  auto kind = static_cast<std::size_t>(op);
  // fetch_add returns the old value, so adding 1 gives the first operation number 1. Threads never
  // draw the same number from one counter.
  currentKind = counts[kind].fetch_add(1) + 1;
  currentAny = counts[kAny].fetch_add(1) + 1;
  // Traced before the pause and the kill, so the operation the process dies at is already in the
  // file. A third rename that is the twelfth operation overall starts its line with "rename 3 12
  // ".
  if (p.trace >= 0) {
    std::string line(kNames[kind]);
    line += ' ';
    line += std::to_string(currentKind);
    line += ' ';
    line += std::to_string(currentAny);
    line += ' ';
    line += detail;
    line += paths;
    line += '\n';
    (void)!::write(p.trace, line.data(), line.size());
  }
  // Holding comes before the kill check, so a process released from the gate can still be killed
  // at the same operation.
  maybeHold(kind, false);
  if (p.afterOp) return;
  if ((p.kind == kind && currentKind == p.at) || (p.kind == kAny && currentAny == p.at)) die();
}

}  // namespace

void before(Op op, std::string_view detail) { point(op, detail, {}); }

void before(Op op, std::string_view detail, Target a, Target b, bool exchange) {
  std::string paths;
  // Paths are resolved only for a trace, which spares other runs the extra system calls.
  if (plan().trace >= 0) {
    paths = '\t' + pathOf(a);
    // A default Target has handle -1 and adds no second path. AT_FDCWD is negative too, so it is
    // tested by name.
    if (b.dir >= 0 || b.dir == AT_FDCWD) paths += '\t' + pathOf(b);
    if (exchange) paths += "\texchange";
  }
  point(op, detail, paths);
}

void after(Op op) {
  const Plan& p = plan();
  auto kind = static_cast<std::size_t>(op);
  maybeHold(kind, true);
  if (!p.afterOp) return;
  if ((p.kind == kind && currentKind == p.at) || (p.kind == kAny && currentAny == p.at)) die();
}

void lockMark(bool afterOp) {
  const Pause& p = pause();
  if (p.gate.empty() || p.at.kind != kLockMark) return;
  thread_local unsigned long long current = 0;
  // Only the call before the lock draws a number; the call after it reuses that number on the same
  // thread. Nothing is counted unless a lock pause is armed.
  if (!afterOp) current = lockCount.fetch_add(1) + 1;
  if (p.at.afterOp == afterOp && current == p.at.at) hold(p.gate);
}

bool exchangeRefused() {
  static const bool refused = [] {
    const char* v = ::getenv("VELMORA_FAULT_NO_EXCHANGE");
    // Unset, empty or starting with '0' means the exchange is allowed.
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  return refused;
}

}  // namespace base::fault

#endif

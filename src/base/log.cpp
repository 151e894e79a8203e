/*
 * Writes text to standard error under a single mutex, retrying after interruptions and giving up
 * silently on other errors. line() and errorLine() build their whole text first and pass it to
 * write(), which takes the lock once. The mutex is not recursive, so a thread that holds
 * stderrLock() must not call these writers.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace base::log {

std::mutex& stderrLock() {
  static std::mutex m;
  return m;
}

static void writeLocked(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the text; the loop goes on with the rest.
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write(std::string_view text) {
  std::lock_guard g(stderrLock());
  writeLocked(text);
}

void line(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 1);
  s.append(text);
  s.push_back('\n');
  write(s);
}

bool stderrAcceptsColour() {
  if (!::isatty(STDERR_FILENO)) return false;
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
  return std::getenv("NO_COLOR") == nullptr;
}

void errorLine(std::string_view name) {
  std::string s;
  if (stderrAcceptsColour()) {
    s = "\x1b[31m\x1b[1merror\x1b[0m\x1b[2m: \x1b[0m";
  } else {
    s = "error: ";
  }
  s.append(name);
  s.push_back('\n');
  write(s);
}

}  // namespace base::log

// The platform interface's macOS answers: the loader's executable path,
// sysctl's logical CPU count, the uptime clock that stops in sleep and the
// system's random source. Built only on macOS.
#if defined(__APPLE__)

#include <mach-o/dyld.h>
#include <stdlib.h>
#include <sys/sysctl.h>
#include <time.h>

#include <cstdint>

#include "base/errno_names.h"
#include "base/fs.h"
#include "base/platform.h"

namespace base::platform {

namespace {
constexpr std::size_t kExePathLimit = 1024;
}

Result<std::string> executablePath() {
  char buf[kExePathLimit];
  std::uint32_t size = sizeof buf;
  if (::_NSGetExecutablePath(buf, &size) != 0) return fail(Error::NameTooLong);
  return fs::realPath(buf, kExePathLimit);
}

unsigned logicalCpuCount() {
  int n = 0;
  std::size_t len = sizeof n;
  if (::sysctlbyname("hw.logicalcpu", &n, &len, nullptr, 0) != 0 || n < 1) return 1;
  return static_cast<unsigned>(n);
}

std::uint64_t monotonicNanos() { return ::clock_gettime_nsec_np(CLOCK_UPTIME_RAW); }

Status randomBytes(std::span<std::uint8_t> out) {
  ::arc4random_buf(out.data(), out.size());
  return {};
}

}  // namespace base::platform

#endif  // __APPLE__

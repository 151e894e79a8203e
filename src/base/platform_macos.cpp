// The platform interface's macOS answers: the loader's executable path,
// sysctl's logical CPU count, the uptime clock that stops in sleep and the
// system's random source. Built only on macOS.

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/sysctl.h>
#include <time.h>

#include <cerrno>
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

bool isMainThread() { return ::pthread_main_np() != 0; }

Status renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  if (::renameatx_np(fromDir, from, toDir, to, RENAME_EXCL) != 0) return fail(lastError());
  return {};
}

Result<bool> renameExchange(int fromDir, const char* from, int toDir, const char* to) {
  if (::renameatx_np(fromDir, from, toDir, to, RENAME_SWAP) == 0) return true;
  if (errno == EINVAL || errno == ENOTSUP || errno == ENOSYS) return false;
  return fail(lastError());
}

Status syncToStorage(int fd) {
  // fsync leaves the data in the drive's cache; F_FULLFSYNC flushes it. File
  // systems that refuse F_FULLFSYNC get the plain fsync.
  int r;
  do {
    r = ::fcntl(fd, F_FULLFSYNC);
  } while (r != 0 && errno == EINTR);
  if (r == 0) return {};
  if (errno != ENOTSUP && errno != EINVAL) return fail(lastError());
  return fsyncRetrying(fd);
}

// A rename is in the directory's metadata, which F_FULLFSYNC of the directory
// flushes out of the drive's cache as it does a file's.
Status flushDirectory(int dirFd) { return syncToStorage(dirFd); }

// Each file is written back with fsync as it is closed; one F_FULLFSYNC after
// the last then flushes the drive's cache for all of them.
Status fileExtracted(int fd) { return fsyncRetrying(fd); }

Status extractionDone(int destinationFd) { return syncToStorage(destinationFd); }

// No clone or kernel copy works between two open descriptors from an offset
// here: the file layer copies through its buffer.
Result<bool> copyInKernel(int, int) { return false; }

}  // namespace base::platform

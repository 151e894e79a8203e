// The platform interface's Linux answers to what macOS asks of the loader,
// sysctl and the kernel's random source. Built only on Linux.

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_names.h"
#include "base/fs.h"
#include "base/platform.h"

namespace base::platform {

namespace {
constexpr std::size_t kExePathLimit = 1024;
}

Result<std::string> executablePath() {
  // One byte more than the limit tells a path that is too long from one that fits.
  char buf[kExePathLimit + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return fail(lastError());
  if (static_cast<std::size_t>(n) > kExePathLimit) return fail(Error::NameTooLong);
  return fs::realPath(std::string_view(buf, static_cast<std::size_t>(n)), kExePathLimit);
}

unsigned logicalCpuCount() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1u : static_cast<unsigned>(n);
}

std::uint64_t monotonicNanos() {
  // CLOCK_MONOTONIC does not advance while the machine is suspended.
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

Status randomBytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(lastError());
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

bool isMainThread() { return ::gettid() == ::getpid(); }

Status renameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) != 0) return fail(lastError());
  return {};
}

Result<bool> renameExchange(int fromDir, const char* from, int toDir, const char* to) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_EXCHANGE) == 0) return true;
  if (errno == EINVAL || errno == ENOTSUP || errno == ENOSYS) return false;
  return fail(lastError());
}

Status syncToStorage(int fd) { return fsyncRetrying(fd); }

Status flushDirectory(int dirFd) { return fsyncRetrying(dirFd); }

// One flush of the destination's file system after the last file covers every
// file. Measured again with the decoding and the digests on threads of their
// own: as fast as starting each file's write-back as it is closed (which adds
// a call per file for nothing), and about ten times faster than flushing each
// file as it is closed.
Status fileExtracted(int) { return {}; }

Status extractionDone(int destinationFd) {
  if (::syncfs(destinationFd) != 0) return fail(lastError());
  return {};
}

Result<bool> copyInKernel(int src, int dst) {
  bool copied = false;
  while (true) {
    ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied = true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (!copied && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF || errno == ETXTBSY))
      return false;
    return fail(lastError());
  }
}

}  // namespace base::platform

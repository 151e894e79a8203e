#include <fcntl.h>
#include <signal.h>
#include <sys/proc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include "support/system.h"

namespace test_support::sys {

namespace {

// macOS has no atomic close-on-exec for pipes and sockets, and keeps SIGPIPE
// off per socket.
int prepared(int fd, bool socket) {
  if (fd < 0) return -1;
  int one = 1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      (socket && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool processInfo(pid_t pid, kinfo_proc& info) {
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  std::size_t size = sizeof info;
  return ::sysctl(mib, 4, &info, &size, nullptr, 0) == 0 && size == sizeof info;
}

}  // namespace

bool openPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  if (prepared(fds[0], false) < 0) {
    ::close(fds[1]);
    return false;
  }
  if (prepared(fds[1], false) < 0) {
    ::close(fds[0]);
    return false;
  }
  return true;
}

int openStreamSocket(int family) { return prepared(::socket(family, SOCK_STREAM, 0), true); }

int acceptConnection(int listenFd) { return prepared(::accept(listenFd, nullptr, nullptr), true); }

ssize_t sendNoSignal(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, 0); }

std::size_t unsentBytes(int fd) {
  int n = 0;
  socklen_t len = sizeof n;
  return ::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool adoptOrphans() { return false; }

bool setImmutable(int fd, bool on) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  unsigned flags = on ? st.st_flags | UF_IMMUTABLE : st.st_flags & ~static_cast<unsigned>(UF_IMMUTABLE);
  return ::fchflags(fd, flags) == 0;
}

bool signalPending(pid_t pid, int signo) {
  kinfo_proc info{};
  if (!processInfo(pid, info)) return false;
  return (info.kp_proc.p_siglist & sigmask(signo)) != 0;
}

bool ended(pid_t pid) {
  kinfo_proc info{};
  if (!processInfo(pid, info)) return true;
  return info.kp_proc.p_stat == SZOMB;
}

bool procSignalState() { return false; }

}  // namespace test_support::sys

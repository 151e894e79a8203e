// What the tests ask of the system where Linux and macOS answer differently;
// the build takes system_linux.cpp or system_macos.cpp.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace test_support::sys {

// A pipe whose ends are both close-on-exec; false when none can be had.
bool openPipe(int fds[2]);
// A stream socket of `family`, close-on-exec, whose writes never raise
// SIGPIPE; -1 on failure.
int openStreamSocket(int family);
// The next connection on `listenFd`, set up the same way; -1 on failure.
int acceptConnection(int listenFd);
// send() that reports a vanished peer as a failure, never as SIGPIPE.
ssize_t sendNoSignal(int fd, const void* data, std::size_t size);
// Bytes sent on the socket that the peer has not acknowledged yet.
std::size_t unsentBytes(int fd);

// Makes this process adopt its orphaned descendants, so that waitpid(-1)
// sees them; false where the system offers no such thing.
bool adoptOrphans();
// Sets or clears the flag that keeps even the owner from removing or
// changing the open file; false where the file system or the user does not
// allow that.
bool setImmutable(int fd, bool on);

// `signo` is pending for the process (false once it is gone).
bool signalPending(pid_t pid, int signo);
// The process has ended: reaped, or a zombie waiting for whoever inherited it.
bool ended(pid_t pid);
// Whether a process's signal mask and ignored set can be read through /proc.
bool procSignalState();

// A shell command that appends to `file` (a shell word) one line for each
// standard stream in `fds` ("0 1 2"): "/dev/null" where it is /dev/null,
// else "other".
inline std::string shellStreamTargets(const std::string& fds, const std::string& file) {
  return "for n in " + fds + "; do if [ /dev/fd/$n -ef /dev/null ]; then echo /dev/null >> " + file +
         "; else echo other >> " + file + "; fi; done";
}

}  // namespace test_support::sys

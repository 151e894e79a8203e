// The platform interface: the few facilities that differ between macOS and
// Linux, behind one header. platform_posix.cpp holds what both share; the
// build takes platform_linux.cpp or platform_macos.cpp for the rest.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::platform {

// Name -> value, split at the first "=". Lookups are exact and case-sensitive.
using EnvMap = std::map<std::string, std::string, std::less<>>;

// Builds the map from an environ-style array (nullptr-terminated). An entry
// without "=" names no variable and is left out; of repeated names the first
// counts, as getenv sees it.
Result<EnvMap> environmentMap(char** envp);
// The map as "NAME=value" strings, for a child's environment.
std::vector<std::string> environmentBlock(const EnvMap& env);
const std::string* lookup(const EnvMap& env, std::string_view name);

// The running executable's path with links resolved, at most 1024 bytes.
Result<std::string> executablePath();

// Logical processors ("hw.logicalcpu" on macOS); at least 1.
unsigned logicalCpuCount();

// Nanoseconds on a monotonic clock that stops while the computer sleeps.
std::uint64_t monotonicNanos();
void sleepNanos(std::uint64_t ns);

// Cryptographically strong random bytes.
Status randomBytes(std::span<std::uint8_t> out);

// The calling thread is the process's first (main) thread.
bool isMainThread();

// --- signals -------------------------------------------------------------------

// A saved disposition, restored by restore().
struct SavedSignal {
  int signo = 0;
  struct sigaction previous {};
};
// Installs `handler` (nullptr: a do-nothing handler) and returns the old disposition.
SavedSignal installHandler(int signo, void (*handler)(int) = nullptr, bool restart = true);
void restore(const SavedSignal& saved);

// Undoes what a parent may leave across exec, first thing at start-up: SIGCHLD
// back at its default (an ignored one makes every wait fail on Linux) and a
// pending alarm cancelled.
void clearInheritedSignalState();
// Takes `signals` out of the inherited mask; called once their handlers are in
// place, so that one already pending meets its handler.
void unblockSignals(std::initializer_list<int> signals);

// --- processes -----------------------------------------------------------------

enum class Stdio : std::uint8_t { Inherit, Null };

struct SpawnOptions {
  // argv[0] is the program: with a "/" it is used as is, otherwise it is searched
  // in PATH of `env` (or of this process), default "/usr/local/bin:/bin:/usr/bin".
  std::vector<std::string> argv;
  const EnvMap* env = nullptr;  // nullptr: inherit this process's environment
  std::string cwd;              // empty: inherit
  Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
  bool newProcessGroup = false;
  bool detached = false;  // in a new session; nobody waits for it
};

// Starts the program; a program that cannot be found or executed is an error
// (FileNotFound, AccessDenied, InvalidExe, ...), reported by the parent. The
// child starts with no signal blocked and with the signals these programs
// handle (SIGPIPE, SIGIO, SIGINT, SIGTERM, SIGHUP, SIGALRM) at their defaults.
Result<pid_t> spawn(const SpawnOptions& opts);

struct ExitStatus {
  enum class How : std::uint8_t { Exited, Signaled, Other } how = How::Other;
  int code = 0;  // exit code or signal number
};
// waitpid with EINTR retried.
Result<ExitStatus> wait(pid_t pid);
// Returns once the child has ended but leaves it unreaped: its pid cannot be
// given to another process until wait() collects it.
Status waitUntilEnded(pid_t pid);
// kill(pid, 0): true when the process exists (EPERM counts as alive).
bool processAlive(pid_t pid);
// The same test with its failures kept: true for alive (success or EPERM),
// false for ESRCH, any other failure as its error.
Result<bool> probeProcess(pid_t pid);
Status sendSignal(pid_t pid, int signo);

// PATH search as spawn does it; the found path, or FileNotFound.
Result<std::string> findProgram(std::string_view name, const EnvMap* env);

// The process's working directory.
Result<std::string> currentDirectory();

// --- file-system calls that differ between the systems ------------------------
// These take NUL-terminated names; the file layer (fs.h) is their only caller.

// renameat that never replaces: an existing `to` is PathAlreadyExists.
Status renameNoReplace(int fromDir, const char* from, int toDir, const char* to);
// Exchanges two existing names in one step. false: the file system offers no
// exchange (EINVAL, ENOTSUP, ENOSYS) and nothing changed.
Result<bool> renameExchange(int fromDir, const char* from, int toDir, const char* to);
// fsync with EINTR retried: the file's data written back to the drive (on
// macOS not yet out of its cache; syncToStorage does that).
Status fsyncRetrying(int fd);
// An open file's data and metadata on stable storage (F_FULLFSYNC on macOS,
// where fsync leaves data in the drive's cache).
Status syncToStorage(int fd);
// A directory's entries on stable storage: fsync of the directory on Linux,
// F_FULLFSYNC on macOS.
Status flushDirectory(int dirFd);
// Extraction durability, in two halves: fileExtracted for each file as it is
// closed, extractionDone once after the last, with a handle in the destination.
// Together they put every extracted file on stable storage.
Status fileExtracted(int fd);
Status extractionDone(int destinationFd);
// Copies the rest of `src` into `dst` in the kernel. false: not offered between
// these files and nothing was copied (the caller copies through a buffer).
Result<bool> copyInKernel(int src, int dst);

}  // namespace base::platform

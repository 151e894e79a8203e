// The launcher's process: start-up, the application's main process, signals and
// the exit status.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/platform.h"

namespace launcher {

// From `mainProcess` in Contents/Resources/build.json.
enum class MainProcessKind : std::uint8_t { Quenra = 0, Saffrane = 1, Zig = 2, Rust = 3, Go = 4, Odin = 5 };

// The kind named in build.json; anything unreadable or unknown is Quenra.
MainProcessKind readMainProcessKind(std::string_view executableDir);
// The version record's channel is "dev" or not a build channel at all.
bool isDevBuild(std::string_view executableDir);

// Read by the signal handlers: the application's main process once started
// (never a manager child), and the SIGINTs seen so far.
extern std::atomic<pid_t> child_pid;
extern std::atomic<std::uint32_t> sigint_count;
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "signal handlers need lock-free state");

// SIGINT: the first arms a ten-second alarm, the next kills the process group.
// SIGTERM, SIGHUP: passed to the main process once it runs.
void forwardSignal(int signo);
// SIGALRM: kills the process group, once a SIGINT has armed the alarm.
void killProcessGroup(int signo);

// Starts the main process and stores its pid for the handlers.
base::Result<pid_t> startMainProcess(const base::platform::SpawnOptions& spawn);
// Waits for it; the stored pid is cleared before the pid can be reused.
base::Result<base::platform::ExitStatus> waitForMainProcess(pid_t pid);

// How the main process ended, as the launcher reports and mirrors it: its
// status, 128 + s when killed by s (a line unless s is SIGINT or SIGTERM), 1
// otherwise.
struct ChildEnd {
  int exitStatus = 0;
  std::string line;  // empty: nothing is printed
};
ChildEnd describeChildEnd(const base::platform::ExitStatus& status);

// The process entry; returns the exit status.
int main(int argc, char** argv, char** envp);

}  // namespace launcher

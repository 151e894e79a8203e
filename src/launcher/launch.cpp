#include "launcher/launch.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/json_reader.h"
#include "base/log.h"
#include "launcher/error.h"
#include "launcher/install_identity.h"
#include "launcher/uninstall.h"

namespace launcher {

namespace platform = base::platform;
namespace log = base::log;

// 0 means no main process yet. Relaxed order is enough, since no other data is published through
// the pid.
std::atomic<pid_t> child_pid{0};
std::atomic<std::uint32_t> sigint_count{0};

// Runs in signal context, so it keeps to lock-free atomics and async-signal-safe calls.
void forwardSignal(int signo) {
  // The calls below may change errno, and the interrupted code may be about to read it.
  const int savedErrno = errno;
  if (signo == SIGINT) {
    // fetch_add returns the count before the addition, so the first SIGINT sees 0 and later ones
    // see 1 or more.
    if (sigint_count.fetch_add(1, std::memory_order_relaxed) == 0) {
      ::alarm(10);
    } else {
      ::alarm(0);
      ::kill(0, SIGKILL);
    }
  } else {
    // The zero test matters: kill(0, signo) would signal the whole group, the launcher included.
    // Before the child exists the signal is dropped.
    const pid_t pid = child_pid.load(std::memory_order_relaxed);
    if (pid != 0) ::kill(pid, signo);
  }
  errno = savedErrno;
}

// Only an alarm that a SIGINT armed counts: one left pending by the parent, or
// sent from outside, must not take the group down.
void killProcessGroup(int) {
  if (sigint_count.load(std::memory_order_relaxed) != 0) ::kill(0, SIGKILL);
}

base::Result<pid_t> startMainProcess(const platform::SpawnOptions& spawn) {
  // A SIGTERM or SIGHUP that arrives while the child is being started waits
  // until its pid is stored, so it reaches the child instead of being dropped.
  // The child itself starts with no signal blocked.
  sigset_t forwarded, previous;
  sigemptyset(&forwarded);
  sigaddset(&forwarded, SIGTERM);
  sigaddset(&forwarded, SIGHUP);
  ::sigprocmask(SIG_BLOCK, &forwarded, &previous);
  auto pid = platform::spawn(spawn);
  if (pid) child_pid.store(*pid, std::memory_order_relaxed);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  return pid;
}

base::Result<platform::ExitStatus> waitForMainProcess(pid_t pid) {
  // The ended child is left unreaped while its stored pid is cleared, so no
  // forwarded signal can reach a process that is given the same pid later.
  auto ended = platform::waitUntilEnded(pid);
  child_pid.store(0, std::memory_order_relaxed);
  if (!ended) return base::fail(ended.error());
  return platform::wait(pid);
}

namespace {

// A small JSON object read as an untyped value; nullopt when the file cannot be
// read or parsed or holds no object.
std::optional<base::json::Document> quickRead(const std::string& path) {
  auto text = readFileCapped(path, kQuickReadCap);
  if (!text) return std::nullopt;
  auto doc = base::json::parse(*text);
  if (!doc || !doc->root().isObject()) return std::nullopt;
  return std::move(*doc);
}

// Indexed by the value of MainProcessKind, so the order must match the enum: "rust" is at 3 and
// Rust is 3. The first two also serve as program file names.
constexpr std::array<std::string_view, 6> kKindNames = {"quenra", "saffrane", "zig", "rust", "go", "odin"};

// SIGIO and SIGPIPE do nothing while the launcher runs; the former dispositions
// come back when it returns.
struct SavedDispositions {
  platform::SavedSignal io = platform::installHandler(SIGIO);
  platform::SavedSignal pipe = platform::installHandler(SIGPIPE);
  ~SavedDispositions() {
    platform::restore(pipe);
    platform::restore(io);
  }
};

// A value with a NUL byte cannot be placed in an environment: the variable is
// left unset (an inherited one too, since the record does name a value) and the
// launch goes on.
void setRuntimeVariable(platform::EnvMap& env, const std::string& name, const std::string& value) {
  if (value.find('\0') != std::string::npos) {
    env.erase(name);
  } else {
    env[name] = value;
  }
}

// "/x/MacOS/app" gives "/x/MacOS" and "/app" gives "/". Without a slash the result is empty, which
// main rejects. The view points into the caller's string.
std::string_view directoryOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

int startApplication(const std::string& exeDir, platform::EnvMap env) {
  // What to start; no path is tested before the start itself.
  const MainProcessKind kind = readMainProcessKind(exeDir);
  std::vector<std::string> argv;
  if (kind == MainProcessKind::Quenra || kind == MainProcessKind::Saffrane) {
    argv = {plainJoin({exeDir, kKindNames[static_cast<std::size_t>(kind)]}),
            plainJoin({exeDir, "..", "Resources", "main.js"})};
  } else {
    argv = {plainJoin({exeDir, "main"})};
  }

  // The environment the main process and a bootstrap child share.
  env.erase("VELMORA_INSTALL_ROOT_NAME");
  env.erase("VELMORA_LAUNCHER_PID");
  env["VELMORA_LAUNCHER_PID"] = std::to_string(::getpid());

  std::optional<std::string> installRoot;
  if (auto record = readFileCapped(versionJsonPath(exeDir), kVersionRecordCap)) {
    if (auto identity = readInstallIdentity(*record)) {
      if (auto root = resolveInstallRoot(env, *identity)) {
        env["VELMORA_INSTALL_ROOT_NAME"] = std::string(lastComponent(*root));
        installRoot = std::move(*root);
      } else {
        env["VELMORA_INSTALL_ROOT_NAME"] = identity->channel;
      }
    }
  }

  // The runtime's own variables, from an untyped read of the record.
  if (kind == MainProcessKind::Saffrane) {
    env["SAFFRANE_VELMORA_DIST"] = exeDir;
    if (auto record = quickRead(versionJsonPath(exeDir))) {
      const base::json::Value root = record->root();
      if (const auto* v = root.findString("name")) setRuntimeVariable(env, "SAFFRANE_VELMORA_NAME", *v);
      if (const auto* v = root.findString("identifier")) setRuntimeVariable(env, "SAFFRANE_VELMORA_IDENTIFIER", *v);
      if (const auto* v = root.findString("channel"); v && isBuildChannel(*v)) env["SAFFRANE_VELMORA_CHANNEL"] = *v;
    }
  }

  log::line("Spawning: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : std::string()));
  const bool devBuild = isDevBuild(exeDir);
  const std::string* console = platform::lookup(env, "VELMORA_CONSOLE");
  if (console != nullptr && *console == "1") {
    log::line("Console mode forced via VELMORA_CONSOLE=1");
  } else if (devBuild) {
    log::line("Dev build detected - console output enabled");
  }

  if (installRoot && !devBuild) bootstrapInstallRecords(*installRoot, exeDir, env);

  platform::SpawnOptions spawn;
  spawn.argv = std::move(argv);
  spawn.env = &env;
  spawn.cwd = exeDir;
  auto pid = startMainProcess(spawn);
  if (!pid) {
    log::errorLine(base::errorName(pid.error()));
    return 1;
  }
  log::line("Child process spawned with PID " + std::to_string(*pid));

  auto status = waitForMainProcess(*pid);
  if (!status) {
    log::line(std::string("Failed to wait for child process: error.") + std::string(base::errorName(status.error())));
    return 0;
  }
  ChildEnd end = describeChildEnd(*status);
  if (!end.line.empty()) log::line(end.line);
  return end.exitStatus;
}

}  // namespace

MainProcessKind readMainProcessKind(std::string_view executableDir) {
  auto config = quickRead(plainJoin({executableDir, "..", "Resources", "build.json"}));
  if (!config) return MainProcessKind::Quenra;
  const std::string* value = config->root().findString("mainProcess");
  if (value == nullptr) return MainProcessKind::Quenra;
  // The comparison is case-sensitive, so "Odin" falls through to the default.
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (*value == kKindNames[i]) return static_cast<MainProcessKind>(i);
  }
  return MainProcessKind::Quenra;
}

// A missing record or a channel that is no string gives false, but an empty string gives true.
bool isDevBuild(std::string_view executableDir) {
  auto record = quickRead(versionJsonPath(executableDir));
  if (!record) return false;
  const std::string* channel = record->root().findString("channel");
  return channel != nullptr && (*channel == "dev" || !isBuildChannel(*channel));
}

ChildEnd describeChildEnd(const platform::ExitStatus& status) {
  switch (status.how) {
    case platform::ExitStatus::How::Exited:
      if (status.code == 0) return {0, {}};
      return {status.code, "Child process exited with code: " + std::to_string(status.code)};
    case platform::ExitStatus::How::Signaled: {
      const int s = status.code;
      std::string line;
      if (s != SIGINT && s != SIGTERM) line = "Child process terminated by signal: " + std::to_string(s);
      // Setting bit 7 adds 128 to a signal number below 128: 15 becomes 143.
      return {(s | 0x80) % 256, std::move(line)};
    }
    case platform::ExitStatus::How::Other:
      break;
  }
  return {1, "Child process terminated unexpectedly"};
}

int main(int argc, char** argv, char** envp) {
  platform::clearInheritedSignalState();
  auto env = platform::environmentMap(envp);
  if (!env) {
    log::line(std::string("error: failed to parse environment variables: ") +
              std::string(base::errorName(env.error())));
    return 1;
  }
  SavedDispositions saved;

  auto exePath = platform::executablePath();
  if (!exePath) {
    log::errorLine(base::errorName(exePath.error()));
    return 1;
  }
  const std::string exeDir(directoryOf(*exePath));
  if (exeDir.empty()) {
    log::errorLine(errorName(Error::InvalidExePath));
    return 1;
  }

  log::line("Launcher starting on macos...");
  log::line("Current directory: " + exeDir);

  platform::installHandler(SIGINT, forwardSignal);
  platform::installHandler(SIGTERM, forwardSignal);
  platform::installHandler(SIGHUP, forwardSignal);
  platform::installHandler(SIGALRM, killProcessGroup);
  platform::unblockSignals({SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGIO, SIGPIPE});

  if (argc >= 2 && std::string_view(argv[1]) == "--uninstall") {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    auto options = parseUninstallOptions(args);
    if (!options) {
      log::errorLine(errorName(options.error()));
      return 1;
    }
    return runUninstall(exeDir, *options, *env);
  }
  return startApplication(exeDir, std::move(*env));
}

}  // namespace launcher

// The parts of the platform interface that POSIX gives alike on macOS and
// Linux: environment, signals, spawning and waiting.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "base/errno_names.h"
#include "base/fault.h"
#include "base/fs.h"
#include "base/platform.h"

// Turns POSIX calls into the interface's Result and Status values, with errno or a returned error
// number mapped to an Error. Starting a child runs from the PATH lookup through the argument and
// environment arrays to the spawn attributes, and ends in posix_spawn; the pid it yields then goes
// to the waiting, probing and signalling functions. Waits, sleeps and fsync resume after an
// interrupting signal, so callers do not see EINTR from them. The one piece of state shared with
// the rest of the process is its environment, read through getenv and environ.
extern char** environ;

namespace base::platform {

namespace {

constexpr std::string_view kDefaultPath = "/usr/local/bin:/bin:/usr/bin";

// The signals either program handles; a child gets them back at their defaults.
constexpr int kHandledSignals[] = {SIGPIPE, SIGIO, SIGINT, SIGTERM, SIGHUP, SIGALRM};

// Unlike SIG_IGN, a handler that does nothing still lets a signal interrupt a blocking call, and
// exec resets it to the default instead of passing it on.
void doNothing(int) {}

// A given map without PATH yields the default, not this process's PATH. A PATH that is set but
// empty is used as it is and means the current directory alone. The view points into the map or
// the environment, so neither may change while it is in use.
std::string_view searchPath(const EnvMap* env) {
  if (env != nullptr) {
    const std::string* v = lookup(*env, "PATH");
    return v != nullptr ? std::string_view(*v) : kDefaultPath;
  }
  const char* p = std::getenv("PATH");
  return p != nullptr ? std::string_view(p) : kDefaultPath;
}

// Searches `path` as execvp does: an empty element is the current directory,
// and a file that exists but cannot be executed is passed over (AccessDenied
// when nothing better is found). Relative results are checked against `base`,
// the directory the child will run in, and returned as they are.
Result<std::string> searchIn(std::string_view name, std::string_view path, std::string_view base) {
  if (name.empty()) return fail(Error::FileNotFound);
  if (name.find('\0') != std::string_view::npos) return fail(Error::FileNotFound);
  // A name with a slash is not checked here; whether it exists and can be run shows only when
  // posix_spawn tries it.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  bool denied = false;
  while (true) {
    // With "/a::/b" the elements are "/a", "" and "/b". The last one has no colon, so substr takes
    // the whole rest and the loop ends after it.
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = fs::joinPath(dir.empty() ? std::string_view(".") : dir, name);
    // The child changes to `base` before it executes the program, so a relative candidate has to
    // be tested from there, yet returned without the prefix, which would otherwise be applied
    // twice.
    std::string probe = !base.empty() && candidate.front() != '/' ? fs::joinPath(base, candidate) : candidate;
    struct stat st;
    if (::stat(probe.c_str(), &st) == 0) {
      // AT_EACCESS tests the effective user and group, the ones exec goes by. A directory of the
      // right name fails S_ISREG and counts as denied too.
      if (S_ISREG(st.st_mode) && ::faccessat(AT_FDCWD, probe.c_str(), X_OK, AT_EACCESS) == 0)
        return candidate;
      denied = true;
    } else if (errno == EACCES) {
      denied = true;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail(denied ? Error::AccessDenied : Error::FileNotFound);
}

bool holdsNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

// --- environment -------------------------------------------------------------

Result<EnvMap> environmentMap(char** envp) {
  EnvMap map;
  // A null array is an empty environment, not an error.
  if (envp == nullptr) return map;
  try {
    for (char** p = envp; *p != nullptr; ++p) {
      std::string_view entry(*p);
      auto eq = entry.find('=');
      // An entry without "=" names no variable (getenv never finds it either).
      if (eq == std::string_view::npos) continue;
      // The first of repeated names wins, as getenv sees it.
      map.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return map;
}

// The strings come out in the map's order, sorted by name.
std::vector<std::string> environmentBlock(const EnvMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) {
    std::string s;
    s.reserve(k.size() + 1 + v.size());
    s.append(k).push_back('=');
    s.append(v);
    out.push_back(std::move(s));
  }
  return out;
}

// The pointer refers into the map and is good only while that entry stays in it. The map's
// transparent comparator lets find take the view without building a string.
const std::string* lookup(const EnvMap& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? nullptr : &it->second;
}

void sleepNanos(std::uint64_t ns) {
  struct timespec req;
  // 2,500,000,000 ns becomes 2 s and 500,000,000 ns; tv_nsec has to stay below one billion or
  // nanosleep refuses it.
  req.tv_sec = static_cast<time_t>(ns / 1000000000u);
  req.tv_nsec = static_cast<long>(ns % 1000000000u);
  struct timespec rem;
  while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// --- signals -----------------------------------------------------------------

SavedSignal installHandler(int signo, void (*handler)(int), bool restart) {
  struct sigaction act {};
  act.sa_handler = handler != nullptr ? handler : doNothing;
  sigemptyset(&act.sa_mask);
  // Without SA_RESTART a blocking call ends with EINTR when the signal arrives, which a caller
  // needs if the signal is to wake it.
  act.sa_flags = restart ? SA_RESTART : 0;
  SavedSignal saved;
  saved.signo = signo;
  ::sigaction(signo, &act, &saved.previous);
  return saved;
}

void restore(const SavedSignal& saved) {
  // A default-constructed SavedSignal has signo 0, so restoring one that was never filled does
  // nothing.
  if (saved.signo != 0) ::sigaction(saved.signo, &saved.previous, nullptr);
}

// A SIGCHLD handler or an alarm of the program's own must be set up after this call, which would
// wipe it out.
void clearInheritedSignalState() {
  ::signal(SIGCHLD, SIG_DFL);
  ::alarm(0);
}

void unblockSignals(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// --- processes -----------------------------------------------------------------

Result<std::string> findProgram(std::string_view name, const EnvMap* env) {
  return searchIn(name, searchPath(env), {});
}

Result<std::string> currentDirectory() {
  std::string buf(256, '\0');
  // The buffer doubles from 256 to 512, 1024 and so on while getcwd answers ERANGE; any other
  // failure is final.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return fail(lastError());
    buf.resize(buf.size() * 2);
  }
  // Cuts the string at the terminator, so the unused zero bytes do not count as part of the path.
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

Result<pid_t> spawn(const SpawnOptions& opts) {
  if (opts.argv.empty()) return fail(Error::FileNotFound);
  // The child sees C strings, so an argument with a NUL inside would reach it cut short; it is
  // refused instead.
  for (const auto& a : opts.argv)
    if (holdsNul(a)) return fail(Error::Unexpected);
  if (holdsNul(opts.cwd)) return fail(Error::FileNotFound);
  std::string program = TRY(searchIn(opts.argv[0], searchPath(opts.env), opts.cwd));
  fault::Point at(fault::Op::Spawn, program);

  std::vector<char*> argv;
  argv.reserve(opts.argv.size() + 1);
  // The pointers lead into opts.argv, which must stay unchanged until posix_spawn returns.
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> block;
  std::vector<char*> envp;
  char** envArray = environ;
  if (opts.env != nullptr) {
    // `block` is declared outside this branch because envp points into its strings up to the
    // posix_spawn call. It is complete before the first pointer is taken, so no reallocation can
    // move them.
    block = environmentBlock(*opts.env);
    for (const auto& e : block) {
      if (holdsNul(e)) return fail(Error::Unexpected);
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    envArray = envp.data();
  }

  posix_spawn_file_actions_t actions;
  // The posix_spawn family returns its error number instead of setting errno, hence
  // errorFromErrno(r) here and not lastError().
  if (int r = posix_spawn_file_actions_init(&actions); r != 0) return fail(errorFromErrno(r));
  posix_spawnattr_t attr;
  if (int r = posix_spawnattr_init(&attr); r != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return fail(errorFromErrno(r));
  }
  // Built only once both objects are initialised; from here every return destroys them.
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  // The first failure stays in `r` and the later steps are skipped, so one check before the spawn
  // covers them all.
  int r = 0;
  if (!opts.cwd.empty()) r = posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str());
  const Stdio streams[3] = {opts.in, opts.out, opts.err};
  for (int fd = 0; fd < 3 && r == 0; ++fd)
    if (streams[fd] == Stdio::Null)
      r = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);

  // The child starts with nothing blocked and our handled signals at their defaults.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Only the listed signals are reset; another one that this process ignores stays ignored in the
  // child.
  for (int s : kHandledSignals) sigaddset(&defaults, s);
  if (r == 0) r = posix_spawnattr_setsigmask(&attr, &none);
  if (r == 0) r = posix_spawnattr_setsigdefault(&attr, &defaults);
  // A new session is also a new process group (and excludes setpgid).
  if (opts.detached) {
    // Wins over newProcessGroup when both are set.
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    if (r == 0) r = posix_spawnattr_setpgroup(&attr, 0);
  }
  if (r == 0) r = posix_spawnattr_setflags(&attr, flags);
  if (r != 0) return fail(errorFromErrno(r));

  pid_t pid = 0;
  r = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envArray);
  if (r != 0) return fail(errorFromErrno(r));
  // The child stays a zombie after it ends until someone collects this pid with wait().
  return pid;
}

Result<ExitStatus> wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(lastError());
  }
  // `how` starts as Other and keeps that value when the status is neither an exit nor a death by
  // signal.
  ExitStatus out;
  if (WIFEXITED(status)) {
    out.how = ExitStatus::How::Exited;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.how = ExitStatus::How::Signaled;
    out.code = WTERMSIG(status);
  }
  return out;
}

Status waitUntilEnded(pid_t pid) {
  siginfo_t info;
  // WNOWAIT leaves the exit status in place for a later wait(); WEXITED alone means that a stopped
  // child does not end the wait.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return fail(lastError());
  }
  return {};
}

// Signal 0 delivers nothing and only runs the kernel's checks. A child that has ended but is not
// yet reaped still counts as existing.
Result<bool> probeProcess(pid_t pid) {
  if (::kill(pid, 0) == 0) return true;
  if (errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return fail(lastError());
}

bool processAlive(pid_t pid) {
  auto r = probeProcess(pid);
  // A failed probe reads as not alive; callers that must tell the two apart use probeProcess.
  return r && *r;
}

Status sendSignal(pid_t pid, int signo) {
  if (::kill(pid, signo) != 0) return fail(lastError());
  return {};
}

Status fsyncRetrying(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return fail(lastError());
  return {};
}

}  // namespace base::platform

/*
 * Runs the platform interface against the real system: shell scripts and small tools are spawned,
 * and their exit status or the files they write show what the child was given. Most cases sit in
 * tables whose `what` text names the failing row. Scripts and output go into a temporary directory
 * that lasts for one test. Tests that change this process's signal state put it back before they
 * end.
 */
#include "base/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "base/fs.h"
#include "support/bundle_builder.h"
#include "support/system.h"

namespace base::platform {
namespace {

struct TempDir {
  std::string path;
  fs::Fd fd;
  TempDir() {
    std::string tmpl = test_support::tempParent() + "/platform_test.XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path = tmpl;
    // The handle serves the *at calls of the helpers below, while `path` goes into PATH values and
    // child directories.
    fd = std::move(*fs::openDirFollow(fs::kCwd, path));
  }
  ~TempDir() {
    // Closed first, so that no handle to the directory is open while it is deleted.
    fd.reset();
    EXPECT_TRUE(fs::deleteTree(fs::kCwd, path));
  }
  void script(std::string_view name, std::string_view body, mode_t mode = 0755) {
    ASSERT_TRUE(fs::writeFileAtomic(fd.get(), name, "#!/bin/sh\n" + std::string(body) + "\n", mode));
    // Sets the mode explicitly, since the tests turn on whether the execute bits are there. A
    // failed ASSERT in this helper ends only the helper, not the test that called it.
    ASSERT_TRUE(fs::changeModeAt(fd.get(), name, mode));
  }
  std::string read(std::string_view name) {
    auto r = fs::readDocument(fd.get(), name, 1 << 20);
    // A failed read comes back as the error's name in angle brackets, so it shows up in the
    // caller's comparison instead of needing a check of its own.
    return r ? *r : "<" + std::string(errorName(r.error())) + ">";
  }
};

// A spawn error and a wait error come back the same way, so a table row can expect either an exit
// code or an error.
Result<ExitStatus> run(const SpawnOptions& o) {
  auto pid = spawn(o);
  if (!pid) return fail(pid.error());
  return wait(*pid);
}

TEST(Platform, EnvironmentMapSplitsAtTheFirstEquals) {
  // "A" appears twice to show that the first value stays, and "B=x=y" that only the first equals
  // sign splits.
  const char* entries[] = {"A=1", "B=x=y", "EMPTY=", "NOEQUALS", "A=second", "lower=v", nullptr};
  auto env = environmentMap(const_cast<char**>(entries));
  ASSERT_TRUE(env);
  struct Case {
    const char* name;
    const char* want;  // nullptr: absent
  } cases[] = {{"A", "1"},          {"B", "x=y"},         {"EMPTY", ""},  {"NOEQUALS", nullptr},
               {"LOWER", nullptr}, {"lower", "v"},       {"B=x", nullptr}};
  for (auto& c : cases) {
    const std::string* v = lookup(*env, c.name);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr) << c.name;
    } else {
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_EQ(*v, c.want) << c.name;
    }
  }
  // Four of the six entries remain: "NOEQUALS" and the second "A" are gone. The order is the map's
  // byte order, in which capitals come before "lower".
  EXPECT_EQ(environmentBlock(*env), (std::vector<std::string>{"A=1", "B=x=y", "EMPTY=", "lower=v"}));
}

TEST(Platform, SpawnSearchesThePathOfTheChildsEnvironment) {
  TempDir t;
  ASSERT_TRUE(fs::makeDir(t.fd.get(), "bin", 0755));
  ASSERT_TRUE(fs::makeDir(t.fd.get(), "noexec", 0755));
  t.script("bin/velmora-tool", "exit 5");
  // Exists but has no execute bit. Its exit code 6 differs from the 5 of the runnable copy, so
  // running the wrong file could not pass unnoticed.
  t.script("noexec/velmora-tool", "exit 6", 0644);
  std::string bin = t.path + "/bin", noexec = t.path + "/noexec";

  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::optional<std::string> path;  // nullopt: no PATH in the child's environment
    Result<int> want;                 // exit code or error
  } cases[] = {
      {"PATH of the child", {"velmora-tool"}, bin, 5},
      {"passes over a file it cannot run", {"velmora-tool"}, noexec + ":" + bin, 5},
      {"only a file it cannot run", {"velmora-tool"}, noexec, fail(Error::AccessDenied)},
      {"default PATH", {"sh", "-c", "exit 4"}, std::nullopt, 4},
      {"not on PATH", {"velmora-tool"}, std::string("/usr/bin:/bin"), fail(Error::FileNotFound)},
      {"absolute and missing", {t.path + "/nothing"}, bin, fail(Error::FileNotFound)},
      {"absolute", {bin + "/velmora-tool"}, std::string("/nowhere"), 5},
      {"not a program", {noexec + "/velmora-tool"}, bin, fail(Error::AccessDenied)},
  };
  // Rows whose program has a slash skip the search, so their errors come from posix_spawn itself;
  // the others get theirs from the PATH lookup.
  for (auto& c : cases) {
    EnvMap env;
    // With nullopt the map stays empty, which leads to the default PATH even though this process
    // has one.
    if (c.path) env["PATH"] = *c.path;
    SpawnOptions o;
    o.argv = c.argv;
    o.env = &env;
    auto got = run(o);
    if (!c.want) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.want.error()) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << errorName(got.error());
    EXPECT_EQ(got->how, ExitStatus::How::Exited) << c.what;
    EXPECT_EQ(got->code, *c.want) << c.what;
  }

  // findProgram passes over the file without execute bits just as spawn does, and returns the full
  // path of the next match.
  EnvMap env{{"PATH", noexec + ":" + bin}};
  EXPECT_EQ(*findProgram("velmora-tool", &env), bin + "/velmora-tool");
}

TEST(Platform, SpawnSetsDirectoryStreamsAndEnvironment) {
  TempDir t;
  EnvMap env{{"FOO", "a b=c"}};  // no PATH: the default one
  SpawnOptions o;
  // Standard output is /dev/null in this test, so the script reports through files, which also
  // land in the child's working directory.
  o.argv = {"sh", "-c",
            "pwd > pwd; " + test_support::sys::shellStreamTargets("0 1 2", "fds") +
                "; echo \"$FOO\" > foo; env | grep -c . > count"};
  o.env = &env;
  o.cwd = t.path;
  o.in = Stdio::Null;
  o.out = Stdio::Null;
  auto st = run(o);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
  // The temporary directory may be reached through a link. The child gets no PWD to repeat, so its
  // shell works out the resolved path.
  EXPECT_EQ(t.read("pwd"), *fs::realPath(t.path) + "\n");
  // Descriptors 0 and 1 were set to Null; 2 was left at Inherit and so is reported as something
  // else.
  EXPECT_EQ(t.read("fds"), "/dev/null\n/dev/null\nother\n");
  EXPECT_EQ(t.read("foo"), "a b=c\n");
  // Only what the map holds (sh itself adds PWD and the like, never this process's variables).
  EXPECT_LT(std::stoi(t.read("count")), 5);
}

TEST(Platform, SpawnGroupsAndSessions) {
  struct Case {
    const char* what;
    bool group, detached;
  } cases[] = {{"inherited", false, false}, {"new group", true, false}, {"detached", false, true}};
  for (auto& c : cases) {
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    o.newProcessGroup = c.group;
    o.detached = c.detached;
    auto pid = spawn(o);
    ASSERT_TRUE(pid) << c.what;
    // Both are set before spawn returns.
    EXPECT_EQ(::getpgid(*pid), c.group || c.detached ? *pid : ::getpgrp()) << c.what;
    // A new group alone stays in this process's session; only the detached child leads a session
    // of its own.
    EXPECT_EQ(::getsid(*pid), c.detached ? *pid : ::getsid(0)) << c.what;
    // Ends the 30-second sleep at once; the wait after it collects the child so that no zombie is
    // left for later tests.
    ASSERT_TRUE(sendSignal(*pid, SIGKILL)) << c.what;
    ASSERT_TRUE(wait(*pid)) << c.what;
  }
}

TEST(Platform, ChildStartsWithCleanSignals) {
  if (!test_support::sys::procSignalState()) GTEST_SKIP() << "a process's signal state is read through /proc";
  TempDir t;
  // An ignored signal and a blocked one both pass through fork and exec, so without the spawn
  // attributes the child would start with SIGPIPE ignored and SIGTERM blocked.
  struct sigaction ignore {}, oldPipe;
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t term, oldMask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::sigprocmask(SIG_BLOCK, &term, &oldMask), 0);

  SpawnOptions o;
  // /proc/self is the process that reads it, here grep, which takes over the shell's process and
  // its signal state through exec.
  o.argv = {"sh", "-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > sig"};
  o.cwd = t.path;
  auto st = run(o);

  ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  // Checked only after the mask and the disposition are back, because a failed ASSERT leaves the
  // function at once.
  ASSERT_TRUE(st);
  std::istringstream in(t.read("sig"));
  std::string key, blk, ign;
  in >> key >> blk >> key >> ign;
  EXPECT_EQ(std::stoull(blk, nullptr, 16), 0u) << blk;
  // Signal n is bit n - 1 of the hexadecimal mask: SIGPIPE, 13, is bit 12, or 0x1000. Only that
  // bit is tested, as other signals may have been ignored before the test began.
  EXPECT_EQ(std::stoull(ign, nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u) << ign;
}

TEST(Platform, WaitReportsSignalsAndProbesTellLiveFromGone) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int sendSig;  // 0: the child ends itself
    ExitStatus::How how;
    int code;
  } cases[] = {
      {"killed by us", {"sleep", "30"}, SIGKILL, ExitStatus::How::Signaled, SIGKILL},
      {"killed itself", {"sh", "-c", "kill -TERM $$"}, 0, ExitStatus::How::Signaled, SIGTERM},
      {"exit code", {"sh", "-c", "exit 7"}, 0, ExitStatus::How::Exited, 7},
  };
  for (auto& c : cases) {
    SpawnOptions o;
    o.argv = c.argv;
    auto pid = spawn(o);
    ASSERT_TRUE(pid) << c.what;
    EXPECT_TRUE(processAlive(*pid)) << c.what;  // running, or a zombie until waited for
    if (c.sendSig != 0) {
      ASSERT_TRUE(sendSignal(*pid, c.sendSig)) << c.what;
    }
    // Collects the child in every row, which the check for a vanished pid below depends on.
    auto st = wait(*pid);
    ASSERT_TRUE(st) << c.what;
    EXPECT_EQ(st->how, c.how) << c.what;
    EXPECT_EQ(st->code, c.code) << c.what;
    // Once reaped the pid names no process, so kill answers ESRCH and the probe says false without
    // an error.
    EXPECT_EQ(probeProcess(*pid), Result<bool>(false)) << c.what;
  }
  EXPECT_EQ(probeProcess(1), Result<bool>(true));  // someone else's process counts as alive
  EXPECT_EQ(probeProcess(::getpid()), Result<bool>(true));
}

TEST(Platform, InstalledHandlersAndTheirRestore) {
  SavedSignal saved = installHandler(SIGUSR1);
  // SIGUSR1 ends a process by default, so getting past this line shows that the null handler was
  // replaced by a real one.
  ASSERT_EQ(::raise(SIGUSR1), 0);  // the do-nothing handler keeps us alive
  restore(saved);
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  // Holds as long as SIGUSR1 was at its default when the test began, since restore brings back
  // what was there before.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(Platform, ProcessFacts) {
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(fs::baseName(*exe), "platform_test");
  // Resolving the path again must change nothing, which shows that it holds no links.
  EXPECT_EQ(*fs::realPath(*exe), *exe);

  std::uint8_t a[32] = {}, b[32] = {};
  ASSERT_TRUE(randomBytes(a));
  ASSERT_TRUE(randomBytes(b));
  // Two draws of 32 bytes agree by chance once in 2^256, so equality means that the buffers were
  // not filled at random; both left at zero would fail here too.
  EXPECT_NE(std::string_view(reinterpret_cast<char*>(a), 32), std::string_view(reinterpret_cast<char*>(b), 32));

  std::uint64_t before = monotonicNanos();
  sleepNanos(2'000'000);
  // The sleep is a lower bound only: the system may wake the thread later, so no upper limit is
  // tested.
  EXPECT_GE(monotonicNanos() - before, 2'000'000u);
}

}  // namespace
}  // namespace base::platform

// Helper permissions, the quarantine tool, the parent wait and the opener,
// with real processes and scripted stand-ins for xattr and open.
#include "extractor/apply/staged_bundle.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/platform.h"
#include "support/bundle_builder.h"
#include "support/system.h"

namespace extractor {
namespace {

using namespace test_support;

// Collects what `fn` writes to standard error, which is where the log lines go, so tests can
// compare whole messages.
std::string captured(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

mode_t modeOf(const std::string& path) {
  // stat follows links, so a link would report its target's mode. The mask drops the file type
  // bits and keeps the permission bits.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FixExecutablePermissions, ChmodsOnlyOutsideBundles) {
  struct Case {
    const char* rel;
    bool inBundle;
  };
  // The second and third paths are not bundles by extension but contain ".app", which is all the
  // code looks for. Only "x/dist" gets its modes changed.
  const Case cases[] = {{"x/Foo.app", true}, {"x/Foo.apps/bin", true}, {"x/my.application", true}, {"x/dist", false}};
  for (const Case& c : cases) {
    TempDir tmp;
    const std::string dir = tmp / c.rel;
    // Only two of the five listed helpers exist as files; the missing ones must be passed over
    // without a log line.
    writeFile(dir + "/bin/launcher", "#!/bin/sh\n", 0644);
    writeFile(dir + "/bin/bsdiff", "#!/bin/sh\n", 0644);
    // A link in the list is never followed: its target keeps its mode.
    writeFile(tmp / "target", "x", 0644);
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (dir + "/bin/vornzst").c_str()), 0);

    std::string err = captured([&] { fixExecutablePermissions(dir); });

    std::string want = "DEBUG: fixExecutablePermissions called with dir: " + dir + "\n" +
                       "DEBUG: Processing executables list...\n";
    // The expected text is compared in full, so a line about the linked vornzst or a missing
    // helper would fail the test. Outside a bundle a successful chmod logs nothing.
    if (c.inBundle) {
      for (const char* e : {"bin/launcher", "bin/bsdiff"})
        want += "DEBUG: Skipping chmod on macOS app bundle to preserve code signature: " + dir + "/" + e + "\n";
    }
    want += "DEBUG: Done with executables list\nDEBUG: fixExecutablePermissions completed successfully\n";
    EXPECT_EQ(err, want) << c.rel;
    const mode_t expected = c.inBundle ? 0644 : 0755;
    EXPECT_EQ(modeOf(dir + "/bin/launcher"), expected) << c.rel;
    EXPECT_EQ(modeOf(dir + "/bin/bsdiff"), expected) << c.rel;
    EXPECT_EQ(modeOf(tmp / "target"), 0644u) << c.rel;
  }
}

TEST(FixExecutablePermissions, UnreadableEntryIsSkippedSilently) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir tmp;
  // Mode 0000 makes the open fail, so the chmod is never reached and the mode stays 0.
  writeFile(tmp / "dist/bin/bspatch", "x", 0000);
  std::string err = captured([&] { fixExecutablePermissions(tmp / "dist"); });
  EXPECT_EQ(err.find("bspatch"), std::string::npos) << err;
  EXPECT_EQ(modeOf(tmp / "dist/bin/bspatch"), 0u);
}

TEST(RemoveQuarantine, ReportsTheToolsOutcome) {
  struct Case {
    const char* label;
    const char* script;  // body of the fake xattr, or nullptr for none on PATH
    const char* lastLine;
  };
  const Case cases[] = {
      {"success", "exit 0", "Successfully removed quarantine attributes"},
      {"exit_code", "exit 1", "Warning: xattr returned exit code 1 (quarantine might not have been set)"},
      {"killed", "kill -9 $$", "Warning: xattr process terminated unexpectedly"},
      {"missing", nullptr, "Warning: Failed to run xattr to remove quarantine: error.FileNotFound"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    makeDirs(tmp / "bin");
    const std::string log = tmp / "args";
    if (c.script != nullptr) {
      writeFile(tmp / "bin/xattr",
                "#!/bin/sh\nPATH=/usr/bin:/bin\necho noise; echo noise >&2\n"
                "printf '%s\\n' \"$*\" > " + log + "\n" + test_support::sys::shellStreamTargets("1 2", log) +
                    "\n" + c.script + "\n",
                0755);
    }
    base::platform::EnvMap env{{"PATH", tmp / "bin"}};
    const std::string bundle = tmp / "Stage/New App.app";
    std::string err = captured([&] { removeQuarantineAttributes(bundle, &env); });
    EXPECT_EQ(err, "Removing quarantine attributes from: " + bundle + "\n" + c.lastLine + "\n") << c.label;
    if (c.script != nullptr) {
      EXPECT_EQ(readFile(log), "-r -d com.apple.quarantine " + bundle + "\n/dev/null\n/dev/null\n") << c.label;
    }
  }
}

TEST(WaitForParentExit, RefusesNegativeIdsAndReturnsForGoneProcesses) {
  // These are 0x80000000 and 0xFFFFFFFF, the lowest and highest values with bit 31 set; 2147483647
  // below is the largest value without it.
  for (std::uint32_t id : {2147483648u, 4294967295u})
    EXPECT_EQ(waitForParentExit(id, 1), tl::unexpected(Error::InvalidParentProcess)) << id;
  // Larger than any pid the kernel hands out: polled once, found gone.
  EXPECT_TRUE(waitForParentExit(2147483647u, 1));
}

TEST(WaitForParentExit, ReturnsOnceTheProcessHasExited) {
  base::platform::SpawnOptions opts;
  opts.argv = {"/bin/sh", "-c", "sleep 0.3"};
  pid_t pid = base::platform::spawn(opts).value();
  // The applier's parent is not its child; here a thread reaps ours so that
  // it really disappears.
  std::thread reaper([pid] { (void)base::platform::wait(pid); });
  // At 0.1 s per round, 600 rounds allow about 60 s, far more than the child's 0.3 s, so a slow
  // machine does not cause a timeout.
  auto r = waitForParentExit(static_cast<std::uint32_t>(pid), 600);
  reaper.join();
  EXPECT_TRUE(r);
}

TEST(WaitForParentExit, GivesUpAfterItsRounds) {
  base::platform::SpawnOptions opts;
  // With exec, sleep takes over the shell's pid, so the kill below hits sleep itself and leaves no
  // orphan behind.
  opts.argv = {"/bin/sh", "-c", "exec sleep 1000"};
  pid_t pid = base::platform::spawn(opts).value();
  // Three rounds sleep for about 0.3 s in all, while the child would run for 1000 s.
  auto r = waitForParentExit(static_cast<std::uint32_t>(pid), 3);
  ::kill(pid, SIGKILL);
  (void)base::platform::wait(pid);
  EXPECT_EQ(r, tl::unexpected(Error::ParentProcessWaitTimedOut));
  // Process 1 lives (and belongs to another user unless we are root).
  EXPECT_EQ(waitForParentExit(1, 2), tl::unexpected(Error::ParentProcessWaitTimedOut));
}

TEST(LaunchApplyUpdateApp, StartsTheOpenerWithStreamsDiscarded) {
  TempDir tmp;
  const std::string log = tmp / "opened";
  const std::string open = tmp / "open";
  writeFile(open,
            "#!/bin/sh\nprintf '%s\\n' \"$*\" > " + log + "\n" +
                test_support::sys::shellStreamTargets("0 1 2", log) + "\n",
            0755);
  const std::string bundle = tmp / "Applications/Example App.app";
  ASSERT_TRUE(launchApplyUpdateApp(bundle, nullptr, open));
  // Not waited for by the applier; reaped here so the log is complete.
  int status = 0;
  ASSERT_GT(::waitpid(-1, &status, 0), 0);
  EXPECT_EQ(readFile(log), bundle + "\n/dev/null\n/dev/null\n/dev/null\n");

  EXPECT_EQ(launchApplyUpdateApp(bundle, nullptr, tmp / "missing/open"), tl::unexpected(Error::FileNotFound));
  EXPECT_EQ(kApplyUpdateOpenProgram.front(), '/');
}

}  // namespace
}  // namespace extractor

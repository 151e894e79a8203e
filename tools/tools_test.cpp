// Drives the built stand-ins the way the extractor finds them: by name, with
// their directory first on PATH.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/fs.h"
#include "base/platform.h"

namespace {

using namespace base;

// A fresh directory for one test, deleted with its contents at the end. mkdtemp writes the chosen
// name over the X's in tmpl, so path can be taken from it only afterwards. An unset or empty
// TMPDIR falls back to /tmp.
struct TempDir {
  std::string path;
  fs::Fd fd;
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/tools_test.XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path = *fs::realPath(tmpl);
    fd = std::move(*fs::openDirFollow(fs::kCwd, path));
  }
  ~TempDir() {
    fd.reset();
    EXPECT_TRUE(fs::deleteTree(fs::kCwd, path));
  }
};

// Runs a tool to its end and returns its exit status, or the error if it could not be started. The
// options only point at env, so it has to outlive the spawn call.
Result<platform::ExitStatus> runTool(std::vector<std::string> argv) {
  platform::EnvMap env{{"PATH", std::string(VELMORA_TOOLS_DIR) + ":/usr/bin:/bin"}};
  platform::SpawnOptions o;
  o.argv = std::move(argv);
  o.env = &env;
  o.err = platform::Stdio::Null;
  auto pid = platform::spawn(o);
  if (!pid) return fail(pid.error());
  return platform::wait(*pid);
}

// Waits for a file the detached launcher writes; open does not wait for it.
Result<std::string> awaitFile(int dir, std::string_view name) {
  // 2000 tries 10 ms apart give the launcher about 20 seconds. Only a missing file is retried;
  // another error is returned at once.
  for (int i = 0; i < 2000; ++i) {
    auto r = fs::readDocument(dir, name, 4096);
    if (r || r.error() != Error::FileNotFound) return r;
    platform::sleepNanos(10'000'000);
  }
  return fail(Error::FileNotFound);
}

TEST(Tools, OpenStartsTheBundlesLauncherInItsOwnSession) {
  TempDir t;
  ASSERT_TRUE(fs::makeDir(t.fd.get(), "App.app", 0755));
  ASSERT_TRUE(fs::makeDir(t.fd.get(), "App.app/Contents", 0755));
  ASSERT_TRUE(fs::makeDir(t.fd.get(), "App.app/Contents/MacOS", 0755));
  std::string script =
      "#!/bin/sh\necho $$ > '" + t.path + "/started.tmp'\nmv '" + t.path + "/started.tmp' '" + t.path +
      "/started'\nexec sleep 30\n";
  ASSERT_TRUE(fs::writeFileAtomic(t.fd.get(), "App.app/Contents/MacOS/launcher", script, 0755));
  ASSERT_TRUE(fs::changeModeAt(t.fd.get(), "App.app/Contents/MacOS/launcher", 0755));
  ASSERT_TRUE(fs::makeDir(t.fd.get(), "Empty.app", 0755));

  auto st = runTool({"open", "-n", t.path + "/App.app"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->how, platform::ExitStatus::How::Exited);
  EXPECT_EQ(st->code, 0);
  auto started = awaitFile(t.fd.get(), "started");
  ASSERT_TRUE(started) << errorName(started.error());
  const pid_t pid = static_cast<pid_t>(std::stol(*started));
  EXPECT_EQ(::getsid(pid), pid);  // a session leader: detached from whoever ran open
  ::kill(pid, SIGKILL);

  struct Case {
    const char* what;
    std::vector<std::string> argv;
  } failing[] = {
      {"no bundle", {"open", "-n", t.path + "/Missing.app"}},
      {"no launcher", {"open", t.path + "/Empty.app"}},
      {"no arguments", {"open"}},
  };
  for (auto& c : failing) {
    auto r = runTool(c.argv);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->code, 1) << c.what;
  }
}

// The path need not exist, since the tool ignores its arguments.
TEST(Tools, XattrSucceeds) {
  auto st = runTool({"xattr", "-r", "-d", "com.apple.quarantine", "/nonexistent.app"});
  ASSERT_TRUE(st);
  EXPECT_EQ(st->how, platform::ExitStatus::How::Exited);
  EXPECT_EQ(st->code, 0);
}

}  // namespace

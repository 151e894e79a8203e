// The real installer killed (SIGKILL through the fault-injection hooks) at
// every file operation of an install. After each kill the bundle path must
// hold a complete bundle: the installer, which a second run completes, or
// the application, which starts (and brings its install records with it).
#include <unistd.h>

#include <iostream>
#include <map>

#include <gtest/gtest.h>

#include "support/bundle_builder.h"
#include "support/installer_builder.h"
#include "support/kill_table.h"
#include "support/process_runner.h"

namespace {

using namespace test_support;

// Made once: the application, its archive, and the executables the rows link
// (an executable being written by one thread cannot be started by a process
// that another thread forks meanwhile).
struct Sources {
  TempDir dir;
  SampleApp app;
  Sources() {
    app.mainScript = "#!/bin/sh\necho \"Demo is running\"\n";
    makeSampleApp(dir / "src", app);
    makeTarZst(dir / "src", "Demo.app", dir / "app.tar.zst");
    writeFile(dir / "extractor", readFile(extractorPath()), 0755);
    writeFile(dir / "quietbin/open", "#!/bin/sh\nexit 0\n", 0755);
  }
};

Sources& sources() { return programFixture<Sources>(); }

struct Install {
  TempDir dir;
  std::string home = dir / "home";
  std::string bundle = dir / "Applications/Demo.app";
  std::string root = home + "/Library/Application Support/com.example.demo/stable";
  std::vector<std::string> installerTree;

  Install() {
    const Sources& s = sources();
    makeDirs(home);
    makeDirs(bundle + "/Contents/MacOS");
    makeDirs(bundle + "/Contents/Resources");
    linkFile(s.dir / "extractor", bundle + "/Contents/MacOS/Installer");
    linkFile(s.dir / "app.tar.zst", bundle + "/Contents/Resources/h1.tar.zst");
    writeFile(bundle + "/Contents/Resources/metadata.json", metadataFor(s.app));
    installerTree = listTree(bundle);
  }

  ProcessResult run(const std::string& program, const std::map<std::string, std::string>& extraEnv = {}) {
    ProcessSpec command;
    command.program = program;
    command.args = {program};
    command.env = {{"HOME", home}, {"PATH", sources().dir / "quietbin" + ":/usr/bin:/bin"}};
    command.env.insert(extraEnv.begin(), extraEnv.end());
    return runProcess(command);
  }
  ProcessResult install(const std::map<std::string, std::string>& env = {}) {
    return run(bundle + "/Contents/MacOS/Installer", env);
  }

  bool holdsInstaller() const { return exists(bundle) && listTree(bundle) == installerTree; }
  bool holdsApplication() const { return exists(bundle) && listTree(bundle) == listTree(sources().dir / "src/Demo.app"); }

  // The application starts, and its records are in place afterwards.
  void expectApplicationStarts() {
    auto started = run(bundle + "/Contents/MacOS/launcher");
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_NE(started.out.find("Demo is running"), std::string::npos) << started.out << started.err;
    EXPECT_TRUE(exists(root + "/uninstall"));
    EXPECT_TRUE(exists(root + "/.velmora-uninstall.json"));
  }
};

void runKillTable(const char* label, const std::map<std::string, std::string>& env) {
  VELMORA_SKIP_WITHOUT_FAULT_HOOKS();
  std::vector<TracedOp> ops;
  {
    Install i;
    auto trace = env;
    trace["VELMORA_FAULT_TRACE"] = i.dir / "trace";
    auto r = i.install(trace);
    ASSERT_EQ(r.status, 0) << r.err;
    ops = tracedOperations(i.dir / "trace");
    ASSERT_GT(ops.size(), 5u);
  }
  const std::vector<KillPoint> points = killPoints(ops);
  std::vector<std::string> states(points.size());

  forEachRowInParallel(points.size(), [&](std::size_t k) {
    SCOPED_TRACE(std::string(label) + " " + points[k].killAt + " (" + points[k].operation + ")");
    Install i;
    auto kill = env;
    kill["VELMORA_FAULT_KILL"] = points[k].killAt;
    EXPECT_EQ(i.install(kill).status, 128 + 9);
    if (i.holdsInstaller()) {
      states[k] = "installer; installed again";
      auto again = i.install(env);
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_TRUE(i.holdsApplication());
    } else if (i.holdsApplication()) {
      states[k] = "application";
    } else if (env.contains("VELMORA_FAULT_NO_EXCHANGE") && !exists(i.bundle)) {
      // Without an exchange the bundle path is empty between two renames.
      EXPECT_EQ(listTree(i.bundle + ".previous"), i.installerTree);
      states[k] = "none (installer at .previous)";
      return;
    } else {
      ADD_FAILURE() << "no complete bundle at " << i.bundle;
      return;
    }
    i.expectApplicationStarts();
  });
  for (std::size_t k = 0; k < points.size(); ++k) {
    std::cout << label << " | " << points[k].killAt << " | " << points[k].operation << " | " << states[k] << "\n";
  }
}

TEST(InstallCrash, KillAtEveryOperationLeavesACompleteBundle) { runKillTable("exchange", {}); }

TEST(InstallCrash, KillAtEveryOperationWithoutExchange) {
  runKillTable("renames", {{"VELMORA_FAULT_NO_EXCHANGE", "1"}});
}

}  // namespace

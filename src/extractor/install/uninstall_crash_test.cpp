// The real uninstall manager killed at every file operation of an uninstall,
// with and without the user's data. After each kill the application is either
// complete at its path, and its own `--uninstall` finishes the job, or gone
// from it, and the root's manager (or, once it or its manifest is gone, a new
// install and its uninstall) leaves nothing of the system behind.
#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include "extractor/prepare_update/prepare_e2e_fixture.h"
#include "support/kill_table.h"

namespace {

using namespace prepare_e2e;
using test_support::KillPoint;

constexpr int kKilled = 128 + 9;

struct Uninstall : Update {
  bool withData;
  std::string caches = home + "/Library/Caches/com.example.demo/stable";
  std::string userFile = root + "/notes.txt";

  explicit Uninstall(bool data) : withData(data) {
    writeFile(userFile, "the user's notes\n");
    writeFile(caches + "/cache.bin", "cached\n");
  }

  std::vector<std::string> args() const {
    std::vector<std::string> a = {"--uninstall", "--quiet"};
    if (withData) a.emplace_back("--delete-data");
    return a;
  }
  ProcessResult byManager(std::map<std::string, std::string> env = {}) const {
    return run(root + "/uninstall", args(), std::move(env));
  }

  bool bundleComplete() const { return exists(bundle) && listTree(bundle) == listTree(v1.src + "/Demo.app"); }

  // Nothing of the system: no bundle nor any copy of it, no records; the
  // user's data kept or gone as asked.
  void expectNothingLeft() const {
    EXPECT_EQ(namesIn(apps), std::vector<std::string>{});
    if (withData) {
      EXPECT_FALSE(exists(root));
      EXPECT_FALSE(exists(caches));
    } else {
      EXPECT_EQ(namesIn(root), std::vector<std::string>{"notes.txt"});
      EXPECT_EQ(readFile(userFile), "the user's notes\n");
      EXPECT_EQ(readFile(caches + "/cache.bin"), "cached\n");
    }
  }
};

void runKillTable(bool withData) {
  VELMORA_SKIP_WITHOUT_FAULT_HOOKS();
  const char* label = withData ? "with data" : "without data";
  std::vector<test_support::TracedOp> ops;
  {
    Uninstall u(withData);
    auto r = u.byManager({{"VELMORA_FAULT_TRACE", u.dir / "trace"}});
    ASSERT_EQ(r.status, 0) << r.err;
    u.expectNothingLeft();
    ops = test_support::tracedOperations(u.dir / "trace");
    ASSERT_GT(ops.size(), 5u);
  }
  const std::vector<KillPoint> points = test_support::killPoints(ops);
  std::vector<std::string> states(points.size());

  test_support::forEachRowInParallel(points.size(), [&](std::size_t k) {
    SCOPED_TRACE(std::string(label) + " " + points[k].killAt + " (" + points[k].operation + ")");
    Uninstall u(withData);
    auto killed = u.byManager({{"VELMORA_FAULT_KILL", points[k].killAt}});
    EXPECT_EQ(killed.status, kKilled) << killed.err;
    if (exists(u.bundle)) {
      EXPECT_TRUE(u.bundleComplete()) << "a bundle at its path, but not the installed one";
      states[k] = "application; its uninstall";
      std::vector<std::string> a = u.args();
      auto again = u.run(u.bundle + "/Contents/MacOS/launcher", a);
      EXPECT_EQ(again.status, 0) << again.err;
    } else if (exists(u.root + "/uninstall") && exists(u.root + "/.velmora-uninstall.json")) {
      states[k] = "gone; the root's manager";
      auto again = u.byManager();
      EXPECT_EQ(again.status, 0) << again.err;
    } else {
      states[k] = "gone; installed and uninstalled again";
      makeInstallerBundle(u.bundle, metadataFor(u.v1.app), u.v1.src + ".tar.zst", u.v1.app.hash);
      auto installed = u.run(u.bundle + "/Contents/MacOS/Installer", {});
      EXPECT_EQ(installed.status, 0) << installed.err;
      // The install itself removes what the cut uninstall left beside the bundle.
      EXPECT_EQ(namesIn(u.apps), std::vector<std::string>{"Demo.app"});
      auto again = u.byManager();
      EXPECT_EQ(again.status, 0) << again.err;
    }
    u.expectNothingLeft();
  });
  std::ostringstream table;
  for (std::size_t k = 0; k < points.size(); ++k)
    table << label << " | " << points[k].killAt << " | " << points[k].operation << " | " << states[k] << "\n";
  std::cout << table.str();
}

TEST(UninstallCrash, KillAtEveryOperationWithoutData) { runKillTable(false); }

TEST(UninstallCrash, KillAtEveryOperationWithData) { runKillTable(true); }

}  // namespace

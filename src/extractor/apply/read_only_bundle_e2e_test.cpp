// An application whose archive makes its bundle directory and some inner
// directories read-only (0o555, as build outputs often are) goes through its
// whole life with the real executables: the installer, the preparer fed by a
// loopback update server, the applier and the uninstall manager, run by the
// owner without root's powers (as an ordinary user forked off when the suite
// runs as root). Every step that moves such a directory to another parent
// must still work and leave the recorded modes in place.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "extractor/apply/apply_test_fixture.h"
#include "extractor/prepare_update/prepare_e2e_fixture.h"
#include "support/system.h"

namespace {

using prepare_e2e::kTxid;
using namespace test_support;

const std::vector<std::string> kReadOnly = {"", "/Contents", "/Contents/MacOS"};

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void expectReadOnly(const std::string& app) {
  for (const auto& d : kReadOnly) EXPECT_EQ(modeOf(app + d), 0555u) << app + d;
  EXPECT_EQ(modeOf(app + "/Contents/Resources"), 0755u);
}

// The plan the application writes for the prepared stage, run by the helper
// copy of the extractor.
ProcessResult applyPrepared(prepare_e2e::Update& u) {
  extractor::ApplyUpdatePlan p;
  p.schema_version = 2;
  p.transaction_id = kTxid;
  p.identifier = u.v2.app.identifier;
  p.channel = "stable";
  p.platform = "macos";
  p.arch = "arm64";
  p.version = u.v2.app.version;
  p.hash = u.v2.app.hash;
  p.app_bundle_path = u.bundle;
  p.channel_root = u.root;
  p.parent_pid = apply_test::goneProcessId();
  p.result_path = u.root + "/.velmora-update-" + kTxid + ".result.json";
  p.staging_path = u.bundle + ".prepared-h2";
  p.recipe_path = u.se + "/h2.recipe.json";
  p.recipe_sha256 = prepare_e2e::digestOf(readFile(*p.recipe_path));
  std::string plan = u.root + "/.velmora-update-" + kTxid + ".json";
  writeFile(plan, apply_test::planJson(p));
  std::string helper = u.dir / (std::string("helper/velmora-update-") + kTxid);
  writeFile(helper, readFile(extractorPath()), 0755);
  auto r = u.run(helper, {"--apply-update", plan, "--quiet"});
  apply_test::reapAndReadLines(u.dir / "none");  // the application it opened
  return r;
}

void lifeOfAReadOnlyBundle(bool patch) {
  // Adopted, the application that the applier opens detached can be waited for.
  ASSERT_TRUE(sys::adoptOrphans());
  prepare_e2e::Update u(false, kReadOnly);
  ASSERT_TRUE(exists(u.root + "/uninstall"));
  EXPECT_EQ(apply_test::Install::versionAt(u.bundle), "1.0.0");
  expectReadOnly(u.bundle);
  EXPECT_EQ(listTree(u.bundle), listTree(u.v1.src + "/Demo.app"));

  if (patch) u.servePatch(u.v2);
  u.serveFull(u.v2);
  auto prepared = u.prepare(kTxid);
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  EXPECT_EQ(prepared.err.empty(), patch) << prepared.err;
  u.expectPrepared();
  expectReadOnly(u.bundle + ".prepared-h2/Demo.app");
  expectReadOnly(u.bundle);

  auto applied = applyPrepared(u);
  ASSERT_EQ(applied.status, 0) << applied.err;
  std::string result = readFile(u.root + "/.velmora-update-" + kTxid + ".result.json");
  EXPECT_NE(result.find("\"success\": true"), std::string::npos) << result;
  EXPECT_EQ(apply_test::Install::versionAt(u.bundle), "2.0.0");
  expectReadOnly(u.bundle);
  EXPECT_EQ(listTree(u.bundle), listTree(u.v2.src + "/Demo.app"));
  EXPECT_EQ(prepare_e2e::namesIn(u.apps), std::vector<std::string>{"Demo.app"});

  auto removed = u.run(u.root + "/uninstall", {"--quiet", "--delete-data"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.err, "");
  EXPECT_TRUE(prepare_e2e::namesIn(u.apps).empty());
  EXPECT_FALSE(exists(u.root));
}

TEST(ReadOnlyBundleEndToEnd, InstallsUpdatesAndUninstalls) {
  if (!sys::adoptOrphans()) GTEST_SKIP() << "this system lets no process adopt its orphans";
  for (bool patch : {true, false}) {
    SCOPED_TRACE(patch ? "patch" : "full archive");
    asOrdinaryUser([patch] { lifeOfAReadOnlyBundle(patch); });
  }
}

}  // namespace

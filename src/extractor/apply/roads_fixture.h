// Every road of the real programs on one real install, for tests that look
// at what a road leaves on the disk: the install made by the real installer
// in a temporary HOME (under $TMPDIR), versions served over loopback, plans
// for the applier as the application writes them.
#pragma once

#include "base/digest.h"
#include "extractor/apply/apply_test_fixture.h"
#include "extractor/prepare_update/prepare_e2e_fixture.h"
#include "support/kill_table.h"  // tracedOperations

namespace roads {

using namespace prepare_e2e;
using test_support::TracedOp;

// With `smallManager`, the bundles carry a stand-in for the uninstall manager
// (roads that never start it), so the archives stay small.
struct Roads : Update {
  explicit Roads(bool smallManager = false) : Update(smallManager) {}

  std::string trace = dir / "trace";
  std::string planPath = root + "/.velmora-update-" + std::string(kTxid) + ".json";
  std::string helper = dir / ("helper/velmora-update-" + std::string(kTxid));

  std::map<std::string, std::string> traced() const { return {{"VELMORA_FAULT_TRACE", trace}}; }
  std::vector<TracedOp> operations() const { return test_support::tracedOperations(trace); }

  void prepareUntraced(const Version& v) {
    serve(v);
    auto r = prepare(kTxid2, v);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  ProcessResult apply(const extractor::ApplyUpdatePlan& p) {
    writeFile(planPath, apply_test::planJson(p));
    makeDirs(dir / "helper");
    writeFile(helper, readFile(extractorPath()), 0755);  // a copy, as the application makes it
    ProcessSpec command;
    command.program = helper;
    command.args = {helper, "--apply-update", planPath, "--quiet"};
    command.env = {{"HOME", home}, {"PATH", toolsDir() + ":/usr/bin:/bin"}, {"VELMORA_FAULT_TRACE", trace}};
    command.waitForDescendants = true;
    return runProcess(command);
  }
  extractor::ApplyUpdatePlan plan() const {
    return apply_test::planTo(kTxid, "com.example.demo", v2.app.version, v2.app.hash, bundle, root,
                              root + "/.velmora-update-" + std::string(kTxid) + ".result.json");
  }
  // Schema 2: the stage that the preparation left.
  ProcessResult applyPrepared() {
    prepareUntraced(v2);
    return apply(preparedPlan());
  }
  extractor::ApplyUpdatePlan preparedPlan() const {
    auto p = plan();
    p.schema_version = 2;
    p.staging_path = bundle + ".prepared-h2";
    p.recipe_path = se + "/h2.recipe.json";
    p.recipe_sha256 = digestOf(readFile(*p.recipe_path));
    return p;
  }
  // Schema 1: the new version retained as an archive.
  ProcessResult applyRetained() {
    auto p = plan();
    p.schema_version = 1;
    p.retained_tar_path = se + "/h2.tar";
    writeFile(p.retained_tar_path, v2.tar);
    return apply(p);
  }
  // Integration fails, so the applier rolls back.
  void occupyUninstallManager() {
    removeTree(root + "/uninstall");
    makeDirs(root + "/uninstall/occupied");
  }
  ProcessResult uninstall(std::vector<std::string> args) { return run(root + "/uninstall", std::move(args), traced()); }
  // A fresh installer bundle, downloaded beside the installed application.
  ProcessResult installAgain() {
    makeInstallerBundle(reinstalled(), metadataFor(v1.app), v1.src + ".tar.zst", "h1");
    return run(reinstalled() + "/Contents/MacOS/Installer", {}, traced());
  }
  std::string reinstalled() const { return dir / "Downloads/Demo.app"; }
};

}  // namespace roads

// The real extractor, copied as `velmora-update-<transaction id>`, applying
// updates to a real install made by the real installer under a temporary
// HOME. The applier opens bundles with the project's `open` stand-in, which
// starts the bundle's real launcher; the sample app's `main` appends its
// version to a log, so the log tells which application was opened.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "extractor/apply/apply_test_fixture.h"
#include "support/process_runner.h"
#include "support/system.h"

namespace {

using namespace apply_test;
using extractor::ApplyUpdatePlan;

// Waits for every process started under this one, the detached ones
// included (this process adopts them: see adopting()).
void reapDescendants() {
  int st = 0;
  // A blocking waitpid returns -1 either because a signal interrupted it, which is retried, or
  // with ECHILD once no child is left, which ends the loop.
  while (::waitpid(-1, &st, 0) > 0 || errno == EINTR) {
  }
}

// Only a process that adopts its orphans can wait for the applications the
// applier opens detached.
bool adopting() { return test_support::sys::adoptOrphans(); }

struct RealInstall {
  TempDir dir;
  std::string home = dir / "home";
  std::string bundle = dir / "Applications/Demo.app";
  std::string root = home + "/Library/Application Support/com.example.demo/stable";
  std::string selfExtraction = root + "/self-extraction";
  std::string txid = "00112233445566778899aabbccddeeff";
  std::string planPath = root + "/.velmora-update-" + txid + ".json";
  std::string resultPath = root + "/.velmora-update-" + txid + ".result.json";
  std::string helper = dir / "helper/velmora-update-" + txid;
  std::string openedLog = dir / "opened.log";
  SampleApp v1, v2;

  RealInstall() {
    v1.mainScript = "#!/bin/sh\necho 1.0.0 >> " + shellQuote(openedLog) + "\n";
    v2 = v1;
    v2.version = "2.0.0";
    v2.hash = "h2";
    v2.mainScript = "#!/bin/sh\necho 2.0.0 >> " + shellQuote(openedLog) + "\n";
    makeDirs(home);
    makeDirs(dir / "Applications");
    writeFile(dir / "quietbin/open", "#!/bin/sh\nexit 0\n", 0755);
    makeSampleApp(dir / "v1", v1);
    makeTarZst(dir / "v1", "Demo.app", dir / "v1.tar.zst");
    makeInstallerBundle(bundle, metadataFor(v1), dir / "v1.tar.zst", v1.hash);
    ProcessSpec install;
    install.program = bundle + "/Contents/MacOS/Installer";
    install.args = {install.program};
    install.env = {{"HOME", home}, {"PATH", dir / "quietbin" + ":/usr/bin:/bin"}};
    auto r = runProcess(install);
    EXPECT_EQ(r.status, 0) << r.err;
    makeSampleApp(dir / "v2", v2);
    writeFile(helper, readFile(extractorPath()), 0755);
  }

  ApplyUpdatePlan basePlan() {
    ApplyUpdatePlan p;
    p.transaction_id = txid;
    p.identifier = v2.identifier;
    p.channel = v2.channel;
    p.platform = "macos";
    p.arch = "arm64";
    p.version = v2.version;
    p.hash = v2.hash;
    p.app_bundle_path = bundle;
    p.channel_root = root;
    // The process has exited and been reaped before the plan exists, so the applier's wait for the
    // old application has nothing to wait for.
    p.parent_pid = goneProcessId();
    p.result_path = resultPath;
    return p;
  }

  ApplyUpdatePlan retainedPlan() {
    auto p = basePlan();
    p.schema_version = 1;
    p.retained_tar_path = selfExtraction + "/h2.tar";
    // Changing into the v2 directory with `-C` makes the entry names begin at Demo.app instead of
    // at the temporary path.
    shell("tar --format=gnu -cf " + shellQuote(p.retained_tar_path) + " -C " + shellQuote(dir / "v2") + " Demo.app");
    return p;
  }

  // The stage, recipe and record a preparation leaves behind.
  ApplyUpdatePlan preparedPlan() {
    auto p = basePlan();
    p.schema_version = 2;
    p.staging_path = bundle + ".prepared-h2";
    p.recipe_path = selfExtraction + "/h2.recipe.json";
    shell("tar --format=gnu -cf " + shellQuote(dir / "v2.tar") + " -C " + shellQuote(dir / "v2") + " Demo.app");
    // stagePrepared dereferences staging_path and recipe_path, so both are set first. It also
    // fills in recipe_sha256, so the plan must not be serialized before this call.
    stagePrepared(dir / "v2.tar", selfExtraction, p);
    return p;
  }

  ProcessResult apply(const ApplyUpdatePlan& p, const std::string& program,
                      const test_support::InheritedState& parent = {}) {
    writeFile(planPath, planJson(p));
    ProcessSpec command;
    command.program = program;
    command.args = {program, "--apply-update", planPath, "--quiet"};
    command.env = {{"HOME", home}, {"PATH", toolsDir() + ":/usr/bin:/bin"}};
    command.inherited = parent;
    auto r = runProcess(command);
    reapDescendants();
    return r;
  }

  // A missing log reads as the empty string, which the tests take as "nothing was opened".
  std::string opened() { return exists(openedLog) ? readFile(openedLog) : ""; }
  std::string installedVersion() { return Install::versionAt(bundle); }
};

// The expected bytes are spelled out instead of coming from the project's serializer, so a change
// of format shows up here. The identity fields are those of the update, so a failed run still
// names 2.0.0 while 1.0.0 stays installed.
std::string resultDocument(const RealInstall& i, bool success, const char* phase, const char* message) {
  return "{\n"
         "  \"schema_version\": 1,\n"
         "  \"transaction_id\": \"" + i.txid + "\",\n"
         "  \"success\": " + (success ? "true" : "false") + ",\n"
         "  \"phase\": \"" + phase + "\",\n"
         "  \"message\": \"" + message + "\",\n"
         "  \"identifier\": \"com.example.demo\",\n"
         "  \"channel\": \"stable\",\n"
         "  \"version\": \"2.0.0\",\n"
         "  \"hash\": \"h2\"\n"
         "}";
}

TEST(ApplyEndToEnd, UpdatesAreSwappedInReintegratedAndOpened) {
  if (!adopting()) GTEST_SKIP() << "this system lets no process adopt its orphans";
  struct Row {
    int schema;
    std::vector<std::string> selfExtraction;  // what stays there
  };
  for (const Row& row : {Row{1, {"h2.tar"}}, Row{2, {"h2.recipe.json"}}}) {
    SCOPED_TRACE(row.schema);
    RealInstall i;
    ASSERT_TRUE(exists(i.selfExtraction + "/h1.recipe.json"));
    auto plan = row.schema == 1 ? i.retainedPlan() : i.preparedPlan();
    auto r = i.apply(plan, i.helper);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readFile(i.resultPath), resultDocument(i, true, "complete", "Update applied successfully."));
    EXPECT_EQ(i.installedVersion(), "2.0.0");
    EXPECT_EQ(i.opened(), "2.0.0\n");
    for (const std::string& gone : {i.bundle + ".previous", i.bundle + ".update-" + i.txid, i.bundle + ".prepared-h2",
                                    i.planPath, i.helper}) {
      EXPECT_FALSE(exists(gone)) << gone;
    }
    EXPECT_EQ(listTree(i.selfExtraction), row.selfExtraction);

    auto manifest = extractor::loadAndValidateMacosManifest(i.root + "/.velmora-uninstall.json", i.root);
    ASSERT_TRUE(manifest) << extractor::errorName(manifest.error());
    EXPECT_EQ(manifest->version, "2.0.0");
    EXPECT_EQ(manifest->app_bundle_path, i.bundle);
    EXPECT_EQ(readFile(i.root + "/uninstall"), readFile(i.bundle + "/Contents/Resources/uninstall"));
  }
}

struct Failure {
  const char* label;
  // Runs after the plan is built and before it is written, so it may change the plan's fields as
  // well as the files it points to.
  void (*arrange)(RealInstall&, ApplyUpdatePlan&);
  const char* error;
  const char* phase;
  const char* opened;  // which application was opened again
  // An empty string is found at position 0 of any text, so rows without a warning to check pass
  // this test trivially.
  const char* stderrHas;
};
// googletest finds this overload by argument-dependent lookup and prints the label instead of the
// raw bytes of the row.
void PrintTo(const Failure& c, std::ostream* os) { *os << c.label; }

class ApplyEndToEndFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(ApplyEndToEndFailure, RollsBackRecordsAndReopensThePreviousApplication) {
  if (!adopting()) GTEST_SKIP() << "this system lets no process adopt its orphans";
  const Failure& c = GetParam();
  RealInstall i;
  auto plan = i.retainedPlan();
  c.arrange(i, plan);
  auto r = i.apply(plan, i.helper);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lastErrLine(), std::string("error: ") + c.error) << r.err;
  EXPECT_NE(r.err.find(c.stderrHas), std::string::npos) << r.err;
  EXPECT_EQ(readFile(i.resultPath), resultDocument(i, false, c.phase, c.error));
  EXPECT_EQ(i.installedVersion(), "1.0.0");
  EXPECT_EQ(i.opened(), c.opened);
  for (const std::string& gone : {i.bundle + ".previous", i.bundle + ".update-" + i.txid, i.planPath, i.helper}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApplyEndToEndFailure,
    ::testing::Values(
        Failure{"corrupt_retained_archive",
                [](RealInstall&, ApplyUpdatePlan& p) { writeFile(p.retained_tar_path, std::string(100, 'x')); },
                "UnexpectedEndOfStream", "extracting", "1.0.0\n", ""},
        Failure{"staged_bundle_names_another_version",
                [](RealInstall& i, ApplyUpdatePlan& p) {
                  const std::string record = i.dir / "v2/Demo.app/Contents/Resources/version.json";
                  std::string text = readFile(record);
                  text.replace(text.find("2.0.0"), 5, "2.0.1");
                  writeFile(record, text);
                  shell("tar --format=gnu -cf " + shellQuote(p.retained_tar_path) + " -C " +
                        shellQuote(i.dir / "v2") + " Demo.app");
                },
                "InvalidUpdateIdentity", "validating_payload", "1.0.0\n", ""},
        Failure{"launcher_without_execute_bit",
                [](RealInstall& i, ApplyUpdatePlan& p) {
                  ASSERT_EQ(::chmod((i.dir / "v2/Demo.app/Contents/MacOS/launcher").c_str(), 0644), 0);
                  shell("tar --format=gnu -cf " + shellQuote(p.retained_tar_path) + " -C " +
                        shellQuote(i.dir / "v2") + " Demo.app");
                },
                "InvalidUpdatePath", "validating_payload", "1.0.0\n", ""},
        Failure{"bundle_path_is_the_install_root",
                [](RealInstall& i, ApplyUpdatePlan& p) { p.app_bundle_path = i.root; },
                "InvalidUpdatePath", "validating", "", "Warning: Refusing to relaunch an unvalidated update target"},
        Failure{"uninstall_manager_cannot_be_replaced",
                [](RealInstall& i, ApplyUpdatePlan&) {
                  removeTree(i.root + "/uninstall");
                  makeDirs(i.root + "/uninstall/occupied");
                },
                "IsDir", "integrating", "1.0.0\n",
                "Warning: Could not restore previous uninstall integration: error.IsDir"}),
    [](const auto& info) { return std::string(info.param.label); });

// A parent that ignores SIGCHLD would make every wait fail: the applier sets
// it back and sees its quarantine tool end.
TEST(ApplyEndToEnd, ParentThatIgnoresSigchld) {
  RealInstall i;
  auto r = i.apply(i.retainedPlan(), i.helper, {.ignoreSigchld = true});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Successfully removed quarantine attributes\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Warning"), std::string::npos) << r.err;
  EXPECT_EQ(i.installedVersion(), "2.0.0");
  EXPECT_EQ(i.opened(), "2.0.0\n");
}

TEST(ApplyEndToEnd, AnotherExecutableTouchesNothing) {
  if (!adopting()) GTEST_SKIP() << "this system lets no process adopt its orphans";
  RealInstall i;
  auto plan = i.retainedPlan();
  plan.parent_pid = 0;  // invalid
  const std::string other = i.dir / "helper/extractor";
  writeFile(other, readFile(extractorPath()), 0755);
  writeFile(i.planPath, planJson(plan));
  auto before = listTree(i.dir.path());
  auto r = i.apply(plan, other);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lastErrLine(), "error: InvalidUpdatePlan");
  EXPECT_EQ(listTree(i.dir.path()), before);
  EXPECT_EQ(i.opened(), "");
}

}  // namespace

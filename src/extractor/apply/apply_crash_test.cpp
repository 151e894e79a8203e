// The real applier killed (SIGKILL through the fault-injection hooks) at every
// file operation of a real update: an install made by the real installer, the
// new version prepared by the real preparer from a loopback server. After each
// kill the bundle path must hold a complete application, old or new, that
// starts; the user's files must be intact; and a re-run of the same plan must
// end with a result that tells which version is installed, with that
// version's recipe kept and nothing of the update left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "extractor/apply/apply_test_fixture.h"
#include "extractor/prepare_update/prepare_e2e_fixture.h"
#include "support/http_server.h"
#include "support/kill_table.h"
#include "support/process_runner.h"

namespace {

using namespace apply_test;
using extractor::ApplyUpdatePlan;

constexpr const char* kTxid = "00112233445566778899aabbccddeeff";

using prepare_e2e::namesIn;

bool holdsTempFile(const std::string& dir) {
  auto names = namesIn(dir);
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(".velmora-tmp-"); });
}

// What every row shares: the two versions' sources and archives, and the
// update server. Made once.
struct Versions {
  TempDir dir;
  HttpServer server;
  std::string baseUrl = server.origin() + "/updates";
  SampleApp v1, v2;
  std::string tar2;

  Versions() {
    v2.version = "2.0.0";
    v2.hash = "h2";
    v1.mainScript = "#!/bin/sh\necho \"Demo 1.0.0 is running\"\n";
    v2.mainScript = "#!/bin/sh\necho \"Demo 2.0.0 is running\"\n";
    source(v1, "v1");
    source(v2, "v2");
    shell("zstd -q -d -f " + shellQuote(dir / "v2.tar.zst") + " -o " + shellQuote(dir / "v2.tar"));
    tar2 = readFile(dir / "v2.tar");
    // Rows link these (linkFile) instead of writing executables of their own.
    writeFile(extractor(), readFile(extractorPath()), 0755);
    writeFile(dir / "quietbin/open", "#!/bin/sh\nexit 0\n", 0755);
    server.on("/updates/stable-macos-arm64.tar.zst", HttpReply{.body = readFile(dir / "v2.tar.zst")});
  }

  void source(const SampleApp& app, const std::string& name) {
    makeSampleApp(dir / name, app);
    writeFile(dir / (name + "/Demo.app/Contents/Resources/version.json"),
              jsonObject({{"identifier", jsonString(app.identifier)},
                          {"channel", jsonString(app.channel)},
                          {"version", jsonString(app.version)},
                          {"hash", jsonString(app.hash)},
                          {"name", jsonString(app.name)},
                          {"displayName", jsonString(app.name)},
                          {"baseUrl", jsonString(baseUrl)}}));
    makeTarZst(dir / name, "Demo.app", dir / (name + ".tar.zst"));
  }

  std::string extractor() const { return dir / "extractor"; }
  std::string quietBin() const { return dir / "quietbin"; }

  std::string bundleOf(const std::string& version) const {
    return dir / (version == "1.0.0" ? "v1/Demo.app" : "v2/Demo.app");
  }
};

Versions& versions() { return programFixture<Versions>(); }

// One install of version 1 with version 2 prepared, the plan written and the
// helper in place, plus a file of the user's in the install root and one
// beside the bundle.
struct Update {
  TempDir dir;
  std::string home = dir / "home";
  std::string apps = dir / "Applications";
  std::string bundle = apps + "/Demo.app";
  std::string root = home + "/Library/Application Support/com.example.demo/stable";
  std::string se = root + "/self-extraction";
  std::string planPath = root + "/.velmora-update-" + std::string(kTxid) + ".json";
  std::string resultPath = root + "/.velmora-update-" + std::string(kTxid) + ".result.json";
  std::string helper = dir / ("helper/velmora-update-" + std::string(kTxid));
  std::string userRootFile = root + "/notes.txt";
  std::string userAppsFile = apps + "/Notes.txt";
  ApplyUpdatePlan plan;

  // Installs version 1 and prepares version 2 with the real programs.
  Update() {
    const Versions& v = versions();
    makeDirs(home);
    makeDirs(bundle + "/Contents/MacOS");
    makeDirs(bundle + "/Contents/Resources");
    linkFile(v.extractor(), bundle + "/Contents/MacOS/Installer");
    linkFile(v.dir / "v1.tar.zst", bundle + "/Contents/Resources/h1.tar.zst");
    writeFile(bundle + "/Contents/Resources/metadata.json", metadataFor(v.v1));
    auto installed = run(bundle + "/Contents/MacOS/Installer", {}, v.quietBin());
    EXPECT_EQ(installed.status, 0) << installed.err;
    const std::string request = root + "/.velmora-prepare-" + std::string(kTxid) + ".json";
    writeFile(request, prepare_e2e::requestDocument(kTxid, "2.0.0", "h2", v.tar2, v.baseUrl, root, bundle));
    auto prepared = run(v.extractor(), {"--prepare-update", request, "--quiet"}, v.quietBin());
    EXPECT_EQ(prepared.status, 0) << prepared.err;

    writeFile(userRootFile, "the user's notes\n");
    writeFile(userAppsFile, "beside the bundle\n");
    plan = planTo(kTxid, "com.example.demo", "2.0.0", "h2", bundle, root, resultPath);
    plan.schema_version = 2;
    plan.staging_path = bundle + ".prepared-h2";
    plan.recipe_path = se + "/h2.recipe.json";
    plan.recipe_sha256 = base::toHex(base::Sha256::of(readFile(*plan.recipe_path)));
    writeFile(planPath, planJson(plan));
    placeHelper();
  }

  // The application copies the helper before it starts it.
  void placeHelper() {
    makeDirs(dir / "helper");
    if (!exists(helper)) linkFile(versions().extractor(), helper);
  }


  ProcessResult run(const std::string& program, std::vector<std::string> args, const std::string& pathFirst,
                    const std::map<std::string, std::string>& extraEnv = {}) {
    ProcessSpec command;
    command.program = program;
    command.args = {program};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = {{"HOME", home}, {"PATH", pathFirst + ":/usr/bin:/bin"}};
    command.env.insert(extraEnv.begin(), extraEnv.end());
    command.waitForDescendants = true;  // the applications it opened have finished too
    return runProcess(command);
  }
  ProcessResult apply(const std::map<std::string, std::string>& faults = {}) {
    return run(helper, {"--apply-update", planPath, "--quiet"}, toolsDir(), faults);
  }

  std::string installedVersion() const { return Install::versionAt(bundle); }
  std::string result() const { return exists(resultPath) ? readFile(resultPath) : ""; }
  std::string manifestVersion() const {
    auto m = extractor::loadAndValidateMacosManifest(root + "/.velmora-uninstall.json", root);
    return m ? m->version : "invalid";
  }

  // A complete bundle of one of the two versions at the bundle path, whose
  // launcher starts its main; the user's files untouched. Returns the version.
  std::string expectCompleteApplication() {
    const std::string version = installedVersion();
    EXPECT_TRUE(version == "1.0.0" || version == "2.0.0") << "no application at " << bundle;
    if (version != "1.0.0" && version != "2.0.0") return version;
    EXPECT_EQ(listTree(bundle), listTree(versions().bundleOf(version)));
    auto started = run(bundle + "/Contents/MacOS/launcher", {}, toolsDir());
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_NE(started.out.find("Demo " + version + " is running"), std::string::npos) << started.out << started.err;
    EXPECT_EQ(readFile(userRootFile), "the user's notes\n");
    EXPECT_EQ(readFile(userAppsFile), "beside the bundle\n");
    return version;
  }

  // The state a finished run (or re-run) leaves: the result names the
  // installed version truthfully, the installed version's recipe and records
  // are in place, and nothing of the transaction is left.
  void expectSettled(const std::string& version) {
    const bool updated = version == "2.0.0";
    const std::string doc = result();
    EXPECT_NE(doc.find(updated ? "\"success\": true" : "\"success\": false"), std::string::npos)
        << "installed " << version << ", result: " << doc;
    if (updated) {
      EXPECT_NE(doc.find("\"phase\": \"complete\""), std::string::npos) << doc;
    }
    EXPECT_EQ(manifestVersion(), version);
    if (!std::filesystem::is_directory(root + "/uninstall")) {  // a row may have put a directory there
      EXPECT_EQ(readFile(root + "/uninstall"), readFile(bundle + "/Contents/Resources/uninstall"));
    }
    EXPECT_TRUE(exists(se + (updated ? "/h2.recipe.json" : "/h1.recipe.json")));
    // No previous bundle and no stage: a failed update is spent as well.
    EXPECT_EQ(namesIn(apps), (std::vector<std::string>{"Demo.app", "Notes.txt"}));
    EXPECT_FALSE(exists(planPath));
    EXPECT_FALSE(exists(helper));
    EXPECT_FALSE(holdsTempFile(root)) << ::testing::PrintToString(namesIn(root));
    EXPECT_FALSE(holdsTempFile(se));
    EXPECT_FALSE(holdsTempFile(apps));
  }
};

struct Scenario {
  const char* label;
  std::map<std::string, std::string> env;  // besides the kill
  std::function<void(Update&)> arrange;    // before the killed run and the re-run
  const char* finalVersion;                // installed after an undisturbed run
};

struct Row {
  std::string point;  // VELMORA_FAULT_KILL
  std::string operation;
  std::string afterKill;  // version at the bundle path
  std::string afterRerun;
  std::string rerun;  // how the re-run ended
};

void runKillTable(const Scenario& s) {
  VELMORA_SKIP_WITHOUT_FAULT_HOOKS();
  std::vector<TracedOp> ops;
  {
    Update u;
    s.arrange(u);
    auto env = s.env;
    env["VELMORA_FAULT_TRACE"] = u.dir / "trace";
    auto r = u.apply(env);
    EXPECT_EQ(u.expectCompleteApplication(), s.finalVersion) << r.err;
    u.expectSettled(s.finalVersion);
    ops = tracedOperations(u.dir / "trace");
    ASSERT_GT(ops.size(), 5u);
  }

  std::vector<Row> rows;
  for (const KillPoint& p : killPoints(ops)) rows.push_back({p.killAt, p.operation});
  forEachRowInParallel(rows.size(), [&](std::size_t i) {
    Row& row = rows[i];
    SCOPED_TRACE(std::string(s.label) + " " + row.point + " (" + row.operation + ")");
    Update u;
    s.arrange(u);
    auto env = s.env;
    env["VELMORA_FAULT_KILL"] = row.point;
    auto killed = u.apply(env);
    EXPECT_EQ(killed.status, 128 + 9) << killed.err;
    if (s.env.contains("VELMORA_FAULT_NO_EXCHANGE") && !exists(u.bundle)) {
      // Without an exchange the bundle path is empty between two renames;
      // the old bundle waits complete beside it for the re-run.
      EXPECT_EQ(listTree(u.bundle + ".previous"), listTree(versions().bundleOf("1.0.0")));
      row.afterKill = "none (old at .previous)";
    } else {
      row.afterKill = u.expectCompleteApplication();
    }

    // The application starts the same helper on the same plan again.
    if (exists(u.planPath)) {
      const std::string published = u.result();
      struct stat before {};
      ::stat(u.resultPath.c_str(), &before);
      u.placeHelper();
      auto again = u.apply(s.env);
      row.rerun = again.status == 0 ? "success" : again.lastErrLine();
      if (published.find("\"success\": true") != std::string::npos) {
        // A success already reported is left as it is.
        struct stat after {};
        ::stat(u.resultPath.c_str(), &after);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(u.result(), published);
        row.rerun += " (result kept)";
      }
    } else {
      // Without its plan the helper touches nothing, itself included.
      u.placeHelper();
      auto again = u.apply(s.env);
      EXPECT_EQ(again.lastErrLine(), "error: InvalidUpdatePath");
      EXPECT_TRUE(exists(u.helper));
      removeTree(u.helper);
      row.rerun = "no plan";
    }
    row.afterRerun = u.expectCompleteApplication();
    u.expectSettled(row.afterRerun);
  });

  std::ostringstream table;
  for (const Row& r : rows) {
    table << s.label << " | " << r.point << " | " << r.operation << " | " << r.afterKill << " | " << r.rerun
          << " -> " << r.afterRerun << "\n";
  }
  std::cout << table.str();
}

void occupyUninstallManager(Update& u) {
  removeTree(u.root + "/uninstall");
  makeDirs(u.root + "/uninstall/occupied");
}

TEST(ApplyCrash, KillAtEveryOperationOfAnUpdate) {
  runKillTable({"exchange", {}, [](Update&) {}, "2.0.0"});
}

TEST(ApplyCrash, KillAtEveryOperationOfAnUpdateWithoutExchange) {
  runKillTable({"renames", {{"VELMORA_FAULT_NO_EXCHANGE", "1"}}, [](Update&) {}, "2.0.0"});
}

// The integration of the new bundle fails, so every run rolls back.
TEST(ApplyCrash, KillAtEveryOperationOfARollback) {
  runKillTable({"rollback", {}, occupyUninstallManager, "1.0.0"});
}

TEST(ApplyCrash, KillAtEveryOperationOfARollbackWithoutExchange) {
  runKillTable({"rollback-renames", {{"VELMORA_FAULT_NO_EXCHANGE", "1"}}, occupyUninstallManager, "1.0.0"});
}

}  // namespace

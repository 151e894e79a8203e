// Roles that meet on one install root, through the real executables: one
// role is held at a chosen operation (VELMORA_FAULT_PAUSE) while another runs
// to its end, then let go. Every row ends with an application that starts
// through its launcher, records that match the bundle, a truthful outcome
// from each role, and, once an ordinary run has swept, nothing of the
// system's own beyond an install (after an uninstall, nothing at all).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "extractor/apply/apply_test_fixture.h"
#include "extractor/install/install_records.h"
#include "extractor/prepare_update/prepare_e2e_fixture.h"
#include "support/fault_trace.h"

namespace {

using namespace prepare_e2e;
using apply_test::planJson;
using apply_test::planTo;

constexpr const char* kApplyTxid = "00112233445566778899aabbccddeeff";
constexpr const char* kBusy = "error: UpdatePreparationBusy";

// A role's run on a thread of its own, so that the test can act while it is
// held; its descendants (the applications it opens) are waited for too.
class Running {
 public:
  explicit Running(ProcessSpec process) {
    process.waitForDescendants = true;
    thread_ = std::thread([this, process = std::move(process)] {
      result_ = runProcess(process);
      done_ = true;
    });
  }
  ~Running() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  ProcessResult finish() {
    thread_.join();
    return result_;
  }

 private:
  std::thread thread_;
  ProcessResult result_;
  std::atomic<bool> done_{false};
};

// The pause of one held run: its environment, the wait for it to get there
// and its release.
struct Gate {
  std::string path;
  std::string at;  // "<op>:<n>:<before|after>"
  std::map<std::string, std::string> env() const {
    return {{"VELMORA_FAULT_PAUSE", at}, {"VELMORA_FAULT_PAUSE_GATE", path}};
  }
  // True once the run is held there; false when it ended first.
  bool reached(const Running& r) const {
    while (!exists(path + ".reached")) {
      if (r.done()) return exists(path + ".reached");
      std::this_thread::yield();
    }
    return true;
  }
  void open() const { writeFile(path, ""); }
};

struct Roles {
  Update u;  // version 1 installed by the real installer, 2 and 3 on the server
  Version v3 = u.version("h3", "3.0.0", "#!/bin/sh\necho \"Demo 3 is running\"\n");
  std::string plan = u.root + "/.velmora-update-" + std::string(kApplyTxid) + ".json";
  std::string result = u.root + "/.velmora-update-" + std::string(kApplyTxid) + ".result.json";
  std::string helper = u.root + "/velmora-update-" + std::string(kApplyTxid);
  int gates = 0;
  std::vector<std::string> outcomes;  // "<role>: <outcome>", in the order the roles ended

  Roles() {
    u.serve(u.v2);
    auto prepared = u.prepare(kTxid);
    EXPECT_EQ(prepared.status, 0) << prepared.err;
    removeTree(u.root + "/.velmora-prepare-" + std::string(kTxid) + ".json");  // the application's, spent
  }

  // With the stand-in tools on PATH, waited for with whatever it starts.
  ProcessSpec process(const std::string& program, std::vector<std::string> args,
                      std::map<std::string, std::string> extra = {}) const {
    extra.try_emplace("PATH", u.dir / "fakebin" + ":" + toolsDir() + ":/usr/bin:/bin");
    ProcessSpec p = u.command(program, std::move(args), std::move(extra));
    p.waitForDescendants = true;
    return p;
  }
  Gate gate(std::string at) { return Gate{u.dir / ("gate" + std::to_string(++gates)), std::move(at)}; }

  // The application writes the plan for the prepared version 2 (schema 2),
  // or for version 2's archive kept in self-extraction (schema 1), and
  // copies the helper into the install root.
  void writePlan(int schema = 2) {
    auto p = planTo(kApplyTxid, "com.example.demo", "2.0.0", "h2", u.bundle, u.root, result);
    p.schema_version = static_cast<std::uint32_t>(schema);
    if (schema == 2) {
      p.staging_path = u.bundle + ".prepared-h2";
      p.recipe_path = u.se + "/h2.recipe.json";
      p.recipe_sha256 = digestOf(readFile(*p.recipe_path));
    } else {
      p.retained_tar_path = u.se + "/h2.tar";
      writeFile(p.retained_tar_path, u.v2.tar, 0600);
    }
    writeFile(plan, planJson(p));
    if (!exists(helper)) writeFile(helper, readFile(extractorPath()), 0755);
  }

  // The roles' commands.
  ProcessSpec apply(std::map<std::string, std::string> extra = {}) const {
    return process(helper, {"--apply-update", plan, "--quiet"}, std::move(extra));
  }
  ProcessSpec prepare(const char* txid, const Version& v, std::map<std::string, std::string> extra = {}) {
    u.serve(v);
    return process(extractorPath(), {"--prepare-update", u.writeRequest(txid, v), "--quiet"}, std::move(extra));
  }
  ProcessSpec manager(std::vector<std::string> args, std::map<std::string, std::string> extra = {}) const {
    return process(u.root + "/uninstall", std::move(args), std::move(extra));
  }
  ProcessSpec uninstall(std::map<std::string, std::string> extra = {}) const {
    return manager({"--uninstall", "--quiet"}, std::move(extra));
  }
  ProcessSpec refresh(std::map<std::string, std::string> extra = {}) const {
    return manager({"--refresh-metadata", "--quiet"}, std::move(extra));
  }
  // The bundle's own manager bootstraps the records, as the launcher has it do.
  ProcessSpec bootstrap(std::map<std::string, std::string> extra = {}) const {
    return process(u.bundle + "/Contents/Resources/uninstall", {"--bootstrap-install", u.root, "--quiet"},
                std::move(extra));
  }
  // A freshly downloaded installer of version 1, run where it was saved.
  ProcessSpec installer(const std::string& saved, std::map<std::string, std::string> extra = {}) const {
    makeInstallerBundle(saved, metadataFor(u.v1.app), u.v1.src + ".tar.zst", "h1");
    return process(saved + "/Contents/MacOS/Installer", {}, std::move(extra));
  }

  // Runs `held` until it reaches `at`, runs `other` to its end meanwhile,
  // then lets `held` go. Both outcomes are recorded.
  void meet(const std::string& heldName, ProcessSpec held, const std::string& at, const std::string& otherName,
            const ProcessSpec& other) {
    Gate g = gate(at);
    for (auto& [k, v] : g.env()) held.env[k] = v;
    Running r(std::move(held));
    const bool reached = g.reached(r);
    EXPECT_TRUE(reached) << heldName << " ended before " << at;
    if (reached) outcomes.push_back(otherName + ": " + outcome(runProcess(other)));
    g.open();
    outcomes.push_back(heldName + ": " + outcome(r.finish()));
  }
  void runAlone(const std::string& name, const ProcessSpec& s) { outcomes.push_back(name + ": " + outcome(runProcess(s))); }
  static std::string outcome(const ProcessResult& r) {
    if (r.status == 0) return "ok";
    if (r.status > 128) return "killed";
    return r.lastErrLine();
  }

  std::string installedVersion() const { return apply_test::Install::versionAt(u.bundle); }
};

// --- what each row must end with ----------------------------------------------------

// An application that starts through its launcher, with records that match it.
void expectRunningInstall(const Roles& w, const std::string& version) {
  ASSERT_EQ(w.installedVersion(), version);
  const std::string line = version == "1.0.0" ? "Demo main is running" : "Demo 2 is running";
  auto started = runProcess(w.process(w.u.bundle + "/Contents/MacOS/launcher", {}));
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.out.find(line), std::string::npos) << started.out << started.err;
  auto m = extractor::loadAndValidateMacosManifest(w.u.root + "/.velmora-uninstall.json", w.u.root);
  ASSERT_TRUE(m) << extractor::errorName(m.error());
  EXPECT_EQ(m->version, version);
  EXPECT_EQ(m->app_bundle_path, w.u.bundle);
  EXPECT_EQ(readFile(w.u.root + "/uninstall"), readFile(w.u.bundle + "/Contents/Resources/uninstall"));
}

// After an ordinary run has swept: an install and nothing else of the
// system's own, besides `extra` ("apps/", "root/" or "se/" before a name).
void expectOnlyTheInstall(Roles& w, const std::string& hash, std::vector<std::string> extra = {}) {
  auto swept = runProcess(w.bootstrap());
  EXPECT_EQ(swept.status, 0) << swept.err;
  std::vector<std::string> want = {"apps/Demo.app",
                                   "root/.velmora-prepare.lock",
                                   "root/.velmora-uninstall.json",
                                   "root/self-extraction",
                                   "root/uninstall",
                                   "se/" + hash + ".recipe.json"};
  want.insert(want.end(), extra.begin(), extra.end());
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const auto& n : namesIn(w.u.apps)) got.push_back("apps/" + n);
  for (const auto& n : namesIn(w.u.root)) {
    if (n.starts_with(".velmora-prepare-") && !n.ends_with(".lock")) continue;  // the application's requests
    got.push_back("root/" + n);
  }
  for (const auto& n : namesIn(w.u.se)) got.push_back("se/" + n);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// After an uninstall: nothing of the system at all. An update request the
// application wrote is its own and may keep the root.
void expectNothingLeft(const Roles& w) {
  EXPECT_EQ(namesIn(w.u.apps), std::vector<std::string>{});
  for (const std::string& n : namesIn(w.u.root))
    EXPECT_TRUE(n.starts_with(".velmora-prepare-") && n.ends_with(".json") && !n.ends_with(".lock")) << n;
}

void expectPreparedForThePlan(const Roles& w) {
  EXPECT_TRUE(std::filesystem::is_directory(w.u.bundle + ".prepared-h2/Demo.app"));
  EXPECT_TRUE(exists(w.u.se + "/h2.recipe.json"));
  EXPECT_EQ(readFile(w.u.se + "/.velmora-prepared-update.json"), w.u.expectedRecord(w.u.v2));
}

void expectSuccessResult(const Roles& w) {
  const std::string doc = exists(w.result) ? readFile(w.result) : "";
  EXPECT_NE(doc.find("\"success\": true"), std::string::npos) << doc;
}

// --- the table ------------------------------------------------------------------------

struct Meeting {
  const char* label;
  std::function<void(Roles&)> meet;
  std::vector<std::string> outcomes;  // what each role reported, in the order they ended
  std::function<void(Roles&)> after;  // the state the roles leave
};
void PrintTo(const Meeting& m, std::ostream* os) { *os << m.label; }

// The applier is held in its wait for the parent (after its last check of
// the staged bundle, a spawn of the quarantine tool).
constexpr const char* kApplierWaits = "spawn:1:after";

class RolesMeet : public ::testing::TestWithParam<Meeting> {};

TEST_P(RolesMeet, EveryRoleEndsTruthfullyAndNothingIsLeft) {
  VELMORA_SKIP_WITHOUT_FAULT_HOOKS();
  const Meeting& m = GetParam();
  Roles w;
  m.meet(w);
  EXPECT_EQ(w.outcomes, m.outcomes);
  m.after(w);
  std::cout << m.label << " | " << ::testing::PrintToString(w.outcomes) << "\n";
}

void updatedToVersion2(Roles& w) {
  expectSuccessResult(w);
  expectRunningInstall(w, "2.0.0");
  EXPECT_FALSE(exists(w.plan));
  EXPECT_FALSE(exists(w.helper));
  // The result is the application's to read and delete.
  expectOnlyTheInstall(w, "h2", {"root/.velmora-update-" + std::string(kApplyTxid) + ".result.json"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, RolesMeet,
    ::testing::Values(
        Meeting{"same_plan_twice_while_the_parent_lives",
                [](Roles& w) {
                  w.writePlan();
                  w.meet("applier", w.apply(), kApplierWaits, "second applier", w.apply());
                },
                {"second applier: " + std::string(kBusy), "applier: ok"}, updatedToVersion2},
        Meeting{"same_plan_twice_the_second_held_at_its_lock",
                [](Roles& w) {
                  w.writePlan();
                  w.meet("applier", w.apply(), "lock:1:after", "second applier", w.apply());
                },
                {"second applier: " + std::string(kBusy), "applier: ok"}, updatedToVersion2},
        Meeting{"third_version_prepared_while_the_applier_waits",
                [](Roles& w) {
                  w.writePlan();
                  w.meet("applier", w.apply(), kApplierWaits, "preparer", w.prepare(kTxid2, w.v3));
                },
                {"preparer: " + std::string(kBusy), "applier: ok"}, updatedToVersion2},
        Meeting{"applier_runs_between_a_preparer's_checks_and_its_lock",
                [](Roles& w) {
                  w.writePlan();
                  w.meet("preparer", w.prepare(kTxid2, w.v3), "lock:1:before", "applier", w.apply());
                },
                {"applier: ok", "preparer: error: InvalidUpdateIdentity"}, updatedToVersion2},
        Meeting{"third_version_prepared_while_a_killed_applier's_plan_stands",
                [](Roles& w) {
                  w.writePlan();
                  w.runAlone("applier", w.apply({{"VELMORA_FAULT_KILL", kApplierWaits}}));
                  w.runAlone("preparer", w.prepare(kTxid2, w.v3));
                  expectPreparedForThePlan(w);
                  w.runAlone("applier again", w.apply());
                },
                {"applier: killed", "preparer: " + std::string(kBusy), "applier again: ok"}, updatedToVersion2},
        Meeting{"applier_killed_then_ordinary_use_and_an_uninstall",
                [](Roles& w) {
                  w.writePlan();
                  // Killed in its wait, with a temporary file of its own half written.
                  writeFile(w.u.root + "/.velmora-tmp-0123456789abcdef", "half");
                  w.runAlone("applier", w.apply({{"VELMORA_FAULT_KILL", kApplierWaits}}));
                  w.runAlone("bootstrap", w.bootstrap());
                  EXPECT_FALSE(exists(w.u.root + "/.velmora-tmp-0123456789abcdef"));
                  EXPECT_TRUE(exists(w.plan));  // kept for the application's re-run
                  expectRunningInstall(w, "1.0.0");
                  w.runAlone("uninstall", w.uninstall());
                },
                {"applier: killed", "bootstrap: ok", "uninstall: ok"}, expectNothingLeft},
        Meeting{"schema_1_applier_killed_then_an_uninstall",
                [](Roles& w) {
                  w.writePlan(1);
                  w.runAlone("applier", w.apply({{"VELMORA_FAULT_KILL", kApplierWaits}}));
                  EXPECT_TRUE(std::filesystem::is_directory(w.u.bundle + ".update-" + kApplyTxid));
                  w.runAlone("uninstall", w.uninstall());
                },
                {"applier: killed", "uninstall: ok"}, expectNothingLeft},
        Meeting{"uninstall_between_a_preparer's_checks_and_its_lock",
                [](Roles& w) {
                  w.meet("preparer", w.prepare(kTxid2, w.v3), "lock:1:before", "uninstall", w.uninstall());
                },
                {"uninstall: ok", "preparer: " + std::string(kBusy)}, expectNothingLeft},
        Meeting{"preparation_while_an_uninstall_holds_the_lock",
                [](Roles& w) {
                  w.meet("uninstall", w.uninstall(), "lock:1:after", "preparer", w.prepare(kTxid2, w.v3));
                },
                {"preparer: " + std::string(kBusy), "uninstall: ok"}, expectNothingLeft},
        Meeting{"uninstall_while_the_applier_waits",
                [](Roles& w) {
                  w.writePlan();
                  w.meet("applier", w.apply(), kApplierWaits, "uninstall", w.uninstall());
                },
                {"uninstall: ok", "applier: error: UpdateTargetMissing"}, expectNothingLeft},
        Meeting{"uninstall_with_data_while_the_applier_waits",
                [](Roles& w) {
                  w.writePlan();
                  w.meet("applier", w.apply(), kApplierWaits, "uninstall",
                         w.manager({"--uninstall", "--quiet", "--delete-data"}));
                },
                {"uninstall: ok", "applier: error: UpdateTargetMissing"}, expectNothingLeft},
        Meeting{"refresh_while_a_bootstrap_sweeps",
                [](Roles& w) {
                  // Held with its manifest's temporary file open.
                  w.meet("refresh", w.refresh(), "write:1:before", "bootstrap", w.bootstrap());
                },
                {"bootstrap: ok", "refresh: ok"},
                [](Roles& w) {
                  expectRunningInstall(w, "1.0.0");
                  expectOnlyTheInstall(w, "h1", {"apps/Demo.app.prepared-h2", "se/.velmora-prepared-update.json",
                                                 "se/h2.recipe.json"});
                }},
        Meeting{"bootstrap_while_a_refresh_holds_its_lock",
                [](Roles& w) { w.meet("bootstrap", w.bootstrap(), "lock:1:after", "refresh", w.refresh()); },
                {"refresh: ok", "bootstrap: ok"},
                [](Roles& w) {
                  expectRunningInstall(w, "1.0.0");
                  expectOnlyTheInstall(w, "h1", {"apps/Demo.app.prepared-h2", "se/.velmora-prepared-update.json",
                                                 "se/h2.recipe.json"});
                }},
        Meeting{"bootstrap_during_the_applier's_integration",
                [](Roles& w) {
                  w.writePlan();
                  // Held with the new manifest's temporary file open, after the swap.
                  Gate g = w.gate("write:1:before");
                  Running r(w.apply(g.env()));
                  ASSERT_TRUE(g.reached(r));
                  EXPECT_EQ(w.installedVersion(), "2.0.0");
                  w.outcomes.push_back("bootstrap: " + Roles::outcome(runProcess(w.bootstrap())));
                  g.open();
                  w.outcomes.push_back("applier: " + Roles::outcome(r.finish()));
                },
                {"bootstrap: ok", "applier: ok"}, updatedToVersion2},
        Meeting{"installer_run_again_while_the_applier_waits",
                [](Roles& w) {
                  w.writePlan();
                  w.meet("applier", w.apply(), kApplierWaits, "installer",
                         w.installer(w.u.dir / "Downloads/Demo.app"));
                },
                {"installer: " + std::string(kBusy), "applier: ok"},
                [](Roles& w) {
                  updatedToVersion2(w);
                  // The installer changed nothing, its own bundle included.
                  EXPECT_TRUE(exists(w.u.dir / "Downloads/Demo.app/Contents/MacOS/Installer"));
                  EXPECT_EQ(namesIn(w.u.dir / "Downloads"), std::vector<std::string>{"Demo.app"});
                }}),
    [](const auto& info) {
      std::string name = info.param.label;
      std::replace(name.begin(), name.end(), '\'', '_');
      return name;
    });

// An installer killed after its switch, before it publishes self-extraction:
// the application's first start finishes its work, and the first update
// takes the patch road.
TEST(RolesMeetInstaller, KilledInstallerIsFinishedByTheFirstStart) {
  VELMORA_SKIP_WITHOUT_FAULT_HOOKS();
  Update u;
  // A second install root of the same application, made by a killed installer.
  const std::string home = u.dir / "home2";
  const std::string bundle = u.dir / "Apps2/Demo.app";
  const std::string root = home + "/Library/Application Support/com.example.demo/stable";
  makeDirs(home);
  makeInstallerBundle(bundle, metadataFor(u.v1.app), u.v1.src + ".tar.zst", "h1");
  auto traceRun = [&](std::map<std::string, std::string> env) {
    env["HOME"] = home;
    env["PATH"] = u.dir / "fakebin" + ":" + toolsDir() + ":/usr/bin:/bin";
    ProcessSpec s;
    s.program = bundle + "/Contents/MacOS/Installer";
    s.args = {s.program};
    s.env = env;
    s.waitForDescendants = true;
    return runProcess(s);
  };
  // The rename that publishes self-extraction, found in a traced install of
  // a third root.
  {
    const std::string trace = u.dir / "trace";
    const std::string tracedBundle = u.dir / "Apps3/Demo.app";
    makeDirs(u.dir / "home3");
    makeInstallerBundle(tracedBundle, metadataFor(u.v1.app), u.v1.src + ".tar.zst", "h1");
    ProcessSpec s;
    s.program = tracedBundle + "/Contents/MacOS/Installer";
    s.args = {s.program};
    s.env = {{"HOME", u.dir / "home3"}, {"PATH", u.dir / "fakebin" + ":/usr/bin:/bin"},
             {"VELMORA_FAULT_TRACE", trace}};
    ASSERT_EQ(runProcess(s).status, 0);
    std::string killAt;
    for (const TracedOp& op : readFaultTrace(trace)) {
      if (op.op == "rename" && op.detail.ends_with("/self-extraction")) {
        killAt = faultKillAt(op, "before");
        break;
      }
    }
    ASSERT_FALSE(killAt.empty()) << readFile(trace);
    auto killed = traceRun({{"VELMORA_FAULT_KILL", killAt}});
    ASSERT_EQ(killed.status, 128 + 9) << killed.err;
  }
  EXPECT_TRUE(exists(root + "/self-extraction.partial/h1.recipe.json"));
  EXPECT_TRUE(exists(bundle + ".previous"));

  ProcessSpec launch;
  launch.program = bundle + "/Contents/MacOS/launcher";
  launch.args = {launch.program};
  launch.env = {{"HOME", home}, {"PATH", u.dir / "fakebin" + ":/usr/bin:/bin"}};
  launch.waitForDescendants = true;
  auto started = runProcess(launch);
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_NE(started.out.find("Demo main is running"), std::string::npos) << started.out << started.err;
  EXPECT_EQ(namesIn(u.dir / "Apps2"), std::vector<std::string>{"Demo.app"});
  EXPECT_EQ(namesIn(root), (std::vector<std::string>{".velmora-prepare.lock", ".velmora-uninstall.json",
                                                     "self-extraction", "uninstall"}));
  EXPECT_EQ(namesIn(root + "/self-extraction"), std::vector<std::string>{"h1.recipe.json"});
  auto m = extractor::loadAndValidateMacosManifest(root + "/.velmora-uninstall.json", root);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->app_bundle_path, bundle);

  // The first update takes the patch road.
  u.serve(u.v2);
  const std::string request = root + "/.velmora-prepare-" + std::string(kTxid) + ".json";
  writeFile(request, requestDocument(kTxid, "2.0.0", "h2", u.v2.tar, u.baseUrl, root, bundle));
  ProcessSpec prep;
  prep.program = extractorPath();
  prep.args = {prep.program, "--prepare-update", request, "--quiet"};
  prep.env = launch.env;
  auto p = runProcess(prep);
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");  // no fallback notice
  for (const std::string& t : u.fetched()) EXPECT_EQ(t.find(kArtifact), std::string::npos) << t;
}

}  // namespace

// Stale state and leftovers of killed runs, as users leave them, met by the
// real executables: a preparation damaged after it finished never blocks a
// later one, a run killed at any file operation leaves nothing that the next
// run of the same role does not remove, and an uninstall takes the staged
// copies and the lock with it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "extractor/prepare_update/prepare_e2e_fixture.h"
#include "support/fault_trace.h"

namespace {

using namespace prepare_e2e;

constexpr int kKilled = 128 + SIGKILL;
constexpr const char* kTemp = ".velmora-tmp-*";

bool isTemp(const std::string& name) {
  return name.size() == 29 && name.starts_with(".velmora-tmp-") &&
         name.find_first_not_of("0123456789abcdef", 13) == std::string::npos;
}

// A transaction id of its own for each step of a sequence.
std::string txidFor(std::size_t step) { return std::string(31, 'a') + static_cast<char>('0' + step); }

// An installed version 1 and two versions to prepare, B (h2) and C (h3).
struct World {
  Update u{true};
  Version v3 = u.version("h3", "3.0.0", "#!/bin/sh\necho \"Demo 3 is running\"\n");

  const Version& target(char c) const { return c == 'B' ? u.v2 : v3; }
  ProcessResult prepare(const std::string& txid, const Version& v, std::map<std::string, std::string> env = {}) {
    u.serve(v);
    return u.prepare(txid.c_str(), v, std::move(env));
  }

  // What the roles leave where they write: beside the bundle, in the install
  // root and in self-extraction. Temporary files show as kTemp; the update
  // requests are the application's and left out.
  std::vector<std::string> snapshot() const {
    std::vector<std::string> out;
    auto add = [&out](const std::string& where, const std::string& dir) {
      for (const std::string& n : namesIn(dir)) {
        if (n.starts_with(".velmora-prepare-") && n.ends_with(".json")) continue;
        out.push_back(where + (isTemp(n) ? std::string(kTemp) : n));
      }
    };
    add("apps/", std::filesystem::path(u.bundle).parent_path().string());
    add("root/", u.root);
    add("se/", u.se);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The snapshot of an install on which `v` is prepared, with `beside` also
  // next to the bundle.
  static std::vector<std::string> prepared(const Version& v, std::vector<std::string> beside = {}) {
    const std::string& h = v.app.hash;
    std::vector<std::string> out = {"apps/Demo.app",
                                    "apps/Demo.app.prepared-" + h,
                                    "root/.velmora-prepare.lock",
                                    "root/.velmora-uninstall.json",
                                    "root/self-extraction",
                                    "root/uninstall",
                                    "se/.velmora-prepared-update.json",
                                    "se/h1.recipe.json",
                                    "se/" + h + ".recipe.json"};
    for (auto& b : beside) out.push_back("apps/" + b);
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> installed() {
    return {"apps/Demo.app", "root/.velmora-prepare.lock", "root/.velmora-uninstall.json", "root/self-extraction",
            "root/uninstall", "se/h1.recipe.json"};
  }
};

// --- a finished preparation, damaged ------------------------------------------------

struct Damage {
  const char* label;
  void (*damage)(World&);
  // Targets requested after the damage, in order.
  const char* steps = "BBC";
  // Trees (under the temporary directory) that must stay as the damage left them.
  std::vector<std::string> untouched = {};
  // Entries beside the bundle that are not the system's own and stay.
  std::vector<std::string> keptBeside = {};
};
void PrintTo(const Damage& d, std::ostream* os) { *os << d.label; }

void editRecord(World& w, const std::string& from, const std::string& to) {
  std::string r = readFile(w.u.se + "/.velmora-prepared-update.json");
  auto at = r.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  r.replace(at, from.size(), to);
  writeFile(w.u.se + "/.velmora-prepared-update.json", r);
}

class DamagedPreparation : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedPreparation, NeverBlocksALaterRequest) {
  const Damage& d = GetParam();
  World w;
  auto first = w.prepare(kTxid, w.v3);
  ASSERT_EQ(first.status, 0) << first.err;
  d.damage(w);
  std::map<std::string, std::vector<std::string>> kept;
  for (const auto& t : d.untouched) kept[t] = listTree(w.u.dir / t);

  char last = 0;  // the damaged preparation counts as none
  for (std::size_t i = 0; d.steps[i] != '\0'; ++i) {
    const char c = d.steps[i];
    SCOPED_TRACE(std::string("step ") + std::to_string(i) + ": " + c);
    const std::size_t before = w.u.server.requests().size();
    auto r = w.prepare(txidFor(i), w.target(c));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no fallback, no warning
    EXPECT_EQ(w.u.server.requests().size() == before, c == last) << "reused exactly when prepared just before";
    EXPECT_EQ(w.snapshot(), World::prepared(w.target(c), d.keptBeside));
    w.u.expectPrepared(w.target(c));
    last = c;
  }
  for (const auto& [t, tree] : kept) EXPECT_EQ(listTree(w.u.dir / t), tree) << t;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedPreparation,
    ::testing::Values(
        Damage{"stage_deleted", [](World& w) { removeTree(w.u.bundle + ".prepared-h3"); }},
        Damage{"finder_file_beside_the_staged_bundle",
               [](World& w) { writeFile(w.u.bundle + ".prepared-h3/.DS_Store", "finder"); }},
        Damage{"finder_file_inside_the_staged_bundle",
               [](World& w) { writeFile(w.u.bundle + ".prepared-h3/Demo.app/.DS_Store", "finder"); }},
        Damage{"finder_file_then_the_same_version",
               [](World& w) { writeFile(w.u.bundle + ".prepared-h3/.DS_Store", "finder"); }, "CBC"},
        Damage{"recipe_deleted", [](World& w) { removeTree(w.u.se + "/h3.recipe.json"); }},
        Damage{"recipe_deleted_then_the_same_version", [](World& w) { removeTree(w.u.se + "/h3.recipe.json"); },
               "CBC"},
        Damage{"recipe_changed",
               [](World& w) { writeFile(w.u.se + "/h3.recipe.json", readFile(w.u.se + "/h3.recipe.json") + " "); }},
        // The stage stays where the app was: that folder is not the app's any more.
        Damage{"app_moved",
               [](World& w) {
                 makeDirs(w.u.dir / "Moved");
                 std::filesystem::rename(w.u.bundle, w.u.dir / "Moved/Demo.app");
                 w.u.bundle = w.u.dir / "Moved/Demo.app";
               },
               "BBC", {"Applications"}},
        // Nothing is looked for where a record says: only at the system's names.
        Damage{"record_names_a_folder_of_the_user",
               [](World& w) {
                 writeFile(w.u.dir / "Documents/Demo.app/letter.txt", "mine");
                 editRecord(w, w.u.bundle + ".prepared-h3", w.u.dir / "Documents");
                 editRecord(w, w.u.se + "/h3.recipe.json", w.u.dir / "Documents/Demo.app/letter.txt");
               },
               "BBC", {"Documents"}},
        Damage{"stage_replaced_by_a_link",
               [](World& w) {
                 std::filesystem::rename(w.u.bundle + ".prepared-h3", w.u.dir / "elsewhere");
                 std::filesystem::create_symlink(w.u.dir / "elsewhere", w.u.bundle + ".prepared-h3");
               },
               "BB", {"elsewhere"}, {"Demo.app.prepared-h3"}}),
    [](const auto& info) { return std::string(info.param.label); });

// --- runs killed at a file operation --------------------------------------------------

// Picks the traced operation to kill at.
using Locator = std::function<const TracedOp*(const std::vector<TracedOp>&)>;

// The `nth` operation of a kind on `detail` (a final '*' matches any rest).
Locator at(std::string op, std::string detail, int nth = 1) {
  return [=](const std::vector<TracedOp>& ops) -> const TracedOp* {
    int seen = 0;
    for (const TracedOp& t : ops) {
      bool match = detail.ends_with('*') ? t.detail.starts_with(detail.substr(0, detail.size() - 1))
                                         : t.detail == detail;
      if (t.op == op && match && ++seen == nth) return &t;
    }
    return nullptr;
  };
}

// The first write into the patch download: downloads end with a flush that
// no rename follows, unlike the atomic writes of documents.
Locator downloadWrite() {
  return [](const std::vector<TracedOp>& ops) -> const TracedOp* {
    for (std::size_t i = 0; i + 1 < ops.size(); ++i) {
      if (ops[i].op != "fsync" || ops[i + 1].op == "rename" || i == 0 || ops[i - 1].op != "write") continue;
      std::size_t first = i - 1;
      while (first > 0 && ops[first - 1].op == "write") --first;
      return &ops[first];
    }
    return nullptr;
  };
}

// The `nth` write after the first directory made with a name starting `prefix`.
Locator writeAfterMkdir(std::string prefix, int nth) {
  return [=](const std::vector<TracedOp>& ops) -> const TracedOp* {
    bool made = false;
    int seen = 0;
    for (const TracedOp& t : ops) {
      if (t.op == "mkdir" && t.detail.starts_with(prefix)) made = true;
      if (made && t.op == "write" && ++seen == nth) return &t;
    }
    return nullptr;
  };
}

enum class Role { Prepare, PrepareOverObsolete, Install, Bootstrap };

// One role's run as the kill table drives it: what the world holds before
// it, the run itself (the same command for the killed and the clean run) and
// what a finished run leaves.
struct RoleRun {
  Role role;
  void arrange(World& w) const {
    switch (role) {
      case Role::Prepare: break;
      case Role::PrepareOverObsolete: ASSERT_EQ(w.prepare(kTxid, w.v3).status, 0); break;
      case Role::Install: break;
      case Role::Bootstrap:
        // The records are gone, which is when the launcher bootstraps.
        makeSampleApp(w.u.dir / "Bundle", w.u.v1.app);
        removeTree(w.u.root + "/uninstall");
        removeTree(w.u.root + "/.velmora-uninstall.json");
        break;
    }
  }
  ProcessResult run(World& w, std::map<std::string, std::string> env, int attempt) const {
    switch (role) {
      case Role::Prepare: return w.prepare(kTxid, w.v3, std::move(env));
      case Role::PrepareOverObsolete: return w.prepare(kTxid2, w.u.v2, std::move(env));
      case Role::Install: {
        // Each attempt from a freshly downloaded installer.
        std::string installer = w.u.dir / ("Downloads" + std::to_string(attempt) + "/Demo.app");
        makeInstallerBundle(installer, metadataFor(w.u.v1.app), w.u.v1.src + ".tar.zst", "h1");
        return w.u.run(installer + "/Contents/MacOS/Installer", {}, std::move(env));
      }
      case Role::Bootstrap:
        return w.u.run(w.u.dir / "Bundle/Demo.app/Contents/Resources/uninstall",
                       {"--bootstrap-install", w.u.root, "--quiet"}, std::move(env));
    }
    return {};
  }
  std::vector<std::string> finished(const World& w) const {
    switch (role) {
      case Role::Prepare: return World::prepared(w.v3);
      case Role::PrepareOverObsolete: return World::prepared(w.u.v2);
      default: return World::installed();
    }
  }
};

struct Kill {
  const char* label;
  Role role;
  Locator point;
  const char* when;
  // What the killed run leaves that a finished one does not; the next run
  // of the role removes it.
  std::vector<std::string> left;
};
void PrintTo(const Kill& k, std::ostream* os) { *os << k.label; }

class KilledRun : public ::testing::TestWithParam<Kill> {};

TEST_P(KilledRun, LeavesNothingAfterTheNextRun) {
  VELMORA_SKIP_WITHOUT_FAULT_HOOKS();
  const Kill& k = GetParam();
  const RoleRun role{k.role};

  // The operations of an undisturbed run, in a world of the same shape.
  std::string killAt;
  {
    World traced;
    role.arrange(traced);
    std::string trace = traced.u.dir / "trace";
    auto r = role.run(traced, {{"VELMORA_FAULT_TRACE", trace}}, 0);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<TracedOp> ops = readFaultTrace(trace);
    const TracedOp* op = k.point(ops);
    ASSERT_NE(op, nullptr) << readFile(trace);
    killAt = faultKillAt(*op, k.when);
  }

  World w;
  role.arrange(w);
  auto killed = role.run(w, {{"VELMORA_FAULT_KILL", killAt}}, 1);
  ASSERT_EQ(killed.status, kKilled) << killAt << "\n" << killed.err;
  auto left = w.snapshot();
  for (const auto& l : k.left) EXPECT_NE(std::find(left.begin(), left.end(), l), left.end()) << l;

  const std::size_t before = w.u.server.requests().size();
  auto clean = role.run(w, {}, 2);
  EXPECT_EQ(clean.status, 0) << clean.err;
  if (k.role == Role::Prepare || k.role == Role::PrepareOverObsolete) {
    EXPECT_EQ(clean.err, "");  // the retry takes the patch again, never the full archive
    for (std::size_t i = before; i < w.u.server.requests().size(); ++i)
      EXPECT_EQ(w.u.server.requests()[i].target.find(kArtifact), std::string::npos);
  }
  EXPECT_EQ(w.snapshot(), role.finished(w));
}

const std::string kStage = std::string("apps/Demo.app.prepare-") + kTxid;
const std::string kStage2 = std::string("apps/Demo.app.prepare-") + kTxid2;
const std::string kPartial = std::string("se/.patch-") + kTxid + "-0.partial";
const std::string kSeTemp = std::string("se/") + kTemp;
const std::string kRootTemp = std::string("root/") + kTemp;

INSTANTIATE_TEST_SUITE_P(
    Table, KilledRun,
    ::testing::Values(
        Kill{"prepare_during_the_patch_download", Role::Prepare, downloadWrite(), "after", {kPartial}},
        Kill{"prepare_during_the_extraction", Role::Prepare, writeAfterMkdir("Demo.app.prepare-", 2), "after",
             {kStage, kPartial}},
        Kill{"prepare_at_the_base_recipe_rename", Role::Prepare, at("rename", "h1.recipe.json"), "before", {kSeTemp}},
        Kill{"prepare_at_the_stage_publication", Role::Prepare, at("rename", "Demo.app.prepared-h3"), "before",
             {kStage}},
        Kill{"prepare_at_the_record_rename", Role::Prepare, at("rename", ".velmora-prepared-update.json"), "before",
             {kSeTemp}},
        Kill{"obsolete_removal_after_the_record", Role::PrepareOverObsolete,
             at("unlink", ".velmora-prepared-update.json"), "after",
             {"apps/Demo.app.prepared-h3", "se/h3.recipe.json"}},
        Kill{"obsolete_removal_after_the_stage_move", Role::PrepareOverObsolete, at("rename", "Demo.app.prepare-*"),
             "after", {kStage2, "se/h3.recipe.json"}},
        Kill{"obsolete_removal_inside_the_stage", Role::PrepareOverObsolete, at("unlink", "Resources"), "after",
             {kStage2, "se/h3.recipe.json"}},
        Kill{"obsolete_removal_before_the_recipe", Role::PrepareOverObsolete, at("unlink", "h3.recipe.json"),
             "before", {"se/h3.recipe.json"}},
        Kill{"install_at_the_manager_copy", Role::Install, at("rename", "uninstall"), "before", {kRootTemp}},
        Kill{"install_at_the_manifest", Role::Install, at("rename", ".velmora-uninstall.json"), "before",
             {kRootTemp}},
        Kill{"bootstrap_at_the_manager_copy", Role::Bootstrap, at("rename", "uninstall"), "before", {kRootTemp}},
        Kill{"bootstrap_at_the_manifest", Role::Bootstrap, at("rename", ".velmora-uninstall.json"), "before",
             {kRootTemp}}),
    [](const auto& info) { return std::string(info.param.label); });

// A live applier (it holds its plan's lock) owns the install's records and
// self-extraction and may be writing its own temporary files in the root:
// an installer run meanwhile changes nothing. Once the applier is gone the
// next run sweeps them, although its plan still stands.
TEST(Leftovers, InstallerLeavesALiveApplierAlone) {
  World w;
  const RoleRun install{Role::Install};
  std::string temp = w.u.root + "/.velmora-tmp-0123456789abcdef";
  std::string plan = w.u.root + "/.velmora-update-" + std::string(kTxid) + ".json";
  writeFile(temp, "");
  writeFile(plan, "{}");
  const auto before = w.snapshot();
  int held = ::open(plan.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto refused = install.run(w, {}, 1);
  EXPECT_EQ(refused.lastErrLine(), "error: UpdatePreparationBusy");
  EXPECT_EQ(w.snapshot(), before);
  ::close(held);
  ASSERT_EQ(install.run(w, {}, 2).status, 0);
  EXPECT_FALSE(exists(temp));
  removeTree(plan);
  EXPECT_EQ(w.snapshot(), World::installed());
}

// --- uninstall ------------------------------------------------------------------------

struct UninstallCase {
  const char* label;
  std::vector<std::string> args;
  bool preparationHoldsLock = false;
  bool planStands = false;
  bool applierLive = false;  // the plan's lock is held
  // What stays in the install root; nothing means it is gone.
  std::vector<std::string> rootAfter = {};
};
void PrintTo(const UninstallCase& c, std::ostream* os) { *os << c.label; }

class UninstallLeftovers : public ::testing::TestWithParam<UninstallCase> {};

TEST_P(UninstallLeftovers, TakesTheStagedCopiesAndTheLock) {
  const UninstallCase& c = GetParam();
  Update u;  // the real manager in the install root
  const std::string& b = u.bundle;
  // The system's own copies of the bundle, one holding a read-only directory.
  makeDirs(b + ".prepared-h2/Demo.app/Contents");
  makeDirs(b + ".prepare-" + kTxid + "/Demo.app");
  makeDirs(b + ".previous/Contents/MacOS");
  writeFile(b + ".previous/Contents/MacOS/launcher", "old");
  ::chmod((b + ".previous/Contents/MacOS").c_str(), 0555);
  // Names that are not the system's, and a link at one of its names.
  makeDirs(b + ".prepared-H2");
  makeDirs(b + ".prepare-0123");
  makeDirs(u.apps + "/Other.app.previous");
  writeFile(u.dir / "elsewhere/keep", "mine");
  std::filesystem::create_symlink(u.dir / "elsewhere", b + ".prepared-h7");
  // Leftovers of killed atomic writes.
  writeFile(u.root + "/.velmora-tmp-0123456789abcdef", "");
  writeFile(u.se + "/.velmora-tmp-fedcba9876543210", "");
  // A dead applier's plan, helper copy, result and schema-1 stage.
  const std::string plan = u.root + "/.velmora-update-" + std::string(kTxid) + ".json";
  if (c.planStands) {
    writeFile(plan, "{}");
    writeFile(u.root + "/velmora-update-" + std::string(kTxid), "helper");
    writeFile(u.root + "/.velmora-update-" + std::string(kTxid) + ".result.json", "{}");
    makeDirs(b + ".update-" + kTxid + "/Contents");
  }
  int live = -1;
  if (c.applierLive) {
    live = ::open(plan.c_str(), O_RDONLY);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
  }

  int held = -1;
  if (c.preparationHoldsLock) {
    held = ::open((u.root + "/.velmora-prepare.lock").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  }
  auto r = u.run(u.root + "/uninstall", c.args);
  if (held >= 0) ::close(held);
  if (live >= 0) ::close(live);
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<std::string> apps{"Demo.app.prepare-0123", "Demo.app.prepared-H2", "Demo.app.prepared-h7",
                                "Other.app.previous"};
  if (c.applierLive) {
    // The live applier's stage and the copies beside it are its to clear.
    apps = {"Demo.app.prepare-0123", "Demo.app.prepare-" + std::string(kTxid), "Demo.app.prepared-H2",
            "Demo.app.prepared-h2", "Demo.app.prepared-h7", "Demo.app.previous",
            "Demo.app.update-" + std::string(kTxid), "Other.app.previous"};
  }
  EXPECT_EQ(namesIn(u.apps), apps);
  EXPECT_EQ(listTree(u.dir / "elsewhere"), std::vector<std::string>{"keep"});
  std::vector<std::string> rootAfter;
  for (const auto& n : namesIn(u.root)) rootAfter.push_back(isTemp(n) ? kTemp : n);
  EXPECT_EQ(rootAfter, c.rootAfter);
  EXPECT_EQ(exists(u.root), !c.rootAfter.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UninstallLeftovers,
    ::testing::Values(
        UninstallCase{"keeping_data", {"--quiet"}},
        UninstallCase{"with_data", {"--quiet", "--delete-data"}},
        UninstallCase{"keeping_data_while_a_preparation_runs", {"--quiet"}, true, false, false,
                      {".velmora-prepare.lock", kTemp}},
        UninstallCase{"with_data_while_a_preparation_runs", {"--quiet", "--delete-data"}, true, false, false,
                      {".velmora-prepare.lock"}},
        UninstallCase{"keeping_data_after_an_applier_was_killed", {"--quiet"}, false, true},
        UninstallCase{"keeping_data_while_an_applier_runs", {"--quiet"}, false, true, true,
                      {kTemp, ".velmora-update-" + std::string(kTxid) + ".json",
                       ".velmora-update-" + std::string(kTxid) + ".result.json",
                       "velmora-update-" + std::string(kTxid)}}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

// The applier's whole command in this process, with the helper's path given
// and a scripted opener: what each road writes, deletes and reopens.
#include "extractor/apply/run.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "extractor/apply/apply_test_fixture.h"

namespace {

using namespace apply_test;
using extractor::ApplyUpdatePhase;
using extractor::ApplyUpdatePlan;
using extractor::ApplyUpdateSettings;
using extractor::Error;

// Lists one level, with a slash after real directories; a symlink to a directory gets none,
// because is_directory follows links. Sorting is needed since directory_iterator gives no fixed
// order.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Expected {
  bool success;
  ApplyUpdatePhase phase;
  const char* message;
};

// One row describes a whole run: `arrange` spoils the setup, and the other fields state what must
// be left afterwards. The defaults of the last two fields let most rows leave them out.
struct RunCase {
  const char* label;
  int schema;
  void (*arrange)(Install&, ApplyUpdatePlan&, ApplyUpdateSettings&);
  std::optional<Error> error;      // none: success
  std::optional<Expected> result;  // none: no result document
  bool planKept;
  bool helperKept;
  bool opened;
  const char* stderrHas = "";
  bool genuineHelper = true;
};
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.label; }

class ApplyRun : public ::testing::TestWithParam<RunCase> {};

// The order of the setup matters. The plan and settings are made first, `arrange` may then change
// both, and the plan file is written last, so the command loads the changed plan.
TEST_P(ApplyRun, Road) {
  const RunCase& c = GetParam();
  Install i;
  auto plan = c.schema == 1 ? i.retainedPlan() : i.preparedPlan();
  auto settings = i.settings();
  // The genuine name is velmora-update-<transaction id> inside the install root; the other road
  // uses a plain `extractor` outside it.
  const std::string helper = c.genuineHelper ? i.root + "/velmora-update-" + i.txid : i.dir / "extractor";
  // The command runs in this process, so this file is never executed. It stands for the helper's
  // path and shows whether the run deletes it.
  writeFile(helper, "helper", 0755);
  settings.executablePath = helper;
  c.arrange(i, plan, settings);
  writeFile(i.planPath, planJson(plan));

  testing::internal::CaptureStderr();
  auto r = extractor::runApplyUpdateManager(i.planPath, settings);
  const std::string err = testing::internal::GetCapturedStderr();

  if (c.error) {
    ASSERT_FALSE(r);
    EXPECT_EQ(extractor::errorName(r.error()), extractor::errorName(*c.error)) << err;
  } else {
    EXPECT_TRUE(r) << extractor::errorName(r.error()) << err;
  }
  if (c.result) {
    ASSERT_TRUE(exists(i.resultPath));
    // The expected text comes from the same serializer, so this checks the success flag, phase and
    // message; ResultDocumentBytes pins the format itself.
    EXPECT_EQ(readFile(i.resultPath),
              extractor::serializeApplyUpdateResult(plan, c.result->success, c.result->phase, c.result->message));
  } else {
    // Rows that put a directory at the result path leave it there, so a directory does not count
    // as a result document.
    EXPECT_FALSE(exists(i.resultPath) && !std::filesystem::is_directory(i.resultPath));
  }
  EXPECT_EQ(exists(i.planPath), c.planKept);
  EXPECT_EQ(exists(helper), c.helperKept);
  // `opened()` first waits for the started openers. Comparing the whole list also catches a bundle
  // opened twice.
  EXPECT_EQ(i.opened(), c.opened ? std::vector<std::string>{i.bundle} : std::vector<std::string>{});
  EXPECT_NE(err.find(c.stderrHas), std::string::npos) << err;
  // A failed publication leaves no temporary file behind.
  for (const std::string& name : entries(i.root)) {
    // Matches names of exactly 16 lowercase hex digits: `0123456789abcdef` would fail the test,
    // while `uninstall` passes on its length.
    EXPECT_FALSE(name.size() == 16 && name.find_first_not_of("0123456789abcdef") == std::string::npos) << name;
  }
}

// A scripted `xattr` that runs `script` in the middle of the transaction.
void duringStaging(Install& i, ApplyUpdateSettings& s, const std::string& script) {
  writeFile(i.dir / "xbin/xattr", "#!/bin/sh\n" + script + "\n", 0755);
  // The scripted directory goes ahead of the system ones, so its `xattr` is found first. The
  // settings hold a pointer to this map, not a copy, so `i` must outlive the run.
  i.env["PATH"] = i.dir / "xbin" + ":/usr/bin:/bin";
  s.env = &i.env;
}

// A lambda without captures converts to the function pointer that RunCase stores.
constexpr auto kAsIs = [](Install&, ApplyUpdatePlan&, ApplyUpdateSettings&) {};

INSTANTIATE_TEST_SUITE_P(
    Table, ApplyRun,
    ::testing::Values(
        RunCase{"unknown_schema_touches_only_the_helper", 1,
                [](Install&, ApplyUpdatePlan& p, ApplyUpdateSettings&) { p.schema_version = 3; },
                Error::InvalidUpdatePlan, std::nullopt, true, false, false,
                "Warning: Refusing to relaunch an unvalidated update target: error.InvalidUpdatePlan"},
        RunCase{"prepared_record_missing", 2,
                [](Install& i, ApplyUpdatePlan&, ApplyUpdateSettings&) {
                  removeTree(i.selfExtraction + "/.velmora-prepared-update.json");
                },
                Error::InvalidPreparedUpdate,
                Expected{false, ApplyUpdatePhase::Validating, "InvalidPreparedUpdate"}, false, false, true},
        RunCase{"prepared_record_missing_not_the_helper", 2,
                [](Install& i, ApplyUpdatePlan&, ApplyUpdateSettings&) {
                  // Same damage as in the row above, but run under another name: the plan stays,
                  // no result is written and nothing is opened. With a valid plan, the wrong name
                  // is instead reported in a result document, as
                  // valid_plan_run_by_another_executable shows.
                  removeTree(i.selfExtraction + "/.velmora-prepared-update.json");
                },
                Error::InvalidPreparedUpdate, std::nullopt, true, true, false, "", false},
        RunCase{"result_path_is_a_directory", 1,
                [](Install& i, ApplyUpdatePlan&, ApplyUpdateSettings&) { makeDirs(i.resultPath); },
                Error::InvalidUpdatePath, std::nullopt, false, false, true},
        RunCase{"valid_plan_run_by_another_executable", 1, kAsIs, Error::InvalidUpdateHelper,
                Expected{false, ApplyUpdatePhase::Validating, "InvalidUpdateHelper"}, false, true, true, "", false},
        RunCase{"application_never_exits", 1,
                [](Install&, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
                  // The test's own process is alive for the whole run, so the wait must time out;
                  // the fixture's single wait round keeps that short. The old application still
                  // counts as running, and the row expects no second opening.
                  p.parent_pid = static_cast<std::uint32_t>(::getpid());
                },
                Error::ParentProcessWaitTimedOut,
                Expected{false, ApplyUpdatePhase::WaitingForParent, "ParentProcessWaitTimedOut"}, false, false,
                false},
        RunCase{"corrupt_retained_archive", 1,
                [](Install&, ApplyUpdatePlan& p, ApplyUpdateSettings&) { writeFile(p.retained_tar_path, "short"); },
                Error::UnexpectedEndOfStream,
                Expected{false, ApplyUpdatePhase::Extracting, "UnexpectedEndOfStream"}, false, false, true},
        RunCase{"launch_fails_and_is_rolled_back", 1,
                [](Install&, ApplyUpdatePlan&, ApplyUpdateSettings& s) { s.openProgram = "/nonexistent/open"; },
                Error::FileNotFound, Expected{false, ApplyUpdatePhase::Launching, "FileNotFound"}, false, false,
                false, "Warning: Could not relaunch the previous application after update failure: error.FileNotFound"},
        RunCase{"failure_result_cannot_be_written", 1,
                [](Install& i, ApplyUpdatePlan& p, ApplyUpdateSettings& s) {
                  // Two faults are combined: the live parent makes the update fail, and the
                  // directory then blocks the report of that failure. The returned error must stay
                  // the timeout, with IsDir appearing in stderr alone.
                  p.parent_pid = static_cast<std::uint32_t>(::getpid());
                  // The directory has to appear during the run, because one present from the start
                  // is refused as InvalidUpdatePath, as result_path_is_a_directory shows. The
                  // child `taken` keeps it from being empty.
                  duringStaging(i, s, "mkdir -p " + shellQuote(i.resultPath + "/taken"));
                },
                Error::ParentProcessWaitTimedOut, std::nullopt, false, false, false,
                "ERROR: Could not publish update failure result: error.IsDir"},
        RunCase{"success_result_cannot_be_written", 1,
                [](Install& i, ApplyUpdatePlan&, ApplyUpdateSettings& s) {
                  // Here nothing else goes wrong, so the application is opened and the plan and
                  // helper are removed. The run still returns IsDir, since the retry after the
                  // cleanup meets the same directory.
                  duringStaging(i, s, "mkdir -p " + shellQuote(i.resultPath + "/taken"));
                },
                Error::IsDir, std::nullopt, false, false, true,
                "Warning: Will retry update result publication after cleanup: error.IsDir"},
        RunCase{"success", 2, kAsIs, std::nullopt,
                Expected{true, ApplyUpdatePhase::Complete, "Update applied successfully."}, false, false, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ApplyRunDetails, PlanThatCannotBeLoadedTouchesNothing) {
  Install i;
  auto plan = i.retainedPlan();
  const std::string helper = i.root + "/velmora-update-" + i.txid;
  writeFile(helper, "helper", 0755);
  auto settings = i.settings();
  settings.executablePath = helper;
  // The plan file is deliberately never written. The snapshot includes the helper, so the
  // comparison shows that even a genuine helper stays when no plan could be loaded, unlike in
  // unknown_schema_touches_only_the_helper.
  auto before = listTree(i.dir.path());
  auto r = extractor::runApplyUpdateManager(i.planPath, settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidUpdatePath);
  EXPECT_EQ(listTree(i.dir.path()), before);
  EXPECT_TRUE(i.opened().empty());
}

TEST(ApplyRunDetails, ResultDocumentBytes) {
  Install i;
  auto plan = i.basePlan();
  // The quotes make the version need JSON escaping, which the expected bytes show as \\\" in the
  // source and \" in the file.
  plan.version = "2.0.0 \"beta\"";
  ASSERT_TRUE(extractor::publishApplyUpdateResult(plan, false, ApplyUpdatePhase::ValidatingPayload,
                                                  "InvalidUpdateIdentity"));
  EXPECT_EQ(readFile(i.resultPath),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"transaction_id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"success\": false,\n"
            "  \"phase\": \"validating_payload\",\n"
            "  \"message\": \"InvalidUpdateIdentity\",\n"
            "  \"identifier\": \"com.example.demo\",\n"
            "  \"channel\": \"stable\",\n"
            "  \"version\": \"2.0.0 \\\"beta\\\"\",\n"
            "  \"hash\": \"h2\"\n"
            "}");
  // Written over an earlier document; nothing else is left in the root.
  ASSERT_TRUE(extractor::publishApplyUpdateResult(plan, true, ApplyUpdatePhase::Complete, "ok"));
  EXPECT_NE(readFile(i.resultPath).find("\"success\": true"), std::string::npos);
  // basePlan writes no files, so the root holds the install records, the self-extraction directory
  // and the one result document. A leftover temporary file would appear as an extra entry.
  EXPECT_EQ(entries(i.root), (std::vector<std::string>{".velmora-uninstall.json",
                                                       ".velmora-update-" + i.txid + ".result.json",
                                                       "self-extraction/", "uninstall"}));
}

// What a committed update leaves in self-extraction.
TEST(ApplyRunDetails, StaleStateAfterCommit) {
  // `kept` is in the sorted form `entries` returns, with a slash after directories.
  struct Row {
    int schema;
    std::vector<std::string> kept;
  };
  for (const Row& row : {Row{2, {"dir.tar/", "h2.recipe.json", "notes.txt"}},
                         Row{1, {"dir.tar/", "h2.tar", "notes.txt"}}}) {
    SCOPED_TRACE(row.schema);
    Install i;
    auto plan = row.schema == 1 ? i.retainedPlan() : i.preparedPlan();
    const std::string& se = i.selfExtraction;
    for (const char* name : {"h1.tar", "h2.tar", "h1.recipe.json", "current.recipe.json", "h1.tar.previous",
                             ".h2.x.tar.zst", "p.partial", ".velmora-prepared-update.json",
                             ".velmora-prepared-update.json.previous", "notes.txt"}) {
      // Files the plan already made, such as h2.tar for schema 1 or the prepared-update record for
      // schema 2, keep their real content; the other names get a dummy.
      if (!exists(se + "/" + name)) writeFile(se + "/" + name, "x");
    }
    // The name looks like an old archive, but a directory must be refused with a warning and left
    // in place.
    makeDirs(se + "/dir.tar");
    testing::internal::CaptureStderr();
    extractor::cleanStaleCommittedUpdateState(plan);
    // The exact match also proves that the other removals are silent and that notes.txt, which is
    // kept, causes no warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Refusing to remove non-file update state: dir.tar\n");
    // The schema decides about h2.tar: it is the retained archive of a schema 1 plan and stays,
    // but is stale under schema 2, where the recipe stays instead.
    EXPECT_EQ(entries(se), row.kept);
  }
}

TEST(ApplyRunDetails, PreviousBundleRemoval) {
  TempDir d;
  writeFile(d / "Old.app.previous/Contents/x", "x");
  // Without write permission on the directory, an ordinary user cannot unlink the file inside it,
  // so the removal has to cope with read-only directories in the old bundle.
  ASSERT_EQ(::chmod((d / "Old.app.previous/Contents").c_str(), 0555), 0);
  writeFile(d / "File.app.previous", "x");
  testing::internal::CaptureStderr();
  // Three cases in turn: a directory is removed, a plain file is refused and a missing path is
  // passed over.
  for (const char* name : {"Old.app.previous", "File.app.previous", "Missing.app.previous"}) {
    extractor::removePreviousApplyUpdateBundle(d / name);
  }
  // One warning for three calls: it belongs to the plain file, which is also the one entry left
  // below. The missing bundle is not reported.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: Could not remove previous application after update: error.InvalidUpdatePath\n");
  EXPECT_EQ(entries(d.path()), std::vector<std::string>{"File.app.previous"});
}

}  // namespace

// After a failed apply: which payload files are forgotten, and when the
// previous application is opened again.
#include "extractor/apply/recovery.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "extractor/apply/apply_test_fixture.h"

namespace {

using namespace apply_test;
using extractor::ApplyUpdatePhase;
using extractor::Error;

// A second well-formed id beside the fixture's own, to show that leftovers of any transaction
// match, not just those of one run.
const std::string kOtherTx = "fedcba9876543210fedcba9876543210";

// The names directly in `dir`, sorted; "/" marks a directory, "@" a link.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // The link test must come first: is_directory() follows links, so a link to a directory would
    // otherwise be marked "/".
    if (e.is_symlink()) name += "@";
    else if (e.is_directory()) name += "/";
    out.push_back(name);
  }
  // directory_iterator gives no fixed order, and the tests compare whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ApplyPayloadCleanup, RetainedArchiveAndItsLeftoversAreForgotten) {
  Install i;
  auto plan = i.retainedPlan();
  const std::string& se = i.selfExtraction;
  // The first five names carry the plan's hash h2 with ".previous" or a well-formed id, so they
  // go. Of the rest, "other" is too short for an id, upper-case digits are not accepted in one,
  // and h1 is another hash.
  for (const std::string& name : std::vector<std::string>{
           "h2.tar.previous", "h2.tar." + i.txid + ".partial", "h2.tar." + kOtherTx + ".partial",
           ".h2." + kOtherTx + ".tar.zst", ".h2." + kOtherTx + ".tar.zst.partial",
           // kept:
           "h2.tar.other.partial", "h2.tar.0123456789ABCDEF0123456789ABCDEF.partial", "h1.tar", "h1.recipe.json",
           ".h1." + kOtherTx + ".tar.zst"}) {
    writeFile(se + "/" + name, "x");
  }
  // Only regular files are deleted.
  ASSERT_EQ(::symlink("h1.tar", (se + "/.h2." + i.txid + ".tar.zst.partial").c_str()), 0);
  // The name fits the ".<hash>.<T>.tar.zst" pattern, so the directory survives by its kind alone.
  makeDirs(se + "/.h2." + i.txid + ".tar.zst");
  // A record of another preparation is not this plan's to remove.
  writeFile(se + "/.velmora-prepared-update.json", Install::recordJson(i.basePlan()));

  ASSERT_TRUE(extractor::cleanupInvalidApplyUpdatePayloadState(plan, ApplyUpdatePhase::Extracting));
  // The payload h2.tar is gone as well. The link is listed before the directory because '.' sorts
  // before '/' where the two names part.
  EXPECT_EQ(entries(se), (std::vector<std::string>{
                             ".h1." + kOtherTx + ".tar.zst",
                             ".h2." + i.txid + ".tar.zst.partial@",
                             ".h2." + i.txid + ".tar.zst/",
                             ".velmora-prepared-update.json",
                             "h1.recipe.json",
                             "h1.tar",
                             "h2.tar.0123456789ABCDEF0123456789ABCDEF.partial",
                             "h2.tar.other.partial",
                         }));
}

// Three record files hold the same bytes under the three kinds of record name and go together with
// the payload. A fourth has a matching name but other contents.
TEST(ApplyPayloadCleanup, PreparedRecipeGoesWithTheRecordsThatStillOfferIt) {
  Install i;
  auto plan = i.preparedPlan();
  const std::string& se = i.selfExtraction;
  const std::string record = readFile(se + "/.velmora-prepared-update.json");
  writeFile(se + "/.velmora-prepared-update.json.previous", record);
  writeFile(se + "/.velmora-prepared-update.json.0a1b.partial", record);
  // A copy that differs in its version alone, which is enough for the record made from it to stop
  // matching the plan.
  auto newer = plan;
  newer.version = "3.0.0";
  writeFile(se + "/.velmora-prepared-update.json.9f9f.partial", Install::recordJson(newer));

  ASSERT_TRUE(extractor::cleanupInvalidApplyUpdatePayloadState(plan, ApplyUpdatePhase::ValidatingPayload));
  EXPECT_EQ(entries(se), std::vector<std::string>{".velmora-prepared-update.json.9f9f.partial"});
}

// Runs the cleanup in the phases that do not concern the payload and expects the directory to be
// left exactly as it was.
TEST(ApplyPayloadCleanup, OnlyPayloadFailuresForgetThePayload) {
  for (auto phase : {ApplyUpdatePhase::Validating, ApplyUpdatePhase::WaitingForParent, ApplyUpdatePhase::Swapping,
                     ApplyUpdatePhase::Integrating, ApplyUpdatePhase::Launching, ApplyUpdatePhase::Complete}) {
    SCOPED_TRACE(extractor::applyUpdatePhaseName(phase));
    // A new install for each phase, so that one phase's deletions could not hide another's.
    Install i;
    auto plan = i.preparedPlan();
    auto before = listTree(i.selfExtraction);
    ASSERT_TRUE(extractor::cleanupInvalidApplyUpdatePayloadState(plan, phase));
    EXPECT_EQ(listTree(i.selfExtraction), before);
  }
}

// A retained-archive plan that also carries a recipe hash is refused while the payload path is
// worked out, before the directory is opened, so the archive is still there afterwards.
TEST(ApplyPayloadCleanup, PlanThatBreaksTheSchemaRules) {
  Install i;
  auto plan = i.retainedPlan();
  plan.recipe_sha256 = std::string(64, 'a');
  auto r = extractor::cleanupInvalidApplyUpdatePayloadState(plan, ApplyUpdatePhase::Extracting);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidUpdatePlan);
  EXPECT_TRUE(exists(plan.retained_tar_path));
}

// One row of the relaunch table: the state in which the update failed, then whether the
// application should be opened and what should be printed, without the final newline.
struct Relaunch {
  const char* label;
  ApplyUpdatePhase phase;
  bool swapStarted;
  Error error;
  bool parentAlive;
  bool opened;
  const char* warning;  // "" for none
};
void PrintTo(const Relaunch& c, std::ostream* os) { *os << c.label; }

class ApplyRelaunch : public ::testing::TestWithParam<Relaunch> {};

TEST_P(ApplyRelaunch, OpensThePreviousApplicationOnlyWhenSafe) {
  const Relaunch& c = GetParam();
  Install i;
  auto plan = i.retainedPlan();
  // The test's own process is sure to be running, so a wait for it has to run out.
  if (c.parentAlive) plan.parent_pid = static_cast<std::uint32_t>(::getpid());
  testing::internal::CaptureStderr();
  extractor::recoverApplyUpdateFailure(plan, c.phase, c.swapStarted, c.error, i.settings());
  std::string err = testing::internal::GetCapturedStderr();
  // The opener must have been given the bundle once, or not have been run at all.
  EXPECT_EQ(i.opened(), c.opened ? std::vector<std::string>{i.bundle} : std::vector<std::string>{});
  if (*c.warning) {
    EXPECT_EQ(err, std::string(c.warning) + "\n");
  } else {
    EXPECT_EQ(err, "");
  }
}

// The swap, integration and launch rows keep the parent alive and still expect a silent opening,
// which proves that no wait is made once the swap has begun. The row for the failed wait expects
// no warning, because the function returns before it would wait a second time.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyRelaunch,
    ::testing::Values(
        Relaunch{"validation_failed", ApplyUpdatePhase::Validating, false, Error::InvalidPreparedUpdate, false, true, ""},
        Relaunch{"extraction_failed", ApplyUpdatePhase::Extracting, false, Error::InvalidUpdateArchive, false, true, ""},
        Relaunch{"payload_check_failed", ApplyUpdatePhase::ValidatingPayload, false, Error::InvalidUpdateIdentity,
                 false, true, ""},
        Relaunch{"application_still_running_before_the_wait", ApplyUpdatePhase::Validating, false,
                 Error::InvalidPreparedUpdate, true, false,
                 "Warning: Could not safely relaunch the previous application after update failure: "
                 "error.ParentProcessWaitTimedOut"},
        Relaunch{"the_wait_failed", ApplyUpdatePhase::WaitingForParent, false, Error::ParentProcessWaitTimedOut, true,
                 false, ""},
        Relaunch{"swap_failed", ApplyUpdatePhase::Swapping, true, Error::RenameAcrossMountPoints, true, true, ""},
        Relaunch{"integration_failed", ApplyUpdatePhase::Integrating, true, Error::IsDir, true, true, ""},
        Relaunch{"launch_failed", ApplyUpdatePhase::Launching, true, Error::FileNotFound, true, true, ""},
        Relaunch{"rollback_failed", ApplyUpdatePhase::Launching, true, Error::UpdateRollbackFailed, false, false, ""},
        Relaunch{"completed", ApplyUpdatePhase::Complete, false, Error::Unexpected, false, false, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// Covers the two warnings in turn: first a parent id that cannot be waited for, then an opener
// that does not exist.
TEST(ApplyRelaunchWarnings, BadParentIdAndMissingOpener) {
  Install i;
  auto plan = i.retainedPlan();
  // 2147483648, one more than a signed 32-bit process id can hold.
  plan.parent_pid = 0x80000000u;
  testing::internal::CaptureStderr();
  extractor::recoverApplyUpdateFailure(plan, ApplyUpdatePhase::Validating, false, Error::InvalidUpdatePath,
                                       i.settings());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: Could not safely relaunch the previous application after update failure: "
            "error.InvalidParentProcess\n");

  // The plan keeps its bad parent id here. With the swap begun that id is not looked at, so the
  // missing opener is the one problem reported.
  auto settings = i.settings();
  settings.openProgram = "/nonexistent/open";
  testing::internal::CaptureStderr();
  extractor::recoverApplyUpdateFailure(plan, ApplyUpdatePhase::Swapping, true, Error::IsDir, settings);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: Could not relaunch the previous application after update failure: error.FileNotFound\n");
  // Holds for both calls above, since they share the install.
  EXPECT_TRUE(i.opened().empty());
}

}  // namespace

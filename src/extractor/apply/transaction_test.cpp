// The transaction on real bundles beside a real install root: staging from a
// retained archive or a prepared stage, the checks of the staged bundle, the
// parent wait, the swap with its repairs, and the roll-back after a failed
// swap, integration or launch.
#include "extractor/apply/transaction.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "extractor/apply/apply_test_fixture.h"

namespace {

using namespace apply_test;
using extractor::ApplyUpdatePhase;
using extractor::ApplyUpdatePlan;
using extractor::ApplyUpdateSettings;
using extractor::Error;

// The two defaults are the values the transaction expects its caller to set. It advances them
// through references, so after a failure they still show how far the run came.
struct Outcome {
  extractor::Result<std::string> result;
  ApplyUpdatePhase phase = ApplyUpdatePhase::Validating;
  bool swapStarted = false;
};

Outcome runTransaction(const ApplyUpdatePlan& plan, const extractor::ValidatedApplyUpdateContext& ctx,
                       const ApplyUpdateSettings& settings) {
  Outcome o;
  o.result = extractor::performApplyUpdateTransaction(plan, ctx, o.phase, o.swapStarted, settings);
  return o;
}

// A schema 2 plan names its stage in `staging_path`; a schema 1 plan has none, and the archive is
// unpacked at "<bundle>.update-<txid>" beside the installed bundle. The tests use this to check
// that the stage is gone afterwards.
std::string stageOf(const Install& i, const ApplyUpdatePlan& p) {
  return p.staging_path ? *p.staging_path : i.bundle + ".update-" + i.txid;
}

// Gives the recorded name, or "error.<name of the error>" when the manifest cannot be loaded, so a
// broken manifest fails a comparison with a readable text instead of dereferencing a failed
// result.
std::string manifestName(Install& i) {
  auto m = extractor::loadAndValidateMacosManifest(i.manifest, i.root);
  return m ? m->name : std::string("error.") + std::string(extractor::errorName(m.error()));
}

// Rebuilds the retained archive from the (changed) new bundle.
void retar(Install& i, const ApplyUpdatePlan& p, const std::string& extra = "") {
  // Written over the path the plan already holds, so the plan needs no change. `extra` is appended
  // to the command as it stands and must bring its own leading space: " Other.app" makes the
  // members "Demo.app Other.app".
  shell("tar --format=gnu -cf " + shellQuote(p.retained_tar_path) + " -C " + shellQuote(i.dir / "new") +
        " Demo.app" + extra);
}

// Puts a scripted `xattr` first on PATH; it runs `script` while the
// transaction prepares the staged bundle, before the wait and the swap.
void duringStaging(Install& i, ApplyUpdateSettings& s, const std::string& script) {
  // The system directories stay on PATH behind the scripted one, since the scripts themselves call
  // rm and mv. `s.env` only points at the environment inside `i`, so the Install must outlive
  // every use of the settings.
  writeFile(i.dir / "xbin/xattr", "#!/bin/sh\n" + script + "\n", 0755);
  i.env["PATH"] = i.dir / "xbin" + ":/usr/bin:/bin";
  s.env = &i.env;
}

// Runs the whole path once for each plan schema: 1 unpacks a retained archive, 2 takes a stage
// that was prepared earlier. Both must end in the same state.
TEST(ApplyTransaction, RetainedArchiveIsSwappedInIntegratedAndOpened) {
  for (int schema : {1, 2}) {
    SCOPED_TRACE(schema);
    // A new installation for each round, because the first one leaves version 2.0.0 installed and
    // a previous bundle behind.
    Install i;
    auto plan = schema == 1 ? i.retainedPlan() : i.preparedPlan();
    auto ctx = i.validate(plan);
    auto o = runTransaction(plan, ctx, i.settings());
    ASSERT_TRUE(o.result) << extractor::errorName(o.result.error());
    EXPECT_EQ(*o.result, i.previous);
    // There is no phase for being finished: Launching is the last value on success too, so only
    // the result tells success from a failed launch.
    EXPECT_EQ(o.phase, ApplyUpdatePhase::Launching);
    EXPECT_TRUE(o.swapStarted);
    EXPECT_EQ(Install::versionAt(i.bundle), "2.0.0");
    // The old bundle is still there after success, as deleting it is left to the caller.
    EXPECT_EQ(Install::versionAt(i.previous), "1.0.0");
    EXPECT_FALSE(exists(stageOf(i, plan)));
    EXPECT_EQ(manifestName(i), "Demo New");
    EXPECT_EQ(readFile(i.root + "/uninstall"), i.newSpec.managerContent);
    // Opened exactly once, and by the installed path rather than by the path of the stage.
    EXPECT_EQ(i.opened(), std::vector<std::string>{i.bundle});
  }
}

// One row of the table: how to disturb an installation, and the state the transaction must leave.
// The expectations cover failures and repairs alike, so a row without an error still states its
// phase and versions.
struct Case {
  const char* label;
  int schema;
  // A plain function pointer, so the lambdas in the table cannot capture; whatever they need comes
  // in through the three arguments.
  void (*arrange)(Install&, ApplyUpdatePlan&, ApplyUpdateSettings&);
  std::optional<Error> error;  // none: success
  ApplyUpdatePhase phase;
  bool swapStarted;
  const char* bundleVersion;    // "" when absent
  const char* previousVersion;  // "" when absent
  const char* manifestName;     // nullptr: not looked at
  // False starts from an installation without a manifest. It comes last and has a default, so only
  // the rows that need it mention it.
  bool withManifest = true;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class ApplyTransactionCases : public ::testing::TestWithParam<Case> {};

TEST_P(ApplyTransactionCases, LeavesTheBundlesAsExpected) {
  const Case& c = GetParam();
  Install i(c.withManifest ? std::optional<std::string>("Demo Manifest") : std::nullopt);
  auto plan = c.schema == 1 ? i.retainedPlan() : i.preparedPlan();
  // Validation runs before `arrange`, so each disturbance stands for a change made after the plan
  // was accepted. The transaction has to notice it by itself.
  auto ctx = i.validate(plan);
  auto settings = i.settings();
  // Called after the settings are filled in, so a row can override single ones, such as the
  // program that opens the bundle.
  c.arrange(i, plan, settings);

  auto o = runTransaction(plan, ctx, settings);
  if (c.error) {
    ASSERT_FALSE(o.result);
    // Compared by name, so that a mismatch prints two readable names.
    EXPECT_EQ(extractor::errorName(o.result.error()), extractor::errorName(*c.error));
  } else {
    ASSERT_TRUE(o.result) << extractor::errorName(o.result.error());
  }
  EXPECT_EQ(o.phase, c.phase);
  EXPECT_EQ(o.swapStarted, c.swapStarted);
  EXPECT_EQ(Install::versionAt(i.bundle), c.bundleVersion);
  EXPECT_EQ(Install::versionAt(i.previous), c.previousVersion);
  // Holds for every row: the stage is used up by the swap on success and must be cleaned away on
  // failure, even when the failure comes before the swap.
  EXPECT_FALSE(exists(stageOf(i, plan)));
  if (c.manifestName) {
    EXPECT_EQ(manifestName(i), c.manifestName);
  }
  // A failed run must not have opened anything. The rows whose launch fails name a program that
  // does not exist, so nothing is recorded for them either.
  EXPECT_EQ(i.opened().size(), c.error ? 0u : 1u);
}

constexpr auto kNoChange = [](Install&, ApplyUpdatePlan&, ApplyUpdateSettings&) {};

INSTANTIATE_TEST_SUITE_P(
    Table, ApplyTransactionCases,
    ::testing::Values(
        Case{"hard_link_in_retained_archive", 1,
             [](Install& i, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               // With two names for one file in the tree, tar stores the second one it meets as a
               // hard link entry, which this extraction refuses.
               shell("ln " + shellQuote(i.newSource() + "/Contents/MacOS/launcher") + " " +
                     shellQuote(i.newSource() + "/Contents/MacOS/again"));
               retar(i, p);
             },
             Error::TarUnsupportedFileType, ApplyUpdatePhase::Extracting, false, "1.0.0", "", "Demo Manifest"},
        Case{"two_bundles_in_retained_archive", 1,
             [](Install& i, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               // A second bundle at the top level leaves it open which one is the update, so the
               // archive is refused as a whole.
               makeAppBundle(i.dir / "new/Other.app", i.newSpec);
               retar(i, p, " Other.app");
             },
             Error::InvalidUpdateArchive, ApplyUpdatePhase::Extracting, false, "1.0.0", ""},
        Case{"stray_file_in_prepared_stage", 2,
             [](Install&, ApplyUpdatePlan& p, ApplyUpdateSettings&) { writeFile(*p.staging_path + "/stray", "x"); },
             Error::InvalidUpdateArchive, ApplyUpdatePhase::Extracting, false, "1.0.0", ""},
        Case{"prepared_bundle_is_a_link", 2,
             [](Install&, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               // The real bundle moves beside the stage and "../real", read from inside the stage,
               // leads back to it. Following the link would find a complete bundle, so the error
               // shows that the link itself is refused.
               shell("mv " + shellQuote(*p.staging_path + "/Demo.app") + " " + shellQuote(*p.staging_path + "/../real"));
               ASSERT_EQ(::symlink("../real", (*p.staging_path + "/Demo.app").c_str()), 0);
             },
             Error::InvalidUpdateArchive, ApplyUpdatePhase::Extracting, false, "1.0.0", ""},
        Case{"recipe_changed_after_preparation", 2,
             [](Install&, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               // One added space is enough to change the digest.
               writeFile(*p.recipe_path, readFile(*p.recipe_path) + " ");
             },
             Error::UpdateRecipeHashMismatch, ApplyUpdatePhase::Extracting, false, "1.0.0", ""},
        // The recipe is read whole up to 256 MiB: exactly that much is read
        // (and then fails its digest), one byte more is refused unread.
        Case{"recipe_at_the_size_cap", 2,
             [](Install&, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               // The cap is 256 * 1024 * 1024 = 268435456 bytes. `truncate` extends the file with
               // zeros, so no such amount has to be written, and the error tells on which side of
               // the cap the size fell.
               ASSERT_EQ(::truncate(p.recipe_path->c_str(), 268435456), 0);
             },
             Error::UpdateRecipeHashMismatch, ApplyUpdatePhase::Extracting, false, "1.0.0", ""},
        Case{"recipe_over_the_size_cap", 2,
             [](Install&, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               ASSERT_EQ(::truncate(p.recipe_path->c_str(), 268435457), 0);
             },
             Error::StreamTooLong, ApplyUpdatePhase::Extracting, false, "1.0.0", ""},
        Case{"prepared_file_changed_after_preparation", 2,
             [](Install&, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               // Still an executable script at the same path, so it is the content that no longer
               // matches the recipe.
               writeFile(*p.staging_path + "/Demo.app/Contents/MacOS/launcher", "#!/bin/sh\nexit 1\n", 0755);
             },
             Error::FileHashMismatch, ApplyUpdatePhase::Extracting, false, "1.0.0", ""},
        Case{"prepared_stage_with_extra_file", 2,
             [](Install&, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               // This file lies inside the bundle, so the comparison with the recipe finds it. The
               // stray file in the earlier row lies beside the bundle and already fails the check
               // of the stage's top level.
               writeFile(*p.staging_path + "/Demo.app/Contents/extra", "x");
             },
             Error::UnexpectedStagedPath, ApplyUpdatePhase::Extracting, false, "1.0.0", ""},
        Case{"staged_version_is_another", 1,
             [](Install& i, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               // The plan was made before this change and still expects 2.0.0. The archive unpacks
               // without trouble, so the mismatch shows up only when the payload is validated.
               i.newSpec.version = "2.0.1";
               writeFile(i.newSource() + "/Contents/Resources/version.json", versionJsonFor(i.newSpec));
               retar(i, p);
             },
             Error::InvalidUpdateIdentity, ApplyUpdatePhase::ValidatingPayload, false, "1.0.0", ""},
        Case{"staged_display_name_empty", 1,
             [](Install& i, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               // An empty name is present but unusable and gives InvalidUpdateIdentity; a name
               // that is missing altogether, as in the next row, gives MissingField.
               i.newSpec.displayName = "";
               writeFile(i.newSource() + "/Contents/Resources/version.json", versionJsonFor(i.newSpec));
               retar(i, p);
             },
             Error::InvalidUpdateIdentity, ApplyUpdatePhase::ValidatingPayload, false, "1.0.0", ""},
        Case{"staged_display_name_missing", 1,
             [](Install& i, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               i.newSpec.displayName.reset();
               writeFile(i.newSource() + "/Contents/Resources/version.json", versionJsonFor(i.newSpec));
               retar(i, p);
             },
             Error::MissingField, ApplyUpdatePhase::ValidatingPayload, false, "1.0.0", ""},
        Case{"staged_bundle_without_uninstall_manager", 1,
             [](Install& i, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               // The manager is needed only after the swap, yet its absence must be found before
               // it, while the old bundle is still in place and nothing has to be rolled back.
               removeTree(i.newSource() + "/Contents/Resources/uninstall");
               retar(i, p);
             },
             Error::InvalidUpdatePath, ApplyUpdatePhase::ValidatingPayload, false, "1.0.0", ""},
        Case{"application_still_running", 1,
             [](Install&, ApplyUpdatePlan& p, ApplyUpdateSettings&) {
               // The test's own process is sure to be alive for the whole wait, so the rounds run
               // out.
               p.parent_pid = static_cast<std::uint32_t>(::getpid());
             },
             Error::ParentProcessWaitTimedOut, ApplyUpdatePhase::WaitingForParent, false, "1.0.0", ""},
        Case{"parent_id_with_bit_31", 1,
             [](Install&, ApplyUpdatePlan& p, ApplyUpdateSettings&) { p.parent_pid = 0x80000000u; },
             Error::InvalidParentProcess, ApplyUpdatePhase::WaitingForParent, false, "1.0.0", ""},
        Case{"bundle_and_previous_gone_at_swap", 1,
             [](Install& i, ApplyUpdatePlan&, ApplyUpdateSettings& s) {
               // The bundle vanishes after the first checks and there is no previous one to fall
               // back on. `swapStarted` is true although no bundle was moved: it marks that the
               // swap was entered, not that it got anywhere.
               duringStaging(i, s, "rm -rf " + shellQuote(i.bundle));
             },
             Error::UpdateTargetMissing, ApplyUpdatePhase::Swapping, true, "", ""},
        Case{"bundle_gone_and_previous_a_file", 1,
             [](Install& i, ApplyUpdatePlan&, ApplyUpdateSettings& s) {
               // A previous path is accepted as the old bundle only when it is a directory; this
               // plain file gives InvalidUpdatePath instead of UpdateTargetMissing.
               duringStaging(i, s, "rm -rf " + shellQuote(i.bundle) + " && echo x > " + shellQuote(i.previous));
             },
             Error::InvalidUpdatePath, ApplyUpdatePhase::Swapping, true, "", ""},
        Case{"integration_fails", 1,
             [](Install& i, ApplyUpdatePlan&, ApplyUpdateSettings&) {
               // A directory with something in it stands where the uninstall manager belongs, so
               // installing the manager fails after the bundles were swapped. The old bundle must
               // come back and the manifest must keep its name.
               removeTree(i.root + "/uninstall");
               makeDirs(i.root + "/uninstall/occupied");
             },
             Error::IsDir, ApplyUpdatePhase::Integrating, true, "1.0.0", "", "Demo Manifest"},
        Case{"launch_fails_manifest_keeps_its_name", 1,
             [](Install&, ApplyUpdatePlan&, ApplyUpdateSettings& s) { s.openProgram = "/nonexistent/open"; },
             Error::FileNotFound, ApplyUpdatePhase::Launching, true, "1.0.0", "", "Demo Manifest"},
        Case{"launch_fails_without_manifest_before", 1,
             [](Install&, ApplyUpdatePlan&, ApplyUpdateSettings& s) { s.openProgram = "/nonexistent/open"; },
             Error::FileNotFound, ApplyUpdatePhase::Launching, true, "1.0.0", "", "Demo New", false},
        // Repairs that still end in success.
        Case{"interrupted_earlier_swap", 1,
             [](Install& i, ApplyUpdatePlan&, ApplyUpdateSettings& s) {
               // The state an earlier run leaves when it stops between moving the old bundle away
               // and putting the new one in place. The bundle under the previous name is taken as
               // the old one, and the update goes on.
               duringStaging(i, s, "mv " + shellQuote(i.bundle) + " " + shellQuote(i.previous));
             },
             std::nullopt, ApplyUpdatePhase::Launching, true, "2.0.0", "1.0.0", "Demo New"},
        Case{"stale_previous_is_replaced", 1,
             [](Install& i, ApplyUpdatePlan&, ApplyUpdateSettings&) {
               // The stale bundle has version 2.0.0, so finding 1.0.0 there afterwards proves that
               // it was replaced. Its Contents directory is not writable, so an ordinary user can
               // delete what is in it only after changing the mode.
               makeAppBundle(i.previous, i.newSpec);
               ASSERT_EQ(::chmod((i.previous + "/Contents").c_str(), 0555), 0);
             },
             std::nullopt, ApplyUpdatePhase::Launching, true, "2.0.0", "1.0.0"},
        Case{"leftover_retained_stage_is_replaced", 1,
             [](Install& i, ApplyUpdatePlan&, ApplyUpdateSettings&) {
               // If this leftover survived, the stage would hold Junk.app beside Demo.app and be
               // refused like an archive with two bundles.
               writeFile(i.bundle + ".update-" + i.txid + "/Junk.app/x", "x");
             },
             std::nullopt, ApplyUpdatePhase::Launching, true, "2.0.0", "1.0.0"},
        Case{"legacy_install_gets_records", 2, kNoChange, std::nullopt, ApplyUpdatePhase::Launching, true,
             "2.0.0", "1.0.0", "Demo New", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ApplyTransaction, NothingIsTouchedWhenTheBundleIsNotAPhysicalChild) {
  Install i;
  auto plan = i.retainedPlan();
  auto ctx = i.validate(plan);
  // After validation the bundle is replaced by a link to itself at another place. The link leads
  // to a complete application, so only a check that does not follow it can refuse.
  shell("mv " + shellQuote(i.bundle) + " " + shellQuote(i.dir / "elsewhere.app"));
  ASSERT_EQ(::symlink((i.dir / "elsewhere.app").c_str(), i.bundle.c_str()), 0);
  auto o = runTransaction(plan, ctx, i.settings());
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error(), Error::InvalidUpdatePath);
  // The refusal comes before staging begins, which is why no stage exists and the retained archive
  // is still there.
  EXPECT_EQ(o.phase, ApplyUpdatePhase::Validating);
  EXPECT_FALSE(exists(i.bundle + ".update-" + i.txid));
  EXPECT_TRUE(exists(plan.retained_tar_path));
}

TEST(ApplyTransaction, PlainDirectoryRemovalNeverFollowsALink) {
  TempDir d;
  writeFile(d / "target/keep", "x");
  ASSERT_EQ(::symlink((d / "target").c_str(), (d / "link").c_str()), 0);
  writeFile(d / "file", "x");
  writeFile(d / "tree/a/b", "x");
  // The function returns nothing, so the link, the file and the missing name must simply be passed
  // over, and only the real directory may go.
  for (const char* name : {"link", "file", "tree", "missing"}) extractor::removePlainApplyUpdateDirectoryIfPresent(d / name);
  EXPECT_TRUE(exists(d / "link"));
  EXPECT_TRUE(exists(d / "target/keep"));
  EXPECT_TRUE(exists(d / "file"));
  EXPECT_FALSE(exists(d / "tree"));
}

// Covers two of the cases at the bundle's path: a plain file there is an error, and nothing there
// means a simple rename.
TEST(ApplyTransaction, RestoreRefusesWhatIsNotADirectory) {
  TempDir d;
  makeDirs(d / "A.app.previous");
  writeFile(d / "A.app", "not a bundle");
  auto r = extractor::restorePreviousApplyUpdateBundle(d / "A.app", d / "A.app.previous");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidUpdatePath);
  // With the file gone nothing stands at the bundle's path. The empty previous directory is enough
  // here, as its contents are not looked at.
  removeTree(d / "A.app");
  EXPECT_TRUE(extractor::restorePreviousApplyUpdateBundle(d / "A.app", d / "A.app.previous"));
  EXPECT_TRUE(exists(d / "A.app"));
  EXPECT_FALSE(exists(d / "A.app.previous"));
}

}  // namespace

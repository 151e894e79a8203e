#include "extractor/apply/transaction.h"

#include "base/digest.h"
#include "base/fs.h"
#include "base/log.h"
#include "extractor/apply/retained_archive.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/verify.h"
#include "extractor/install/install_records.h"
#include "extractor/install/version_record.h"
#include "extractor/messages.h"

namespace extractor {

namespace fs = base::fs;

namespace {

using Child = ApplyUpdateChildKind;

// NotDir counts as absent too: when a component of the path is a plain file, nothing can exist
// below it.
bool isAbsent(base::Error e) { return e == base::Error::FileNotFound || e == base::Error::NotDir; }

// Deletes a directory tree at `path` before something takes its place: absent
// is fine, a directory is deleted, anything else is InvalidUpdatePath.
Status clearDirectorySlot(std::string_view path) {
  // The status does not follow links, so a link at `path` is judged as a link and refused below,
  // and its target is never deleted.
  auto st = fs::statNoFollow(fs::kCwd, path);
  if (!st) {
    if (isAbsent(st.error())) return {};
    return fail(from(st.error()));
  }
  if (fs::kindOf(st->st_mode) != fs::Kind::Directory) return fail(Error::InvalidUpdatePath);
  TRY_VOID(fs::deleteTree(fs::kCwd, path));
  return {};
}

// An existence test that follows links, as access(2) would.
Result<bool> existsFollowing(std::string_view path) {
  auto st = fs::statFollow(fs::kCwd, path);
  if (st) return true;
  // Unlike isAbsent, NotDir is an error here. A dangling link reads as absent, because it is the
  // target that is looked up.
  if (st.error() == base::Error::FileNotFound) return false;
  return fail(from(st.error()));
}

Status extractRetainedArchive(std::string_view archivePath, std::string_view stage) {
  fs::Fd archive = TRY(fs::openRead(fs::kCwd, archivePath));
  fs::Fd dir = TRY(fs::openDir(fs::kCwd, stage));
  TRY_VOID(extractRetainedUpdateTar(archive.get(), dir.get()));
  // The unpacked bundle replaces the installed one: it must be on stable
  // storage before the first rename that publishes it.
  TRY_VOID(fs::flushExtraction(dir.get()));
  return {};
}

// The name of the stage's single bundle directory.
Result<std::string> singleStagedBundle(std::string_view stage) {
  fs::Fd dir = TRY(fs::openDir(fs::kCwd, stage));
  auto entries = TRY(fs::listDir(dir.get()));
  // An empty stage fails here, and so does a bundle with a stray file beside it.
  if (entries.size() != 1) return fail(Error::InvalidUpdateArchive);
  const fs::DirEntry& e = entries.front();
  // The kind is that of the entry itself: a link named Demo.app is refused even if it leads to a
  // proper bundle.
  if (e.kind != fs::Kind::Directory || e.name.size() < 4 || !e.name.ends_with(".app")) {
    return fail(Error::InvalidUpdateArchive);
  }
  return e.name;
}

// The plan's recipe, read whole and checked against the plan's digest.
Result<archive_recipe::Owned> readPlanRecipe(const ApplyUpdatePlan& plan) {
  if (!plan.recipe_path) return fail(Error::InvalidUpdatePlan);
  fs::Fd file = TRY(fs::openRead(fs::kCwd, *plan.recipe_path));
  struct stat st = TRY(fs::statFd(file.get()));
  if (fs::kindOf(st.st_mode) != fs::Kind::File) return fail(Error::InvalidUpdatePath);
  auto bytes = fs::readAll(file.get(), archive_recipe::kMaxRecipeBytes);
  if (!bytes) {
    const base::Error e = bytes.error();
    if (e == base::Error::StreamTooLong || e == base::Error::OutOfMemory) return fail(from(e));
    return fail(Error::ReadFailed);
  }
  if (!plan.recipe_sha256) return fail(Error::InvalidUpdatePlan);
  if (base::toHex(base::Sha256::of(*bytes)) != *plan.recipe_sha256) {
    return fail(Error::UpdateRecipeHashMismatch);
  }
  return archive_recipe::parse(*bytes);
}

// A prepared stage is trusted only as the exact tree its recipe describes.
Status proveStageAgainstRecipe(const ApplyUpdatePlan& plan, std::string_view bundle,
                               std::string_view bundleName) {
  archive_recipe::Owned recipe = TRY(readPlanRecipe(plan));
  if (recipe.recipe.root != bundleName) return fail(Error::InvalidUpdateIdentity);
  fs::Fd root = TRY(fs::openDir(fs::kCwd, bundle));
  return archive_recipe::verifyTree(recipe.recipe, root.get());
}

// Checks the staged bundle's layout and identity; returns its display name.
Result<std::string> checkStagedBundle(const ApplyUpdatePlan& plan, std::string_view stage,
                                      const std::string& bundle) {
  auto st = fs::statNoFollow(fs::kCwd, bundle);
  if (!st || fs::kindOf(st->st_mode) != fs::Kind::Directory) return fail(Error::InvalidUpdatePath);

  const std::string contents = bundle + "/Contents";
  const std::string resources = contents + "/Resources";
  const std::string record = resources + "/version.json";
  TRY_VOID(requirePhysicalApplyUpdateChild(stage, bundle, Child::Directory));
  TRY_VOID(requirePhysicalApplyUpdateChild(bundle, contents, Child::Directory));
  TRY_VOID(requirePhysicalApplyUpdateChild(contents, resources, Child::Directory));
  TRY_VOID(requirePhysicalApplyUpdateChild(resources, record, Child::RegularFile));

  VersionRecordKeys keys;
  keys.identifier = keys.channel = keys.version = keys.hash = keys.displayName = KeyUse::Required;
  VersionRecord v = TRY(readVersionRecordFile(record, keys));
  if (*v.identifier != plan.identifier || *v.channel != plan.channel || *v.version != plan.version ||
      *v.hash != plan.hash || !isPrintableName(*v.displayName)) {
    return fail(Error::InvalidUpdateIdentity);
  }

  const std::string launcher = applyUpdateLauncherPath(bundle);
  const std::string macos = std::string(fs::dirName(launcher));
  TRY_VOID(requirePhysicalApplyUpdateChild(contents, macos, Child::Directory));
  TRY_VOID(requirePhysicalApplyUpdateChild(macos, launcher, Child::RegularFile));
  // A launcher that its owner cannot execute would leave no application that starts.
  auto launcherStatus = fs::statNoFollow(fs::kCwd, launcher);
  if (!launcherStatus || (launcherStatus->st_mode & S_IXUSR) == 0) return fail(Error::InvalidUpdatePath);
  TRY_VOID(requirePhysicalApplyUpdateChild(resources, applyUpdateBundleResourcePath(bundle, "uninstall"),
                                           Child::RegularFile));
  return std::move(*v.displayName);
}

// A crash between the two steps of an exchange (or of a rollback's) can leave
// this plan's proven bundle at P with its stage empty: it goes back into the
// stage under its recipe's root name, where the proof checks it again.
void returnStagedBundleFromPrevious(const ApplyUpdatePlan& plan, const std::string& stage,
                                    const std::string& previous) {
  auto st = fs::statNoFollow(fs::kCwd, stage);
  if (!st || fs::kindOf(st->st_mode) != fs::Kind::Directory || !isEmptyOrAbsentApplyUpdateDirectory(stage)) return;
  auto prev = fs::statNoFollow(fs::kCwd, previous);
  if (!prev || fs::kindOf(prev->st_mode) != fs::Kind::Directory) return;
  if (!bundleHoldsApplyUpdateTarget(previous, plan)) return;
  auto recipe = readPlanRecipe(plan);
  if (!recipe || !isSafeMacosComponent(recipe->recipe.root)) return;
  (void)fs::moveDirNoReplace(fs::kCwd, previous, fs::kCwd, fs::joinPath(stage, recipe->recipe.root));
}

// What a failure after the swap needs to put the old bundle back.
struct Swapped {
  const ApplyUpdatePlan& plan;
  const ValidatedApplyUpdateContext& context;
  const std::string& bundle;
  const std::string& previous;
  std::string staged;  // where the new bundle goes back to; empty: nowhere
  std::string newDisplayName;
  bool restorable = true;  // false: no previous bundle is left to go back to

  // Restores the previous bundle (and its records when `reintegrate`);
  // returns `cause`, or UpdateRollbackFailed when the restore failed.
  Error rollBack(std::string_view after, Error cause, bool reintegrate) const {
    if (!restorable) return cause;
    auto restored = restorePreviousApplyUpdateBundle(bundle, previous, staged);
    if (!restored) {
      warnWithError("ERROR: Update rollback failed after " + std::string(after) + " error: ", restored.error());
      return Error::UpdateRollbackFailed;
    }
    if (reintegrate) {
      const std::string& name = context.previous_name_from_manifest ? context.previous_display_name : newDisplayName;
      auto again = applyUpdatePlatformIntegration(bundle, plan, name, std::nullopt, context.install_root_name);
      if (!again) warnWithError("Warning: Could not restore previous uninstall integration: ", again.error());
    }
    return cause;
  }

  // Integration and launch of the bundle now at A.
  Status integrateAndLaunch(ApplyUpdatePhase& phase, const ApplyUpdateSettings& settings, bool launch) const {
    phase = ApplyUpdatePhase::Integrating;
    auto integrated =
        applyUpdatePlatformIntegration(bundle, plan, newDisplayName, plan.hash, context.install_root_name);
    if (!integrated) return fail(rollBack("integration", integrated.error(), true));

    phase = ApplyUpdatePhase::Launching;
    if (!launch) return {};
    auto launched = launchApplyUpdateApp(bundle, settings.env, settings.openProgram);
    if (!launched) return fail(rollBack("launch", launched.error(), true));
    return {};
  }
};

// Steps from extraction to launch, with the stage S already prepared. The
// caller removes S whatever happens here.
Result<std::string> stageAndSwap(const ApplyUpdatePlan& plan, const ValidatedApplyUpdateContext& context,
                                 ApplyUpdatePhase& phase, bool& swapStarted,
                                 const ApplyUpdateSettings& settings, std::string_view parent,
                                 const std::string& stage) {
  const std::string& bundle = plan.app_bundle_path;
  const std::string previous = bundle + ".previous";

  phase = ApplyUpdatePhase::Extracting;
  if (plan.schema_version != 2) {
    TRY_VOID(extractRetainedArchive(plan.retained_tar_path, stage));
  } else {
    returnStagedBundleFromPrevious(plan, stage, previous);
  }

  const std::string stagedName = TRY(singleStagedBundle(stage));
  const std::string staged = stage + "/" + stagedName;
  if (plan.schema_version == 2) TRY_VOID(proveStageAgainstRecipe(plan, staged, stagedName));

  fixExecutablePermissions(staged);
  removeQuarantineAttributes(staged, settings.env);

  phase = ApplyUpdatePhase::ValidatingPayload;
  std::string newDisplayName = TRY(checkStagedBundle(plan, stage, staged));
  Swapped swapped{plan, context, bundle, previous, staged, std::move(newDisplayName)};

  phase = ApplyUpdatePhase::WaitingForParent;
  TRY_VOID(waitForParentExit(plan.parent_pid, settings.parentWaitRounds));

  swapStarted = true;
  phase = ApplyUpdatePhase::Swapping;
  removeStaleApplyUpdateTempFiles(plan);
  const bool bundleExists = TRY(existsFollowing(bundle));
  const bool previousExists = TRY(existsFollowing(previous));
  if (!bundleExists && !previousExists) return fail(Error::UpdateTargetMissing);
  if (!bundleExists) {
    // An earlier run stopped between its two renames: the old bundle is at P.
    auto st = fs::statNoFollow(fs::kCwd, previous);
    if (!st || fs::kindOf(st->st_mode) != fs::Kind::Directory) return fail(Error::InvalidUpdatePath);
    TRY_VOID(fs::renameReplace(fs::kCwd, previous, fs::kCwd, bundle));
  }
  if (previousExists) TRY_VOID(clearDirectorySlot(previous));
  TRY_VOID(requirePhysicalApplyUpdateChild(parent, bundle, Child::Directory));
  // The staged bundle moves to P and P is exchanged with A, so that A holds a
  // complete bundle at every instant.
  auto exchanged = fs::exchangeInto(fs::kCwd, staged, previous, bundle);
  if (!exchanged) return fail(from(exchanged.error()));
  if (!*exchanged) {
    // Without an exchange the bundle path is empty between these two renames.
    TRY_VOID(fs::renameReplace(fs::kCwd, bundle, fs::kCwd, previous));
    if (auto moved = fs::moveDirReplace(fs::kCwd, staged, fs::kCwd, bundle); !moved) {
      swapped.staged.clear();  // the new bundle never left its stage
      return fail(swapped.rollBack("swap", from(moved.error()), false));
    }
  }
  // The old bundle at P is deleted later: the new one must be at A on disk first.
  if (auto flushed = fs::flushDirAt(fs::kCwd, parent); !flushed) {
    return fail(swapped.rollBack("swap", from(flushed.error()), false));
  }

  TRY_VOID(swapped.integrateAndLaunch(phase, settings, true));
  return previous;
}

// An earlier run of this plan swapped the bundles and was stopped: the new
// bundle is at A. Its install records are written again and it is opened
// (unless the earlier run already reported success, which it does only after
// the launch); the old bundle, when still at P, is the one a failure restores.
Result<std::string> finishCommittedSwap(const ApplyUpdatePlan& plan, const ValidatedApplyUpdateContext& context,
                                        ApplyUpdatePhase& phase, bool& swapStarted,
                                        const ApplyUpdateSettings& settings) {
  const std::string& bundle = plan.app_bundle_path;
  const std::string previous = bundle + ".previous";

  phase = ApplyUpdatePhase::WaitingForParent;
  TRY_VOID(waitForParentExit(plan.parent_pid, settings.parentWaitRounds));

  // From here a failure reopens what is at A and never touches the payload,
  // which is the installed version's own now.
  swapStarted = true;
  phase = ApplyUpdatePhase::Swapping;
  removeStaleApplyUpdateTempFiles(plan);
  VersionRecordKeys keys;
  keys.displayName = KeyUse::Required;
  VersionRecord v = TRY(readVersionRecord(bundle, keys));
  if (!isPrintableName(*v.displayName)) return fail(Error::InvalidUpdateIdentity);
  auto st = fs::statNoFollow(fs::kCwd, previous);
  Swapped swapped{plan, context, bundle, previous, "", std::move(*v.displayName)};
  // Once the old bundle is gone a failure is reported as it is.
  swapped.restorable = st && fs::kindOf(st->st_mode) == fs::Kind::Directory;
  // The earlier run may have stopped before its swap reached the disk.
  TRY_VOID(fs::flushDirAt(fs::kCwd, fs::dirName(bundle)));
  TRY_VOID(swapped.integrateAndLaunch(phase, settings, !context.success_published));
  return previous;
}

}  // namespace

void removeStaleApplyUpdateTempFiles(const ApplyUpdatePlan& plan) {
  if (auto root = fs::openDir(fs::kCwd, plan.channel_root)) (void)fs::removeTempFiles(root->get());
}

void removePlainApplyUpdateDirectoryIfPresent(std::string_view path) {
  auto st = fs::statNoFollow(fs::kCwd, path);
  if (st && fs::kindOf(st->st_mode) == fs::Kind::Directory) (void)fs::deleteTree(fs::kCwd, path);
}

std::string applyUpdateLauncherPath(std::string_view bundle) {
  return std::string(bundle) + "/Contents/MacOS/launcher";
}

Status applyUpdatePlatformIntegration(std::string_view bundle, const ApplyUpdatePlan& plan,
                                      std::string_view name, std::optional<std::string_view> hash,
                                      std::string_view installRootName) {
  MacosInstallIdentity identity;
  identity.identifier = plan.identifier;
  identity.name = std::string(name);
  identity.channel = plan.channel;
  // Left unset when the roll-back records the old bundle again.
  if (hash) identity.hash = std::string(*hash);
  identity.install_root_name = std::string(installRootName);
  return installMacosUninstallManagerAtRoot(plan.channel_root, bundle, bundle, identity);
}

Status restorePreviousApplyUpdateBundle(std::string_view bundle, std::string_view previous,
                                        std::string_view stagedSlot) {
  auto st = fs::statNoFollow(fs::kCwd, bundle);
  if (!st) {
    if (!isAbsent(st.error())) return fail(from(st.error()));
    TRY_VOID(fs::renameReplace(fs::kCwd, previous, fs::kCwd, bundle));
    return {};
  }
  if (fs::kindOf(st->st_mode) != fs::Kind::Directory) return fail(Error::InvalidUpdatePath);

  // The new bundle is never deleted in place at A: it leaves A first, back
  // into its stage where it can, and is deleted there or at P.
  auto moveAside = [&](std::string_view from) {
    // Deleted with its stage, so the move must be on disk first.
    return !stagedSlot.empty() && fs::moveDirNoReplace(fs::kCwd, from, fs::kCwd, stagedSlot).has_value() &&
           fs::flushDirAt(fs::kCwd, fs::dirName(stagedSlot)).has_value();
  };
  if (TRY(fs::renameExchange(fs::kCwd, previous, fs::kCwd, bundle))) {
    TRY_VOID(fs::flushDirAt(fs::kCwd, fs::dirName(bundle)));
    if (!moveAside(previous)) TRY_VOID(fs::deleteTree(fs::kCwd, previous));
    return {};
  }
  // Without an exchange the bundle path is empty between the two renames; a
  // re-run of the plan puts P back.
  if (!moveAside(bundle)) TRY_VOID(clearDirectorySlot(bundle));
  TRY_VOID(fs::renameReplace(fs::kCwd, previous, fs::kCwd, bundle));
  return {};
}

Result<std::string> performApplyUpdateTransaction(const ApplyUpdatePlan& plan,
                                                  const ValidatedApplyUpdateContext& context,
                                                  ApplyUpdatePhase& phase, bool& swapStarted,
                                                  const ApplyUpdateSettings& settings) {
  const std::string& bundle = plan.app_bundle_path;
  const std::string_view parent = fs::dirName(bundle);
  if (parent.empty()) return fail(Error::InvalidUpdatePath);
  TRY_VOID(requireResolvedApplyUpdatePath(parent));
  TRY_VOID(requirePhysicalApplyUpdateChild(parent, bundle, Child::Directory));

  if (plan.schema_version == 2 && !plan.staging_path) return fail(Error::InvalidUpdatePlan);
  const std::string stage = applyUpdateStagePath(plan);
  if (context.committed) {
    auto result = finishCommittedSwap(plan, context, phase, swapStarted, settings);
    removePlainApplyUpdateDirectoryIfPresent(stage);
    return result;
  }
  if (plan.schema_version != 2) {
    TRY_VOID(clearDirectorySlot(stage));
    TRY_VOID(fs::makeDir(fs::kCwd, stage, 0777));
  }

  auto result = stageAndSwap(plan, context, phase, swapStarted, settings, parent, stage);
  removePlainApplyUpdateDirectoryIfPresent(stage);
  return result;
}

}  // namespace extractor

/*
 * Cleans up what interrupted installs, updates and uninstalls leave in an install root and beside
 * the bundle. Work in the root is serialized by the preparation lock: lockAndSweepInstallRoot
 * takes it and then sweeps, while sweepTempFiles and finishKilledInstall rely on their caller
 * holding it. Copies beside the bundle are found by name and deleted only if they are real
 * directories. moveOutAndDeleteBundle renames before deleting, to a name that
 * removeUninstalledBundles recognizes, so a later run can finish an interrupted deletion.
 */
#include "extractor/install/leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "base/errno_names.h"
#include "base/platform.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/verify.h"
#include "extractor/install/install_root.h"
#include "extractor/install/standing_plans.h"
#include "extractor/staged_names.h"

namespace extractor {

namespace fs = base::fs;

namespace {

Result<bool> isRealDirectory(int dir, std::string_view name) {
  auto st = fs::statNoFollow(dir, name);
  if (!st) {
    if (st.error() == base::Error::FileNotFound) return false;
    return fail(from(st.error()));
  }
  return S_ISDIR(st->st_mode);
}

}  // namespace

Result<fs::Fd> takePreparationLock(int root) {
  // Creates the file exclusively or, when it is already there, opens it without creating. If it
  // vanishes between the two opens, the second one's error is returned.
  auto opened = fs::openReadWrite(root, kPreparationLockName, O_CREAT | O_EXCL, 0600);
  if (!opened && opened.error() == base::Error::PathAlreadyExists)
    opened = fs::openReadWrite(root, kPreparationLockName, 0, 0);
  fs::Fd lock = TRY(std::move(opened));
  struct stat st = TRY(fs::statFd(lock.get()));
  if (!S_ISREG(st.st_mode)) return fail(Error::InvalidUpdateLock);
  auto locked = fs::lockExclusiveNoWait(lock.get());
  if (!locked) {
    if (locked.error() == base::Error::WouldBlock) return fail(Error::UpdatePreparationBusy);
    return fail(from(locked.error()));
  }
  // Done only once the lock is held, so a run that finds it busy leaves the file's mode alone.
  TRY_VOID(fs::changeMode(lock.get(), 0600));
  return lock;
}

void sweepTempFiles(int root) {
  // Failing to find out whether an applier is live counts as live, and nothing is removed.
  auto live = applierLive(root);
  if (!live || *live) return;
  (void)fs::removeTempFiles(root);
  if (auto se = fs::openDir(root, "self-extraction")) (void)fs::removeTempFiles(se->get());
}

fs::Fd lockAndSweepInstallRoot(int root) {
  auto lock = takePreparationLock(root);
  // Every failure ends here, not just a busy lock, so an empty handle tells the caller only that
  // it holds no lock.
  if (!lock) return {};
  sweepTempFiles(root);
  return std::move(*lock);
}

namespace {

// Deletes the real directories in `parent` whose names `match` accepts.
template <class Match>
Status removeDirectoriesNamed(int parent, Match match) {
  std::vector<std::string> names;
  for (const fs::DirEntry& e : TRY(fs::listDir(parent))) {
    if (match(e.name)) names.push_back(e.name);
  }
  for (const std::string& name : names) {
    // A file or link with a matching name is left alone, and an entry that vanished since the
    // listing is skipped.
    if (!TRY(isRealDirectory(parent, name))) continue;
    if (auto gone = fs::deleteTree(parent, name); !gone && gone.error() != base::Error::FileNotFound)
      return fail(from(gone.error()));
  }
  return {};
}

}  // namespace

Status removeStagedCopies(int parent, std::string_view bundleName) {
  return removeDirectoriesNamed(parent, [&](std::string_view name) {
    return isWorkStageName(bundleName, name) || preparedStageHash(bundleName, name) ||
           isPreviousBundleName(bundleName, name) || isRemovedBundleName(bundleName, name);
  });
}

Status removeUninstalledBundles(int parent, std::string_view bundleName) {
  return removeDirectoriesNamed(parent, [&](std::string_view name) { return isRemovedBundleName(bundleName, name); });
}

Status moveOutAndDeleteBundle(int parent, std::string_view bundleName) {
  auto st = fs::statNoFollow(parent, bundleName);
  if (!st) {
    if (st.error() == base::Error::FileNotFound) return {};
    return fail(from(st.error()));
  }
  // Sixteen random bytes give the 32 hex digits of the suffix, so repeated removals of one bundle
  // get different names. The form must keep matching isRemovedBundleName, or later runs would not
  // find the leftovers.
  std::uint8_t bytes[16];
  TRY_VOID(base::platform::randomBytes(bytes));
  const std::string_view id(reinterpret_cast<const char*>(bytes), sizeof bytes);
  const std::string removed = std::string(bundleName) + ".removed-" + base::toHex(id);
  TRY_VOID(fs::moveDirNoReplace(parent, bundleName, parent, removed));
  // Gone from its path for good before any of it is deleted.
  TRY_VOID(fs::flushDir(parent));
  if (auto gone = fs::deleteTree(parent, removed); !gone && gone.error() != base::Error::FileNotFound)
    return fail(from(gone.error()));
  return {};
}

namespace {

// The partial folder holds only the recipe of the bundle at `bundlePath`.
Status provePartialExtraction(int partial, std::string_view recipeName, std::string_view bundlePath) {
  auto entries = TRY(fs::listDir(partial));
  // An empty folder fails as well as one with a second entry; either way the folder is not
  // published.
  if (entries.size() != 1 || entries[0].name != recipeName) return fail(Error::InvalidInstaller);
  fs::Fd file = TRY(fs::openRegularRead(partial, recipeName, /*noFollow=*/true));
  std::string bytes = TRY(fs::readAll(file.get(), archive_recipe::kMaxRecipeBytes));
  archive_recipe::Owned recipe = TRY(archive_recipe::parse(bytes));
  fs::Fd bundle = TRY(fs::openDir(fs::kCwd, bundlePath));
  return archive_recipe::verifyTree(recipe.recipe, bundle.get());
}

}  // namespace

void finishKilledInstall(int root, std::string_view bundlePath, std::string_view hash) {
  constexpr std::string_view kPublished = "self-extraction", kPartial = "self-extraction.partial";
  auto recipeName = installRecipeFileName(hash);
  // Both fallbacks choose inaction: a failed lookup counts the published folder as present and the
  // partial one as absent. A bad hash skips only this half; the backup below is still considered.
  if (recipeName && !isRealDirectory(root, kPublished).value_or(true) &&
      isRealDirectory(root, kPartial).value_or(false)) {
    if (auto partial = fs::openDir(root, kPartial);
        partial && provePartialExtraction(partial->get(), *recipeName, bundlePath))
      (void)fs::renameNoReplace(root, kPartial, root, kPublished);
  }
  auto plans = standingPlans(root);
  const std::string_view parentPath = fs::dirName(bundlePath);
  // Plans that cannot be read are treated like a standing plan, so the ".previous" bundle is kept.
  if (!plans || !plans->empty() || parentPath.empty()) return;
  auto parent = fs::openDir(fs::kCwd, parentPath);
  if (!parent) return;
  const std::string previous = std::string(fs::baseName(bundlePath)) + ".previous";
  if (isRealDirectory(parent->get(), previous).value_or(false)) (void)fs::deleteTree(parent->get(), previous);
}

Status deleteTreeExceptLock(int dir, std::string_view name) {
  {
    // Unlike a missing bundle in moveOutAndDeleteBundle, a missing `name` is an error here. The
    // block closes this handle before the directory itself is removed.
    fs::Fd root = TRY(fs::openDir(dir, name));
    for (const fs::DirEntry& e : TRY(fs::listDir(root.get()))) {
      // Keeping the file under its name lets a later run find the same lock; with a new file in
      // its place, two runs could each hold one.
      if (e.name == kPreparationLockName) continue;
      if (auto gone = fs::deleteTree(root.get(), e.name); !gone && gone.error() != base::Error::FileNotFound)
        return fail(from(gone.error()));
    }
  }
  (void)fs::removeDir(dir, name);  // stays while the lock is in it
  return {};
}

}  // namespace extractor

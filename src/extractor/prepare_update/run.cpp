#include "extractor/prepare_update/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/digest.h"
#include "base/errno_names.h"
#include "base/log.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/install/install_records.h"
#include "extractor/prepare_update/engine.h"
#include "extractor/prepare_update/identity.h"
#include "extractor/prepare_update/leftovers.h"
#include "extractor/prepare_update/record.h"
#include "extractor/prepare_update/request.h"
#include "extractor/prepare_update/stage.h"
#include "extractor/recipe_file_name.h"

namespace prepare_update {

namespace fs = base::fs;

namespace detail {

// The result is a view into `entry` and must not outlive it. "h9.tar" gives "h9", while ".tar"
// alone is too short and "h7.tar.gz" has the wrong ending.
std::optional<std::string_view> retainedArchiveHash(std::string_view entry) {
  if (entry.size() < 5 || !entry.ends_with(".tar")) return std::nullopt;
  std::string_view h = entry.substr(0, entry.size() - 4);
  if (!validVersionHash(h)) return std::nullopt;
  return h;
}

}  // namespace detail

Engine Engine::make(PrepareRequest request, fs::Fd selfExtraction, fs::Fd bundleParent) {
  Engine e;
  // The names are built while the request is still whole, as it is moved into the engine further
  // down. "Demo.app" with hash "h2" gives the prepared name "Demo.app.prepared-h2".
  std::string_view bundle = fs::baseName(request.app_bundle_path);
  std::string_view parent = fs::dirName(request.app_bundle_path);
  e.stage_name = std::string(bundle) + ".prepare-" + request.transaction_id;
  e.prepared_name = std::string(bundle) + ".prepared-" + request.hash;
  e.stage_path = fs::joinPath(parent, e.stage_name);
  e.prepared_path = fs::joinPath(parent, e.prepared_name);
  e.request = std::move(request);
  e.self_extraction = std::move(selfExtraction);
  e.bundle_parent = std::move(bundleParent);
  return e;
}

// Deletes the work stage only if this run has marked it as its own through stage_exists. A
// successful deletion resets the mark, so a second call does nothing.
Status Engine::clearStage() {
  if (!stage_exists) return {};
  auto st = fs::statNoFollow(bundle_parent.get(), stage_name);
  if (!st || !S_ISDIR(st->st_mode)) return {};
  TRY_VOID(fs::deleteTree(bundle_parent.get(), stage_name));
  stage_exists = false;
  return {};
}

Status Engine::pruneObsoleteArchives() {
  auto entries = TRY(fs::listDir(self_extraction.get()));
  for (const fs::DirEntry& e : entries) {
    if (e.kind != fs::Kind::File) continue;
    auto h = detail::retainedArchiveHash(e.name);
    if (!h || *h == request.base_hash || extractor::planNamesVersion(standing_plans, *h)) continue;
    TRY_VOID(fs::unlinkFile(self_extraction.get(), e.name));
  }
  return {};
}

// The size and digest are optional in the request and compared only when present, against what the
// recipe states. The identity comes first, so its error wins when several things differ.
Status Engine::checkTarget(const Identity& staged, const archive_recipe::Recipe& recipe) const {
  if (staged.hash != request.hash || staged.version != request.version) return fail(Error::InvalidUpdateIdentity);
  if (request.tar_size && *request.tar_size != recipe.archive_size) return fail(Error::ArchiveSizeMismatch);
  if (request.tar_sha256 && *request.tar_sha256 != recipe.archive_sha256) return fail(Error::ArchiveHashMismatch);
  return {};
}

Result<PreparedRecord> Engine::prepared() const {
  return buildPreparedRecord(self_extraction.get(), request, prepared_path);
}

namespace {

// Work stages of interrupted runs, whatever their transaction id. Every one is
// examined before the first is deleted, so a wrong entry stops the run with
// all of them still in place.
Status removeInterruptedStages(int parent, std::string_view bundleName) {
  std::vector<std::string> names;
  for (const fs::DirEntry& e : TRY(fs::listDir(parent))) {
    if (!detail::isWorkStageName(bundleName, e.name)) continue;
    struct stat st = TRY(fs::statNoFollow(parent, e.name));
    if (!S_ISDIR(st.st_mode)) return fail(Error::InvalidInterruptedUpdateStage);
    names.push_back(e.name);
  }
  for (const std::string& name : names) {
    // The second look catches an entry that was replaced after the first pass.
    struct stat st = TRY(fs::statNoFollow(parent, name));
    if (!S_ISDIR(st.st_mode)) return fail(Error::InvalidInterruptedUpdateStage);
    TRY_VOID(fs::deleteTree(parent, name));
  }
  return {};
}

// A record of a third version goes with its preparation, whether or not it
// can still be proven: a stale record never blocks the run, and nothing is
// looked for at the paths it names, only at the system's own names. A record
// that is unreadable as one, or names the installed or requested version,
// is not this step's.
Status removeObsoletePreparation(Engine& e) {
  const PrepareRequest& q = e.request;
  auto document = readFile(e.self_extraction.get(), kPreparedRecordName, kPreparedRecordCap);
  if (!document) {
    if (document.error() == Error::FileNotFound) return {};
    return fail(document.error());
  }
  auto parsed = parsePreparedRecord(*document);
  if (!parsed) return {};
  const PreparedRecord& record = *parsed;
  if (record.schema_version != kPreparedRecordSchema || !validVersionHash(record.hash) ||
      record.hash == q.base_hash || record.hash == q.hash)
    return {};
  // A standing plan's re-run needs its record, which this run would replace.
  if (extractor::planNamesVersion(e.standing_plans, record.hash)) return fail(Error::UpdatePreparationBusy);
  return discardPreparation(e, record.hash, true);
}

enum class Earlier { None, Recorded };

// The record beside a finished preparation of this version is read only to
// refuse one for this version whose recipe digest is wrong; whatever else it
// says, the stage itself is proven afterwards.
Status checkEarlierRecord(const Engine& e, std::string_view recipeBytes) {
  auto document = readFile(e.self_extraction.get(), kPreparedRecordName, kPreparedRecordCap);
  if (!document) {
    if (document.error() == Error::FileNotFound) return {};
    return fail(document.error());
  }
  // The schema version is read by itself first, so a record of another schema is ignored without a
  // full parse. If even the version cannot be read, the run fails.
  if (TRY(probeSchemaVersion(*document)) != kPreparedRecordSchema) return {};
  PreparedRecord record = TRY(parsePreparedRecord(*document));
  if (record.hash != e.request.hash) return {};
  if (!base::isDigestText(record.recipe_sha256)) return fail(Error::InvalidPreparedUpdate);
  if (record.recipe_sha256 != sha256(recipeBytes)) return fail(Error::PreparedRecipeHashMismatch);
  return {};
}

// Whether the record is one of this version or cannot be read as any, so
// that it goes when this version's stage is discarded.
bool recordBelongsTo(const Engine& e, std::string_view hash) {
  auto document = readFile(e.self_extraction.get(), kPreparedRecordName, kPreparedRecordCap);
  if (!document) return document.error() != Error::FileNotFound;
  auto record = parsePreparedRecord(*document);
  return !record || record->hash == hash;
}

// The finished preparation of the requested version, proven again: its
// recipe, the record's digest of it when the record is this version's, the
// stage's tree and identity.
Result<archive_recipe::Owned> proveEarlierPreparation(Engine& e) {
  std::string recipeBytes = TRY(readFile(e.self_extraction.get(), recipeFileName(e.request.hash), kRecipeCap));
  TRY_VOID(checkEarlierRecord(e, recipeBytes));
  archive_recipe::Owned recipe = TRY(archive_recipe::parse(recipeBytes));
  Identity staged = TRY(e.stageIdentityAt(e.prepared_name, recipe.recipe, true));
  TRY_VOID(e.checkTarget(staged, recipe.recipe));
  return recipe;
}

// A finished preparation of the requested version: verified again and
// recorded afresh, or None when there is none. One that fails its checks is
// discarded, so that it is prepared afresh instead of failing every request.
Result<Earlier> reuseEarlierPreparation(Engine& e) {
  auto st = fs::statNoFollow(e.bundle_parent.get(), e.prepared_name);
  if (!st) {
    if (st.error() == base::Error::FileNotFound) return Earlier::None;
    return fail(extractor::from(st.error()));
  }
  if (!S_ISDIR(st->st_mode)) return fail(Error::InvalidOrphanedUpdateStage);

  if (auto proven = proveEarlierPreparation(e); !proven) {
    // A standing plan may be in the middle of taking this stage.
    if (extractor::planNamesVersion(e.standing_plans, e.request.hash)) return fail(proven.error());
    TRY_VOID(discardPreparation(e, e.request.hash, recordBelongsTo(e, e.request.hash)));
    return Earlier::None;
  }
  PreparedRecord fresh = TRY(e.prepared());
  TRY_VOID(writePreparedRecord(e.self_extraction.get(), fresh));
  return Earlier::Recorded;
}

// Everything after the engine exists; the caller cleans up on failure.
Status prepare(Engine& e) {
  TRY_VOID(removeObsoletePreparation(e));
  TRY_VOID(removeOrphanedPreparations(e));
  if (TRY(reuseEarlierPreparation(e)) == Earlier::None) TRY_VOID(buildNewStage(e));
  if (auto pruned = e.pruneObsoleteArchives(); !pruned) {
    std::string line = "Could not remove obsolete update archives: ";
    line.append(extractor::errorName(pruned.error()));
    base::log::line(line);
  }
  return {};
}

// What the checks before the lock found may have changed while this run
// waited for it: the lock file must be the one at the lock's name (an
// uninstall removes it), no applier may be live, and the installed bundle and
// the manifest (when there was one) must still be in place.
Result<std::vector<extractor::StandingPlan>> confirmAfterLock(int root, int lock, OpenedRequest& opened,
                                                              bool hadManifest) {
  struct stat held = TRY(fs::statFd(lock));
  auto named = fs::statNoFollow(root, extractor::kPreparationLockName);
  if (!named || held.st_nlink == 0 || named->st_dev != held.st_dev || named->st_ino != held.st_ino)
    return fail(Error::UpdatePreparationBusy);
  std::vector<extractor::StandingPlan> plans = TRY(extractor::standingPlans(root));
  for (const extractor::StandingPlan& p : plans)
    if (p.live) return fail(Error::UpdatePreparationBusy);
  opened.bundle_dir = TRY(fs::openDir(fs::kCwd, opened.request.app_bundle_path));
  TRY_VOID(checkInstalledBundle(opened));
  opened.bundle_dir.reset();
  if (hadManifest) {
    struct stat m = TRY(fs::statNoFollow(root, extractor::kUninstallManifestName));
    if (!S_ISREG(m.st_mode)) return fail(Error::FileNotFound);
  }
  return plans;
}

bool regularFileAt(int dir, std::string_view name) {
  auto st = fs::statNoFollow(dir, name);
  return st && S_ISREG(st->st_mode);
}

}  // namespace

Status run(const extractor::Process& process, std::string_view requestPath) {
  OpenedRequest opened = TRY(openRequest(process.env, requestPath));
  TRY_VOID(checkInstalledBundle(opened));
  const bool hadManifest = regularFileAt(opened.install_root_dir.get(), extractor::kUninstallManifestName);
  // Only the request's directory stays open from the checks.
  opened.bundle_dir.reset();
  opened.install_root_dir.reset();
  opened.identifier_root_dir.reset();
  const PrepareRequest& q = opened.request;

  fs::Fd root = TRY(fs::openDir(fs::kCwd, q.channel_root));
  fs::Fd lock = TRY(extractor::takePreparationLock(root.get()));
  std::vector<extractor::StandingPlan> plans = TRY(confirmAfterLock(root.get(), lock.get(), opened, hadManifest));

  if (auto made = fs::makeDir(root.get(), kSelfExtractionName, 0700);
      !made && made.error() != base::Error::PathAlreadyExists)
    return fail(extractor::from(made.error()));
  fs::Fd selfExtraction = TRY(fs::openDir(root.get(), kSelfExtractionName));
  TRY_VOID(removeStaleDownloads(selfExtraction.get()));

  std::string_view parentPath = fs::dirName(q.app_bundle_path);
  std::string_view bundleName = fs::baseName(q.app_bundle_path);
  if (parentPath.empty() || bundleName.empty()) return fail(Error::InvalidUpdatePath);
  fs::Fd parent = TRY(fs::openDir(fs::kCwd, parentPath));

  TRY_VOID(removeInterruptedStages(parent.get(), bundleName));

  Engine e = Engine::make(std::move(opened.request), std::move(selfExtraction), std::move(parent));
  e.standing_plans = std::move(plans);
  if (auto st = fs::statNoFollow(e.bundle_parent.get(), e.stage_name); st)
    return fail(Error::UpdateStageAlreadyExists);
  else if (st.error() != base::Error::FileNotFound)
    return fail(extractor::from(st.error()));

  auto result = prepare(e);
  (void)e.clearStage();
  // The lock is released when `lock` closes, after every other handle.
  return result;
}

}  // namespace prepare_update

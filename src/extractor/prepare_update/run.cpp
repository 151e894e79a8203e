/*
 * Turns an update request into a finished stage directory beside the installed bundle, with a
 * record of it in the self-extraction directory. Control goes from the request checks to the lock,
 * then to the sweep of interrupted work stages, and then to an Engine, which owns the directory
 * handles and the names derived from the request. With these, an obsolete preparation is removed,
 * a finished one is reused or a new stage is built, and old archives are pruned. The sweep has to
 * come after the lock, or it could delete the stage of a run still at work.
 */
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
#include "extractor/prepare_update/engine.h"
#include "extractor/prepare_update/identity.h"
#include "extractor/prepare_update/record.h"
#include "extractor/prepare_update/request.h"
#include "extractor/prepare_update/stage.h"
#include "extractor/recipe_file_name.h"

namespace prepare_update {

namespace fs = base::fs;

namespace detail {

// A zero byte in the name is refused because c_str() would end there and a different entry would
// be opened. O_NOFOLLOW refuses a link as the last component. O_NONBLOCK keeps the open from
// waiting on a special file, and is cleared again before the handle is handed out.
Result<fs::Fd> openReadWrite(int dir, std::string_view name, int flags, mode_t mode) {
  std::string c(name);
  if (c.find('\0') != std::string::npos) return fail(Error::InvalidUpdatePath);
  int fd;
  do {
    fd = ::openat(dir, c.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | flags, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(extractor::from(base::lastError()));
  fs::Fd owned(fd);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(extractor::from(base::lastError()));
  return owned;
}

// The exact length is tested first, which keeps the substr calls in range. For "Demo.app" it is 8
// + 9 + 32 = 49 characters. A finished "Demo.app.prepared-..." cannot match, since it has a "d"
// where the infix has its last "-".
bool isWorkStageName(std::string_view bundleName, std::string_view entry) {
  constexpr std::string_view kInfix = ".prepare-";
  if (entry.size() != bundleName.size() + kInfix.size() + 32) return false;
  if (entry.substr(0, bundleName.size()) != bundleName) return false;
  if (entry.substr(bundleName.size(), kInfix.size()) != kInfix) return false;
  return validTransactionId(entry.substr(bundleName.size() + kInfix.size()));
}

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

// The first archive that cannot be unlinked ends the loop, and those after it in the listing stay.
Status Engine::pruneObsoleteArchives() {
  auto entries = TRY(fs::listDir(self_extraction.get()));
  for (const fs::DirEntry& e : entries) {
    // Directories and links are passed over even when their names look like an archive's.
    if (e.kind != fs::Kind::File) continue;
    auto h = detail::retainedArchiveHash(e.name);
    // Only the archive of the base version is spared by its hash; one named after the requested
    // version is removed too.
    if (!h || *h == request.base_hash) continue;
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

// The preparation lock: created 0o600 or opened as it is, a regular file,
// flock'ed without waiting. Held until the returned handle closes.
Result<fs::Fd> takeLock(int root) {
  // Creation and opening are separate attempts, so the mode 0600 given here applies to a new file
  // alone. If something already has the name, the second attempt opens it without O_CREAT.
  auto created = detail::openReadWrite(root, kLockName, O_CREAT | O_EXCL, 0600);
  if (!created && created.error() == Error::PathAlreadyExists) created = detail::openReadWrite(root, kLockName, 0, 0);
  fs::Fd lock = TRY(std::move(created));
  struct stat st = TRY(fs::statFd(lock.get()));
  // A named pipe gets through the open, so the type has to be tested on the handle itself.
  if (!S_ISREG(st.st_mode)) return fail(Error::InvalidUpdateLock);
  auto locked = fs::lockExclusiveNoWait(lock.get());
  if (!locked) {
    if (locked.error() == base::Error::WouldBlock) return fail(Error::UpdatePreparationBusy);
    return fail(extractor::from(locked.error()));
  }
  // Done only once the lock is ours, so a run that finds it busy leaves the holder's file as it
  // was.
  TRY_VOID(fs::changeMode(lock.get(), 0600));
  return lock;
}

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

// A consistent preparation of a third version is removed; anything that is
// not a usable record of one is left alone.
Status removeObsoletePreparation(Engine& e) {
  const PrepareRequest& q = e.request;
  auto document = readFile(e.self_extraction.get(), kPreparedRecordName, kPreparedRecordCap);
  if (!document) {
    if (document.error() == Error::FileNotFound) return {};
    return fail(document.error());
  }
  auto parsed = parsePreparedRecord(*document);
  // Unreadable content is passed over here, whereas checkEarlierRecord reports it when a finished
  // stage of the requested version exists.
  if (!parsed) return {};
  const PreparedRecord& record = *parsed;
  // With base h1 and target h2, a record of h9 goes on to removal, while one of h1 or h2 ends the
  // step here.
  if (record.schema_version != kPreparedRecordSchema || !validVersionHash(record.hash) ||
      record.hash == q.base_hash || record.hash == q.hash)
    return {};

  const std::string& h = record.hash;
  std::string bundleName(fs::baseName(q.app_bundle_path));
  std::string obsoleteName = bundleName + ".prepared-" + h;
  // From this point a disagreement is an error and no longer a reason to pass over the record. The
  // paths are worked out again from the request, so a record cannot direct the deletion to another
  // place.
  if (record.identifier != q.identifier || record.channel != q.channel || record.platform != q.platform ||
      record.arch != q.arch ||
      record.staging_path != fs::joinPath(fs::dirName(q.app_bundle_path), obsoleteName) ||
      record.recipe_path != recipePathFor(q.channel_root, h))
    return fail(Error::InvalidPreparedUpdate);

  std::string recipeName = recipeFileName(h);
  std::string recipeBytes = TRY(readFile(e.self_extraction.get(), recipeName, kRecipeCap));
  if (!base::isDigestText(record.recipe_sha256)) return fail(Error::InvalidPreparedUpdate);
  if (record.recipe_sha256 != sha256(recipeBytes)) return fail(Error::PreparedRecipeHashMismatch);

  archive_recipe::Owned recipe = TRY(archive_recipe::parse(recipeBytes));
  // The stage must yield the recorded hash and version before anything is removed.
  Identity staged = TRY(e.stageIdentityAt(obsoleteName, recipe.recipe, true));
  if (staged.hash != record.hash || staged.version != record.version) return fail(Error::InvalidPreparedUpdate);

  // The record goes first, so that no crash leaves it naming a half-deleted
  // stage. The stage is then moved to this run's work-stage name (proven free)
  // and deleted there: a crash leaves an interrupted stage, swept next time.
  int parent = e.bundle_parent.get();
  TRY_VOID(fs::unlinkFile(e.self_extraction.get(), kPreparedRecordName));
  // The rename does not replace, so it fails if something has taken the name since run() found it
  // free.
  TRY_VOID(fs::renameNoReplace(parent, obsoleteName, parent, e.stage_name));
  // Set between the rename and the deletion, so that clearStage() tries again if deleteTree fails.
  e.stage_exists = true;
  TRY_VOID(fs::deleteTree(parent, e.stage_name));
  e.stage_exists = false;
  TRY_VOID(fs::unlinkFile(e.self_extraction.get(), recipeName));
  return {};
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

// A finished preparation of the requested version: verified again and
// recorded afresh, or None when there is none.
Result<Earlier> reuseEarlierPreparation(Engine& e) {
  const PrepareRequest& q = e.request;
  auto st = fs::statNoFollow(e.bundle_parent.get(), e.prepared_name);
  if (!st) {
    if (st.error() == base::Error::FileNotFound) return Earlier::None;
    return fail(extractor::from(st.error()));
  }
  // Something other than a directory under the prepared name is refused and left in place.
  if (!S_ISDIR(st->st_mode)) return fail(Error::InvalidOrphanedUpdateStage);

  std::string recipeBytes = TRY(readFile(e.self_extraction.get(), recipeFileName(q.hash), kRecipeCap));
  TRY_VOID(checkEarlierRecord(e, recipeBytes));
  archive_recipe::Owned recipe = TRY(archive_recipe::parse(recipeBytes));
  Identity staged = TRY(e.stageIdentityAt(e.prepared_name, recipe.recipe, true));
  // The directory's name speaks only for the hash; the version and the optional archive values of
  // this request still have to agree.
  TRY_VOID(e.checkTarget(staged, recipe.recipe));
  PreparedRecord fresh = TRY(e.prepared());
  TRY_VOID(writePreparedRecord(e.self_extraction.get(), fresh));
  return Earlier::Recorded;
}

// Everything after the engine exists; the caller cleans up on failure.
Status prepare(Engine& e) {
  // This step borrows the work-stage name for its deletion and must finish before buildNewStage
  // can need it.
  TRY_VOID(removeObsoletePreparation(e));
  if (TRY(reuseEarlierPreparation(e)) == Earlier::None) TRY_VOID(buildNewStage(e));
  // By now the preparation has succeeded, so a failure to prune is logged and does not change the
  // result.
  if (auto pruned = e.pruneObsoleteArchives(); !pruned) {
    std::string line = "Could not remove obsolete update archives: ";
    line.append(extractor::errorName(pruned.error()));
    base::log::line(line);
  }
  return {};
}

}  // namespace

Status run(const extractor::Process& process, std::string_view requestPath) {
  OpenedRequest opened = TRY(openRequest(process.env, requestPath));
  TRY_VOID(checkInstalledBundle(opened));
  // Only the request's directory stays open from the checks.
  opened.bundle_dir.reset();
  opened.install_root_dir.reset();
  opened.identifier_root_dir.reset();
  // `q`, and the path views taken from it below, refer to opened.request and must not be used
  // after that is moved into the engine.
  const PrepareRequest& q = opened.request;

  fs::Fd root = TRY(fs::openDir(fs::kCwd, q.channel_root));
  fs::Fd lock = TRY(takeLock(root.get()));

  // A directory that already exists is accepted, and its mode is not changed.
  if (auto made = fs::makeDir(root.get(), kSelfExtractionName, 0700);
      !made && made.error() != base::Error::PathAlreadyExists)
    return fail(extractor::from(made.error()));
  fs::Fd selfExtraction = TRY(fs::openDir(root.get(), kSelfExtractionName));

  std::string_view parentPath = fs::dirName(q.app_bundle_path);
  std::string_view bundleName = fs::baseName(q.app_bundle_path);
  // An empty bundle name must not reach the sweep, where any ".prepare-" plus 32 valid characters
  // would match it.
  if (parentPath.empty() || bundleName.empty()) return fail(Error::InvalidUpdatePath);
  fs::Fd parent = TRY(fs::openDir(fs::kCwd, parentPath));

  TRY_VOID(removeInterruptedStages(parent.get(), bundleName));

  Engine e = Engine::make(std::move(opened.request), std::move(selfExtraction), std::move(parent));
  // Only FileNotFound proves the name free; a stat that fails for another reason also stops the
  // run.
  if (auto st = fs::statNoFollow(e.bundle_parent.get(), e.stage_name); st)
    return fail(Error::UpdateStageAlreadyExists);
  else if (st.error() != base::Error::FileNotFound)
    return fail(extractor::from(st.error()));

  // The outcome is kept before the cleanup, whose own failure is dropped so that it cannot hide
  // the first error.
  auto result = prepare(e);
  (void)e.clearStage();
  // The lock is released when `lock` closes, after every other handle.
  return result;
}

}  // namespace prepare_update

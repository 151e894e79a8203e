/*
 * Clears what earlier update runs left in the self-extraction directory and beside the installed
 * bundle: temporary files, patch downloads, staged bundles and their recipes.
 * removeOrphanedPreparations collects the hashes no longer wanted and hands each to
 * discardPreparation, which removes one stage and its recipe. Files that are already gone count as
 * removed, so an interrupted cleanup can be repeated.
 */
#include "extractor/prepare_update/leftovers.h"

#include <sys/stat.h>

#include <set>
#include <string>

#include "extractor/recipe_file_name.h"
#include "extractor/staged_names.h"

namespace prepare_update {

namespace fs = base::fs;

namespace {

// The file type bits of `name` under `dir`, not following a link; 0 when absent.
Result<mode_t> kindAt(int dir, std::string_view name) {
  auto st = fs::statNoFollow(dir, name);
  if (!st) {
    // 0 equals none of the S_IF types, so callers that compare with one simply skip an absent
    // name.
    if (st.error() == base::Error::FileNotFound) return mode_t{0};
    return fail(extractor::from(st.error()));
  }
  return static_cast<mode_t>(st->st_mode & S_IFMT);
}

Status unlinkIfPresent(int dir, std::string_view name) {
  auto gone = fs::unlinkFile(dir, name);
  if (!gone && gone.error() != base::Error::FileNotFound) return fail(extractor::from(gone.error()));
  return {};
}

}  // namespace

Status removeStaleDownloads(int selfExtraction) {
  TRY_VOID(fs::removeTempFiles(selfExtraction));
  for (const fs::DirEntry& e : TRY(fs::listDir(selfExtraction))) {
    // Only regular files go; a link or directory with such a name stays.
    if (e.kind == fs::Kind::File && extractor::isPatchDownloadName(e.name))
      TRY_VOID(unlinkIfPresent(selfExtraction, e.name));
  }
  return {};
}

Status discardPreparation(Engine& e, std::string_view hash, bool withRecord) {
  int parent = e.bundle_parent.get();
  int se = e.self_extraction.get();
  // The record goes first and for good (on disk) so that no record can name a half-deleted stage.
  if (withRecord) {
    TRY_VOID(unlinkIfPresent(se, kPreparedRecordName));
    TRY_VOID(fs::flushDir(se));
  }

  std::string stage = std::string(fs::baseName(e.request.app_bundle_path)) + ".prepared-" + std::string(hash);
  if (TRY(kindAt(parent, stage)) == S_IFDIR) {
    // Moved aside first, so a deletion cut short leaves no partial tree under the name that
    // carries the hash.
    TRY_VOID(fs::renameNoReplace(parent, stage, parent, e.stage_name));
    // True exactly while a tree may exist under stage_name, also when the flush or the deletion
    // fails.
    e.stage_exists = true;
    TRY_VOID(fs::flushDir(parent));
    TRY_VOID(fs::deleteTree(parent, e.stage_name));
    e.stage_exists = false;
  }
  std::string recipe = recipeFileName(hash);
  if (TRY(kindAt(se, recipe)) == S_IFREG) TRY_VOID(unlinkIfPresent(se, recipe));
  return {};
}

Status removeOrphanedPreparations(Engine& e) {
  const PrepareRequest& q = e.request;
  // Keeps the installed version, the requested one and those a standing plan names.
  auto orphan = [&](std::string_view h) {
    return h != q.base_hash && h != q.hash && !extractor::planNamesVersion(e.standing_plans, h);
  };
  // A hash found in both directories is handled once, and deletion starts after both listings are
  // complete.
  std::set<std::string, std::less<>> hashes;
  std::string_view bundle = fs::baseName(q.app_bundle_path);
  for (const fs::DirEntry& entry : TRY(fs::listDir(e.bundle_parent.get())))
    if (auto h = extractor::preparedStageHash(bundle, entry.name); h && orphan(*h)) hashes.emplace(*h);
  for (const fs::DirEntry& entry : TRY(fs::listDir(e.self_extraction.get())))
    if (auto h = extractor::recipeFileHash(entry.name); h && orphan(*h) && *h != "current") hashes.emplace(*h);
  for (const std::string& h : hashes) TRY_VOID(discardPreparation(e, h, false));
  return {};
}

}  // namespace prepare_update

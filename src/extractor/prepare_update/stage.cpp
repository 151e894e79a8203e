#include "extractor/prepare_update/stage.h"

#include <sys/stat.h>

#include <optional>

#include "base/log.h"
#include "extractor/prepare_update/http.h"
#include "extractor/recipe_file_name.h"

namespace prepare_update {

namespace fs = base::fs;

std::string fallbackNotice(Error chainError) {
  std::string line = "Delta preparation unavailable (";
  line.append(extractor::errorName(chainError));
  line.append("); streaming the full update.");
  return line;
}

namespace {

// A fresh, empty work stage in place of whatever the chain left.
Result<fs::Fd> resetWorkStage(Engine& e) {
  int parent = e.bundle_parent.get();
  if (e.stage_exists) {
    struct stat st = TRY(fs::statNoFollow(parent, e.stage_name));
    if (!S_ISDIR(st.st_mode)) return fail(Error::InvalidUpdateStage);
    TRY_VOID(fs::deleteTree(parent, e.stage_name));
    e.stage_exists = false;
  }
  TRY_VOID(fs::makeDir(parent, e.stage_name, 0700));
  e.stage_exists = true;
  return TRY(fs::openDir(parent, e.stage_name));
}

// The full compressed archive, decoded and extracted into the work stage as
// it streams in; the stage's shape and identity are checked, not yet its tree.
Result<archive_recipe::Owned> fullArchive(Engine& e) {
  fs::Fd stage = TRY(resetWorkStage(e));
  const PrepareRequest& q = e.request;
  std::string url = artifactUrl(q.artifactBaseUrl(), q.artifact_file, q.transaction_id);

  prepare_update_http::FetchOptions options;
  options.max_bytes = kMaxArchiveBytes;
  options.installation_id = q.installation_id;
  options.timeout_ms = kDownloadTimeoutMs;
  Engine::FullDownloadContext context{e, stage.get(), std::nullopt};
  TRY_VOID(prepare_update_http::fetch(
      url, [&context](archive_recipe::Reader& body) { return context.consume(body); }, options, e.cancel));
  stage.reset();
  if (!context.recipe) return fail(Error::Unexpected);

  Identity staged = TRY(e.stageIdentityAt(e.stage_name, context.recipe->recipe, false));
  TRY_VOID(e.checkTarget(staged, context.recipe->recipe));
  return std::move(*context.recipe);
}

}  // namespace

Status buildNewStage(Engine& e) {
  int parent = e.bundle_parent.get();
  archive_recipe::Owned recipe;
  if (auto chained = e.patchChain()) {
    recipe = std::move(*chained);
  } else if (chained.error() == Error::Canceled) {
    (void)e.clearStage();
    return fail(Error::Canceled);
  } else {
    base::log::line(fallbackNotice(chained.error()));
    recipe = TRY(fullArchive(e));
  }

  // Either road ends here; the tree is read and hashed only now, once.
  Identity staged = TRY(e.stageIdentityAt(e.stage_name, recipe.recipe, true));
  TRY_VOID(e.checkTarget(staged, recipe.recipe));
  TRY_VOID(atomicJson(e.self_extraction.get(), recipeFileName(e.request.hash), recipe.recipe));
  TRY_VOID(fs::renameNoReplace(parent, e.stage_name, parent, e.prepared_name));
  e.stage_exists = false;
  // The record names the stage: its name must be on disk before the record is.
  if (auto flushed = fs::flushDir(parent); !flushed) {
    (void)fs::deleteTree(parent, e.prepared_name);
    return fail(extractor::from(flushed.error()));
  }

  auto record = e.prepared();
  Status written = record ? writePreparedRecord(e.self_extraction.get(), *record) : Status(fail(record.error()));
  if (!written) {
    // A stage is published together with its record or not at all.
    (void)fs::deleteTree(parent, e.prepared_name);
    return written;
  }
  return {};
}

}  // namespace prepare_update

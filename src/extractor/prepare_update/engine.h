// The state of one preparation once its lock is held: the request's values,
// the names of the work stage and of the prepared stage beside the bundle, the
// open directories everything is done in, and whether this run's work stage
// exists and must be removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/fs.h"
#include "extractor/archive_recipe/indexer.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/error.h"
#include "extractor/install/leftovers.h"
#include "extractor/install/standing_plans.h"
#include "extractor/prepare_update/identity.h"
#include "extractor/prepare_update/record.h"
#include "extractor/prepare_update/request.h"
#include "extractor/staged_names.h"

namespace prepare_update {

inline constexpr std::string_view kSelfExtractionName = "self-extraction";
inline constexpr std::string_view kLockName = extractor::kPreparationLockName;

// Archives (rebuilt, patched or downloaded) and downloads are refused above this.
inline constexpr std::uint64_t kMaxArchiveBytes = 17179869184ull;
inline constexpr std::uint32_t kDownloadTimeoutMs = 600000;
inline constexpr unsigned kMaxPatches = 64;

struct Engine {
  PrepareRequest request;

  // "<bundle>.prepare-<transaction id>" and "<bundle>.prepared-<hash>", as
  // names in the bundle's parent directory and as absolute paths.
  std::string stage_name;
  std::string stage_path;
  std::string prepared_name;
  std::string prepared_path;

  base::fs::Fd self_extraction;  // <channel_root>/self-extraction
  base::fs::Fd bundle_parent;    // the directory that holds the bundle

  // Update plans standing in the install root (their appliers are gone):
  // nothing of the versions they install is removed or replaced.
  std::vector<extractor::StandingPlan> standing_plans;

  // This run created the work stage and has neither removed nor published it.
  bool stage_exists = false;

  // Stops downloads and patching (Canceled); never requested by the command
  // itself, which runs to its end.
  base::CancelFlag cancel;

  // Fills the names from the request; the handles are taken over.
  static Engine make(PrepareRequest request, base::fs::Fd selfExtraction, base::fs::Fd bundleParent);

  bool canceled() const { return cancel.requested(); }

  // Removes the work stage when this run made it and it is still a directory.
  Status clearStage();

  // Deletes every retained "<h>.tar" in self-extraction but the installed
  // version's. The first deletion or listing error is returned.
  Status pruneObsoleteArchives();

  // Applies patches from the installed version until the target is staged in
  // the work stage; returns the target's recipe. On failure a work stage it
  // made stays, with stage_exists set, for the caller to remove.
  Result<archive_recipe::Owned> patchChain();

  // The stage `stageName` (in the bundle's parent) holds exactly the recipe's
  // root directory, optionally proven against the recipe, whose version record
  // names this application and channel, a well-formed hash and version, and
  // which has a regular Contents/MacOS/launcher. Returns that record.
  Result<Identity> stageIdentityAt(std::string_view stageName, const archive_recipe::Recipe& recipe,
                                   bool verifyTree);

  // The staged archive is the requested target: hash and version
  // (InvalidUpdateIdentity), tar_size (ArchiveSizeMismatch), tar_sha256
  // (ArchiveHashMismatch).
  Status checkTarget(const Identity& staged, const archive_recipe::Recipe& recipe) const;

  // The record of the prepared stage, its recipe digest taken from the file.
  Result<PreparedRecord> prepared() const;

  // The full-archive consumer: decodes the compressed body and extracts it
  // into the work stage, leaving the archive's recipe here.
  struct FullDownloadContext {
    Engine& engine;
    int stage = -1;  // the open work stage
    std::optional<archive_recipe::Owned> recipe;

    Status consume(archive_recipe::Reader& body);
  };
};

namespace detail {
using extractor::isWorkStageName;
using base::fs::openReadWrite;
// "<h>.tar" with a version hash <h>; gives <h>.
std::optional<std::string_view> retainedArchiveHash(std::string_view entry);
}  // namespace detail

}  // namespace prepare_update

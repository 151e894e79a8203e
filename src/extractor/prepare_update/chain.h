// The delta road of a preparation: the installed version's exact archive
// rebuilt in memory from the bundle and its recipe, patched into the next
// version straight into the work stage, and again from each staged version
// until the target is reached. Also the full-archive consumer the fallback
// hands to the download, and the check of a stage's shape and identity.
// (The operations are members of Engine, engine.h; these are their names.)
#pragma once

#include <string>
#include <string_view>

#include "extractor/prepare_update/engine.h"

namespace prepare_update {

// ".patch-<transaction id>-<n>.partial" in self-extraction.
std::string patchFileName(std::string_view transactionId, unsigned step);

// "<channel>-<platform>-<arch>-<from hash>.patch".
std::string patchArtifactName(const PrepareRequest& request, std::string_view fromHash);

}  // namespace prepare_update

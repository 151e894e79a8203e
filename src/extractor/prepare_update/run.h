// `extractor --prepare-update <request> --quiet`: builds the requested version
// beside the installed bundle, verified and recorded for the applier, under a
// per-install-root lock; reuses a finished preparation of the same version and
// removes an obsolete one of another.
#pragma once

#include <string_view>

#include "extractor/error.h"
#include "extractor/process.h"

namespace prepare_update {

// The whole preparation. HOME comes from the process's environment map.
// Prints nothing but two warnings (a failed fallback notice and pruning).
extractor::Status run(const extractor::Process& process, std::string_view requestPath);

}  // namespace prepare_update

// Building a new prepared stage: the patch chain first, the full archive when
// the chain fails for any reason but cancellation, then the same finishing
// steps on either road: the stage proven against its recipe and the request,
// the recipe stored, the stage renamed to its prepared name (never over
// anything), and the record written that makes it usable for the applier.
#pragma once

#include <string>
#include <string_view>

#include "extractor/prepare_update/engine.h"

namespace prepare_update {

// "Delta preparation unavailable (<error>); streaming the full update."
std::string fallbackNotice(Error chainError);

// Returns success with `<bundle>.prepared-<hash>`, its recipe and the record
// in place; on failure the run's clean-up removes the work stage.
Status buildNewStage(Engine& engine);

}  // namespace prepare_update

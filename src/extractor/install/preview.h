// A demonstration of the installer panel (and, for "all", the uninstall
// prompt) that reads and changes no file.
#pragma once

#include <string_view>

#include "extractor/error.h"

namespace extractor {

// `value` is "all" or "error" (the dispatcher rejects anything else). Runs the
// phases with pauses, completes as succeeded ("all", then the prompt preview)
// or failed ("error"), and returns success.
Status runInstallerUiPreview(std::string_view value);

}  // namespace extractor

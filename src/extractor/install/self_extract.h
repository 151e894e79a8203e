// The installer role: installs the application archive carried by the
// installer bundle in place of that bundle.
#pragma once

#include "extractor/error.h"
#include "extractor/process.h"

namespace extractor {

Status runSelfExtractingInstall(const Process& process);

}  // namespace extractor

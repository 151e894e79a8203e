// Process-wide state of the extractor, alive from start-up to exit.
#pragma once

#include <string>
#include <vector>

#include "base/platform.h"

namespace extractor {

struct Process {
  // Element 0 is the program's own name; read up to the first missing element.
  std::vector<std::string> args;
  base::platform::EnvMap env;
  unsigned workerCount = 1;
};

// Set from VELMORA_BOOTSTRAP_TRACE (present means on) by the dispatcher.
extern bool bootstrap_trace_enabled;
// A failure has been shown to the user in this process (at most once).
extern bool installer_failure_shown;

}  // namespace extractor

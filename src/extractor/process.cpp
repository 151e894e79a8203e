/*
 * Defines the two process-wide flags, both false at start-up.
 */
#include "extractor/process.h"

namespace extractor {

bool bootstrap_trace_enabled = false;
bool installer_failure_shown = false;

}  // namespace extractor

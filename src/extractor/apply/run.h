// The update applier's command, `--apply-update <plan> --quiet`: load and
// validate the plan, make sure this process is the transaction's helper copy,
// run the transaction, write the result document and clean up. What it may
// touch depends on how far the checks got: nothing when the plan cannot be
// read or this is not the genuine helper, only the files validation proved to
// be this transaction's when the plan is invalid, everything the plan names
// once it is valid.
#pragma once

#include <string>
#include <string_view>

#include "base/platform.h"
#include "extractor/apply/phase.h"
#include "extractor/apply/plan.h"
#include "extractor/apply/transaction.h"
#include "extractor/error.h"

namespace extractor {

inline constexpr std::string_view kApplyUpdateSuccessMessage = "Update applied successfully.";

// The result document's bytes: two-space indented JSON of schema_version 1,
// transaction_id, success, phase, message, identifier, channel, version and
// hash, in that order, with no newline after the closing brace.
std::string serializeApplyUpdateResult(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                       std::string_view message);

// Writes the result document atomically at the plan's result_path (mode 0o666
// before the umask). On failure the temporary file is gone and an existing
// document stays as it was.
Status publishApplyUpdateResult(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                std::string_view message);

// Deletes the helper executable; a failure is a warning.
void cleanupApplyUpdateHelper(std::string_view helperPath);

// After a committed update: deletes every regular file of the payload's
// directory that is an archive, a recipe, a backup, a partial download or a
// prepared-update record, except the payload itself. Failures are warnings.
void cleanStaleCommittedUpdateState(const ApplyUpdatePlan& plan);

// Deletes the previous bundle left by a committed update; a missing one is
// fine, every failure a warning.
void removePreviousApplyUpdateBundle(std::string_view previousPath);

// The whole command. `settings.env` supplies HOME and the environment of the
// programs started (an unset one counts as an empty environment).
Status runApplyUpdateManager(std::string_view planPath, const ApplyUpdateSettings& settings);

// The dispatcher's entry: the process's environment, the running executable,
// the built-in open program and the full wait.
Status runApplyUpdateManager(const base::platform::EnvMap& env, std::string_view planPath);

}  // namespace extractor

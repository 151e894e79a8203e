// What an update run does after a failure has been recorded: forget the
// payload that failed to stage or prove itself, and open the previous
// application again when that is safe.
#pragma once

#include <string_view>

#include "extractor/apply/phase.h"
#include "extractor/apply/plan.h"
#include "extractor/apply/transaction.h"
#include "extractor/error.h"

namespace extractor {

// Whether `name`, in the payload's directory, is the payload itself or one of
// the files it supersedes: "<hash>.tar.previous", "<hash>.tar.<T>.partial",
// ".<hash>.<T>.tar.zst" and ".<hash>.<T>.tar.zst.partial" (T any transaction
// id). The prepared-update record's names are judged separately.
bool isSupersededApplyUpdatePayloadName(std::string_view name, std::string_view payloadName,
                                        std::string_view hash);
// ".velmora-prepared-update.json", its ".previous" and its
// ".velmora-prepared-update.json.*.partial" temporaries.
bool isPreparedUpdateRecordGroupName(std::string_view name);

// Only after a failure in extracting or validating_payload: deletes the
// regular files of the payload's directory that the payload names (record
// files only while they still describe this plan's update). A failed delete is
// a warning; InvalidUpdatePlan, InvalidUpdatePath, or the error of opening or
// listing the directory are returned.
Status cleanupInvalidApplyUpdatePayloadState(const ApplyUpdatePlan& plan, ApplyUpdatePhase phase);

// Opens the previous application again: at once when the swap had begun (the
// transaction put the old bundle back), after `parent_pid` has exited when the
// failure came before the wait, and not at all after a failed wait, a failed
// rollback or a completed update. Problems are warnings only.
void recoverApplyUpdateFailure(const ApplyUpdatePlan& plan, ApplyUpdatePhase phase, bool swapStarted,
                               Error error, const ApplyUpdateSettings& settings = {});

}  // namespace extractor

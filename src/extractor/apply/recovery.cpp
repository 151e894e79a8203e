/*
 * Clears away a failed update and reopens the application that was there before. Cleanup lists the
 * payload's directory once and picks files by name through two predicates; a record file must also
 * match the plan by its content. Recovery then decides from the phase, the error and whether the
 * swap began if a relaunch is allowed. The two entry points share no state beyond the plan passed
 * to both.
 */
#include "extractor/apply/recovery.h"

#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "extractor/apply/staged_bundle.h"
#include "extractor/messages.h"

namespace extractor {

namespace fs = base::fs;

namespace {

// `name` is `prefix` + a transaction id + `suffix`.
bool framesTransactionId(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The exact length keeps prefix and suffix from overlapping and the 32-character slice in range.
  // With hash "h2", "h2.tar." + id + ".partial" must be 7 + 32 + 8 = 47 characters.
  if (name.size() != prefix.size() + 32 + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return isApplyUpdateTransactionId(name.substr(prefix.size(), 32));
}

}  // namespace

bool isSupersededApplyUpdatePayloadName(std::string_view name, std::string_view payloadName,
                                        std::string_view hash) {
  if (name == payloadName) return true;
  const std::string tar = std::string(hash) + ".tar";
  if (name == tar + ".previous") return true;
  if (framesTransactionId(name, tar + ".", ".partial")) return true;
  const std::string hidden = "." + std::string(hash) + ".";
  return framesTransactionId(name, hidden, ".tar.zst") || framesTransactionId(name, hidden, ".tar.zst.partial");
}

bool isPreparedUpdateRecordGroupName(std::string_view name) {
  const std::string record(kPreparedUpdateRecordName);
  if (name == record || name == record + ".previous") return true;
  // Looser than the payload check: the middle is not tested as a transaction id, and one dot may
  // serve both ends, so the record name followed directly by ".partial" matches too.
  return name.starts_with(record + ".") && name.ends_with(".partial");
}

Status cleanupInvalidApplyUpdatePayloadState(const ApplyUpdatePlan& plan, ApplyUpdatePhase phase) {
  if (phase != ApplyUpdatePhase::Extracting && phase != ApplyUpdatePhase::ValidatingPayload) return {};
  const std::string_view payload = TRY(applyUpdatePayloadPath(plan));
  const std::string directory(fs::dirName(payload));
  // A bare file name is refused here, before anything is listed or deleted.
  if (directory.empty()) return fail(Error::InvalidUpdatePath);
  const std::string_view payloadName = fs::baseName(payload);

  fs::Fd dir = TRY(fs::openDir(fs::kCwd, directory));
  auto entries = TRY(fs::listDir(dir.get()));
  for (const fs::DirEntry& e : entries) {
    // Directories and symbolic links stay even when their names match.
    if (e.kind != fs::Kind::File) continue;
    bool doomed = isSupersededApplyUpdatePayloadName(e.name, payloadName, plan.hash);
    // A record is deleted only while it still offers this failed update; a
    // newer preparation's record stays.
    if (!doomed && isPreparedUpdateRecordGroupName(e.name)) {
      doomed = applyUpdatePreparedStateMatchesPlan(directory, e.name, plan);
    }
    if (!doomed) continue;
    // One failed delete does not stop the loop, and the function still returns success.
    if (auto r = fs::unlinkFile(dir.get(), e.name); !r) {
      warnWithError("Warning: Could not invalidate failed update state " + e.name + ": ", from(r.error()));
    }
  }
  return {};
}

void recoverApplyUpdateFailure(const ApplyUpdatePlan& plan, ApplyUpdatePhase phase, bool swapStarted,
                               Error error, const ApplyUpdateSettings& settings) {
  if (phase == ApplyUpdatePhase::Complete || error == Error::UpdateRollbackFailed) return;
  if (!swapStarted) {
    switch (phase) {
      case ApplyUpdatePhase::Validating:
      case ApplyUpdatePhase::Extracting:
      case ApplyUpdatePhase::ValidatingPayload:
        break;
      default:
        // The wait itself failed (or the phase cannot be reached without a
        // swap): the application may still be running.
        return;
    }
    // These phases come before the run's own wait, so it happens here; otherwise the old
    // application could be opened while its process still runs.
    if (auto waited = waitForParentExit(plan.parent_pid, settings.parentWaitRounds); !waited) {
      warnWithError("Warning: Could not safely relaunch the previous application after update failure: ",
                    waited.error());
      return;
    }
  }
  // Reached only when a relaunch will be tried; the early returns above leave the temporary files
  // in place.
  removeStaleApplyUpdateTempFiles(plan);
  if (auto launched = launchApplyUpdateApp(plan.app_bundle_path, settings.env, settings.openProgram);
      !launched) {
    warnWithError("Warning: Could not relaunch the previous application after update failure: ",
                  launched.error());
  }
}

}  // namespace extractor

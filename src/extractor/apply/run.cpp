/*
 * Carries one update plan from loading to its final clean-up, and leaves a result document saying
 * how it ended. The plan is loaded, then validated, then the running helper is checked, and only
 * then does the transaction run; each stage has its own failure road, since each leaves a
 * different amount of the plan usable. Those roads share the same steps: publish a result, attempt
 * recovery, remove the helper and the plan. Most clean-up failures are only warnings, so that the
 * error returned stays the one that ended the update.
 */
#include "extractor/apply/run.h"

#include <optional>

#include "base/fs.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "extractor/apply/recovery.h"
#include "extractor/install/install_records.h"
#include "extractor/messages.h"

namespace extractor {

namespace fs = base::fs;

namespace {

void deletePlanFile(std::string_view planPath) { (void)fs::unlinkFile(fs::kCwd, planPath); }

// An empty executablePath leaves the validator to work from the transaction id alone; a non-empty
// one is checked as the helper's path. The returned path is what the callers later unlink, so
// nothing is deleted as the helper unless this check succeeded.
Result<std::string> checkHelper(const ApplyUpdatePlan& plan, const ApplyUpdateSettings& settings) {
  if (settings.executablePath.empty()) return validateApplyUpdateHelper(plan.transaction_id);
  return validateApplyUpdateHelperPath(settings.executablePath, plan.transaction_id);
}

// Matches the record itself, the record's name followed by a dot and more, and the listed
// suffixes. The size test must come before the index, and the dot keeps a longer name that merely
// begins like the record from matching. For example, "h1.tar.previous" matches by suffix, while
// "h1.json" does not.
bool isStaleCommittedName(std::string_view name) {
  const std::string_view record = kPreparedUpdateRecordName;
  if (name == record) return true;
  if (name.starts_with(record) && name.size() > record.size() && name[record.size()] == '.') return true;
  for (std::string_view suffix : {".tar", ".recipe.json", ".tar.previous", ".tar.zst", ".partial"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

// The plan failed validation, so only its own values can name what to
// reopen: they are checked again, as far as they can be without the parts
// that failed, before anything is started.
Status recheckRelaunchTarget(const ApplyUpdatePlan& plan, const base::platform::EnvMap& env) {
  // These fields feed the path derivations below, so they are checked before any path is built
  // from them.
  if ((plan.schema_version != 1 && plan.schema_version != 2) ||
      !isApplyUpdateTransactionId(plan.transaction_id) || plan.platform != "macos" || plan.arch != "arm64" ||
      plan.parent_pid == 0) {
    return fail(Error::InvalidUpdatePlan);
  }
  // The expected parent is derived from the identifier, channel and environment, not from the
  // plan's own path, so a channel root elsewhere is refused even if it exists.
  const std::string expectedParent = TRY(expectedApplyUpdateChannelRoot(plan.identifier, plan.channel, env));
  TRY_VOID(requireResolvedApplyUpdatePath(plan.channel_root));
  if (fs::dirName(plan.channel_root) != expectedParent) return fail(Error::InvalidUpdatePath);
  TRY_VOID(macosManagedPathsFromInstallRoot(plan.channel_root, plan.identifier, plan.channel));
  TRY_VOID(requireResolvedApplyUpdatePath(plan.app_bundle_path));
  TRY_VOID(requireApplyUpdateDirectory(plan.app_bundle_path));
  // The identity is read from the bundle on disk, after the path is known to be a directory. The
  // root's last component must then fit that identity, which ties the two paths in the plan to
  // each other.
  const CurrentApplyUpdateIdentity current =
      TRY(currentApplyUpdateIdentity(plan.app_bundle_path, plan.identifier, plan.channel));
  std::optional<std::string_view> displayName;
  if (current.displayName) displayName = *current.displayName;
  if (!applyUpdateRootMatchesIdentity(fs::baseName(plan.channel_root), plan.channel, current.name, displayName)) {
    return fail(Error::InvalidUpdatePath);
  }
  const std::string_view parent = fs::dirName(plan.app_bundle_path);
  if (parent.empty()) return fail(Error::InvalidUpdatePath);
  TRY_VOID(requirePhysicalApplyUpdateChild(parent, plan.app_bundle_path, ApplyUpdateChildKind::Directory));
  return {};
}

// Road of a plan that failed validation with `error`.
Status rejectInvalidPlan(std::string_view planPath, const ApplyUpdatePlan& plan,
                         const ApplyUpdateValidationFlags& flags, Error error, const ApplyUpdateSettings& settings,
                         const base::platform::EnvMap& env) {
  // A process that is not the genuine helper touches nothing.
  auto helper = checkHelper(plan, settings);
  // The validation error is returned rather than the helper's, and no result, plan or application
  // is touched.
  if (!helper) return fail(error);
  cleanupApplyUpdateHelper(*helper);
  // The flags tell which paths validation had confirmed before it failed. An unconfirmed result
  // path is never written, and an unconfirmed plan path is never unlinked.
  if (flags.result_path_confirmed) {
    if (auto r = publishApplyUpdateResult(plan, false, ApplyUpdatePhase::Validating, errorName(error)); !r) {
      warnWithError("ERROR: Could not publish update validation failure result: ", r.error());
    }
  }
  if (flags.plan_path_confirmed) {
    if (auto r = fs::unlinkFile(fs::kCwd, planPath); !r) {
      warnWithError("Warning: Could not remove rejected update plan: ", from(r.error()));
    }
  }
  if (auto r = recheckRelaunchTarget(plan, env); !r) {
    warnWithError("Warning: Refusing to relaunch an unvalidated update target: ", r.error());
  } else {
    recoverApplyUpdateFailure(plan, ApplyUpdatePhase::Validating, false, error, settings);
  }
  return fail(error);
}

// Whether the result document already reports this plan's success (an
// earlier run got that far and was stopped in its clean-up).
bool successPublished(const ApplyUpdatePlan& plan) {
  // The whole text is compared, so a failure result, another transaction's result or an unreadable
  // file all count as not published, and the success is then written again.
  auto text = fs::readDocument(fs::kCwd, plan.result_path, kApplyUpdateDocumentCap);
  return text && *text == serializeApplyUpdateResult(plan, true, ApplyUpdatePhase::Complete,
                                                      kApplyUpdateSuccessMessage);
}

// Only FileNotFound counts as absent; any other stat error, such as denied access, leaves the path
// treated as present. A dangling symbolic link is present too, as links are not followed.
bool absent(const std::string& path) {
  auto st = fs::statNoFollow(fs::kCwd, path);
  return !st && st.error() == base::Error::FileNotFound;
}

// An uninstall ran while this applier waited: the bundle and both install
// records are gone. Nobody is left to read a result then, and the root is to
// go once this run's own files have.
bool uninstalledMeanwhile(const ApplyUpdatePlan& plan) {
  // All three must be gone. If the bundle is missing but the manifest remains, the run is an
  // ordinary failure and its result is still published.
  return absent(plan.app_bundle_path) && absent(fs::joinPath(plan.channel_root, kUninstallManifestName)) &&
         absent(fs::joinPath(plan.channel_root, kUninstallManagerName));
}

}  // namespace

// The output must depend on the arguments alone, because successPublished compares it with the
// file byte for byte. A timestamp, or a changed field order, would make an earlier run's success
// unrecognisable.
std::string serializeApplyUpdateResult(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                       std::string_view message) {
  std::string out;
  base::json::StringSink sink(out);
  base::json::Writer w(sink, base::json::Style::Pretty);
  w.beginObject();
  w.fieldU64("schema_version", 1);
  w.field("transaction_id", plan.transaction_id);
  w.fieldBool("success", success);
  w.field("phase", applyUpdatePhaseName(phase));
  w.field("message", message);
  w.field("identifier", plan.identifier);
  w.field("channel", plan.channel);
  w.field("version", plan.version);
  w.field("hash", plan.hash);
  w.endObject();
  (void)w.finish();  // a string sink does not fail
  return out;
}

Status publishApplyUpdateResult(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                std::string_view message) {
  const std::string document = serializeApplyUpdateResult(plan, success, phase, message);
  const std::string_view directory = fs::dirName(plan.result_path);
  const std::string_view name = fs::baseName(plan.result_path);
  if (directory.empty() || name.empty()) return fail(Error::InvalidUpdatePath);
  fs::Fd dir = TRY(fs::openDir(fs::kCwd, directory));
  fs::AtomicFile file = TRY(fs::AtomicFile::create(dir.get(), name, 0666));
  base::json::FdSink sink(file.fd(), 4096);
  TRY_VOID(sink.write(document));
  // The sink buffers, so it is flushed before the commit; otherwise the final name could show a
  // truncated document.
  TRY_VOID(sink.flush());
  TRY_VOID(file.commit());
  // The plan is deleted once the result is published: the result's name must be on disk first.
  TRY_VOID(fs::flushDir(dir.get()));
  return {};
}

void cleanupApplyUpdateHelper(std::string_view helperPath) {
  if (auto r = fs::unlinkFile(fs::kCwd, helperPath); !r) {
    warnWithError("Warning: Could not remove update helper: ", from(r.error()));
  }
}

// Sweeps the directory that holds this plan's payload and spares the payload itself. With a
// payload named "h2.recipe.json", "h1.recipe.json" and "h2.tar" are removed. Every failure is a
// warning, because the update has already been committed.
void cleanStaleCommittedUpdateState(const ApplyUpdatePlan& plan) {
  constexpr std::string_view kWarning = "Warning: Could not clean stale committed update state: ";
  auto payload = applyUpdatePayloadPath(plan);
  if (!payload) return warnWithError(kWarning, payload.error());
  const std::string_view directory = fs::dirName(*payload);
  if (directory.empty()) return warnWithError(kWarning, Error::InvalidUpdatePath);
  const std::string_view keep = fs::baseName(*payload);

  auto dir = fs::openDir(fs::kCwd, directory);
  if (!dir) return warnWithError(kWarning, from(dir.error()));
  auto entries = fs::listDir(dir->get());
  if (!entries) return warnWithError(kWarning, from(entries.error()));
  for (const fs::DirEntry& e : *entries) {
    if (e.name == keep || !isStaleCommittedName(e.name)) continue;
    // Directories and symbolic links are left in place even when their names match.
    if (e.kind != fs::Kind::File) {
      base::log::line("Warning: Refusing to remove non-file update state: " + e.name);
      continue;
    }
    if (auto r = fs::unlinkFile(dir->get(), e.name); !r) {
      warnWithError("Warning: Could not remove stale update state " + e.name + ": ", from(r.error()));
    }
  }
}

void removePreviousApplyUpdateBundle(std::string_view previousPath) {
  constexpr std::string_view kWarning = "Warning: Could not remove previous application after update: ";
  auto st = fs::statNoFollow(fs::kCwd, previousPath);
  if (!st) {
    // A bundle that is already gone is the wanted end state, for instance when an earlier run
    // removed it, so it passes without a warning.
    if (st.error() != base::Error::FileNotFound && st.error() != base::Error::NotDir) {
      warnWithError(kWarning, from(st.error()));
    }
    return;
  }
  // The stat does not follow links, so a symbolic link at this path is refused here rather than
  // deleted through.
  if (fs::kindOf(st->st_mode) != fs::Kind::Directory) return warnWithError(kWarning, Error::InvalidUpdatePath);
  if (auto r = fs::deleteTree(fs::kCwd, previousPath); !r) warnWithError(kWarning, from(r.error()));
}

Status runApplyUpdateManager(std::string_view planPath, const ApplyUpdateSettings& settings) {
  // Static, so that the reference below stays valid when the settings carry no environment;
  // lookups then see an empty map.
  static const base::platform::EnvMap kNoEnvironment;
  const base::platform::EnvMap& env = settings.env != nullptr ? *settings.env : kNoEnvironment;

  const LoadedApplyUpdatePlan loaded = TRY(loadApplyUpdatePlan(planPath));
  const ApplyUpdatePlan& plan = loaded.plan;

  // Filled in during validation and read afterwards even when it fails, which is how
  // rejectInvalidPlan knows what it may touch.
  ApplyUpdateValidationFlags flags;
  auto context = validateApplyUpdatePlanAndPaths(planPath, plan, flags, env);
  if (!context) return rejectInvalidPlan(planPath, plan, flags, context.error(), settings, env);

  auto helper = checkHelper(plan, settings);
  if (!helper) {
    // A valid plan run by the wrong executable: the plan is spent, but the
    // executable is not ours to delete.
    const Error error = helper.error();
    (void)publishApplyUpdateResult(plan, false, ApplyUpdatePhase::Validating, errorName(error));
    (void)cleanupInvalidApplyUpdatePayloadState(plan, ApplyUpdatePhase::Validating);
    recoverApplyUpdateFailure(plan, ApplyUpdatePhase::Validating, false, error, settings);
    deletePlanFile(planPath);
    return fail(error);
  }

  if (context->committed) context->success_published = successPublished(plan);
  // The transaction updates phase and swapStarted as it goes, so after a failure they tell the
  // result document and the recovery how far it got.
  ApplyUpdatePhase phase = ApplyUpdatePhase::Validating;
  bool swapStarted = false;
  auto previous = performApplyUpdateTransaction(plan, *context, phase, swapStarted, settings);
  if (!previous) {
    const Error error = previous.error();
    // Taken once, before the clean-up and recovery below, and used again at the end to decide
    // about the root.
    const bool uninstalled = uninstalledMeanwhile(plan);
    if (uninstalled) {
      // Nothing to publish for; an earlier run's result goes too.
      (void)fs::unlinkFile(fs::kCwd, plan.result_path);
    } else if (auto r = publishApplyUpdateResult(plan, false, phase, errorName(error)); !r) {
      warnWithError("ERROR: Could not publish update failure result: ", r.error());
    }
    if (auto r = cleanupInvalidApplyUpdatePayloadState(plan, phase); !r) {
      warnWithError("Warning: Could not invalidate failed update payload: ", r.error());
    }
    recoverApplyUpdateFailure(plan, phase, swapStarted, error, settings);
    cleanupApplyUpdateHelper(*helper);
    deletePlanFile(planPath);
    // Must follow the removal of the helper and the plan, since either may lie in this root and
    // would keep it from being empty.
    if (uninstalled) (void)fs::removeDir(fs::kCwd, plan.channel_root);  // only succeeds when empty
    return fail(error);
  }

  phase = ApplyUpdatePhase::Complete;
  // Success is published before the clean-up, so a run stopped during the clean-up finds its own
  // result next time and need not write it again.
  auto published = context->success_published
                       ? Status{}
                       : publishApplyUpdateResult(plan, true, phase, kApplyUpdateSuccessMessage);
  if (!published) warnWithError("Warning: Will retry update result publication after cleanup: ", published.error());
  cleanStaleCommittedUpdateState(plan);
  removePreviousApplyUpdateBundle(*previous);
  // Second and last attempt; if it fails too, its error becomes the outcome of the run.
  if (!published) {
    if (auto retry = publishApplyUpdateResult(plan, true, phase, kApplyUpdateSuccessMessage); !retry) {
      cleanupApplyUpdateHelper(*helper);
      deletePlanFile(planPath);
      return fail(retry.error());
    }
  }
  cleanupApplyUpdateHelper(*helper);
  // The plan goes last: while it exists, a run stopped earlier can be started again with it.
  deletePlanFile(planPath);
  return {};
}

Status runApplyUpdateManager(const base::platform::EnvMap& env, std::string_view planPath) {
  ApplyUpdateSettings settings;
  // Settings keep only a pointer, so the caller's map must outlive this call, which it does as a
  // reference argument.
  settings.env = &env;
  return runApplyUpdateManager(planPath, settings);
}

}  // namespace extractor

// The apply-update transaction: stage the new bundle beside the installed one,
// prove and check it, wait for the application to exit, swap the bundles
// (keeping the old one as "<bundle>.previous"), reinstall the install records
// and open the new application. Every failure after the old bundle was moved
// puts it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/platform.h"
#include "extractor/apply/phase.h"
#include "extractor/apply/plan.h"
#include "extractor/apply/staged_bundle.h"
#include "extractor/error.h"

namespace extractor {

// What the applier takes from its process besides the plan.
struct ApplyUpdateSettings {
  // The environment: HOME for the checks, and what the programs it starts
  // (xattr, open) receive. nullptr: this process's own.
  const base::platform::EnvMap* env = nullptr;
  // The program that opens an application bundle.
  std::string_view openProgram = kApplyUpdateOpenProgram;
  // How many 100 ms rounds the wait for the application lasts at most.
  std::uint32_t parentWaitRounds = kParentWaitRounds;
  // The running executable's resolved path; empty: asked of the platform.
  std::string_view executablePath;
};

// Removes the leftover temporary files of atomic writes in the plan's install
// root (the result, the manifest, the manager). Only once the application has
// exited: then nothing but a killed run of the applier can have left them.
void removeStaleApplyUpdateTempFiles(const ApplyUpdatePlan& plan);

// Deletes the tree at `path` only when a no-follow status finds a directory
// there; every failure is ignored.
void removePlainApplyUpdateDirectoryIfPresent(std::string_view path);

// "<bundle>/Contents/MacOS/launcher".
std::string applyUpdateLauncherPath(std::string_view bundle);

// Installs the uninstall manager and manifest of `bundle` (source and recorded
// bundle alike) into the plan's install root under the given name and hash.
Status applyUpdatePlatformIntegration(std::string_view bundle, const ApplyUpdatePlan& plan,
                                      std::string_view name, std::optional<std::string_view> hash,
                                      std::string_view installRootName);

// Puts the previous bundle back at `bundle`. When a directory stands there
// (another kind is InvalidUpdatePath), the two are exchanged where the file
// system can, else the directory is renamed away first; either way it ends up
// at `stagedSlot` when that name is given and free, else it is deleted (at
// `previous`, or in place only when it cannot be renamed). With nothing at
// `bundle`, `previous` is simply renamed to it.
Status restorePreviousApplyUpdateBundle(std::string_view bundle, std::string_view previous,
                                        std::string_view stagedSlot = {});

// Runs the transaction on a validated plan. `phase` and `swapStarted` are set
// by the caller to Validating and false and advanced here; they keep their
// last values on failure. Returns "<app_bundle_path>.previous", which holds
// the old bundle for the caller to delete.
Result<std::string> performApplyUpdateTransaction(const ApplyUpdatePlan& plan,
                                                  const ValidatedApplyUpdateContext& context,
                                                  ApplyUpdatePhase& phase, bool& swapStarted,
                                                  const ApplyUpdateSettings& settings = {});

}  // namespace extractor

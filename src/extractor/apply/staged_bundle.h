// Small steps the applier runs around the staged bundle and other processes:
// helper permissions, the quarantine attribute, the wait for the application
// to exit, and opening an application bundle.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "base/platform.h"
#include "extractor/error.h"

namespace extractor {

// The program that opens an application bundle (a build setting).
inline constexpr std::string_view kApplyUpdateOpenProgram = VELMORA_OPEN_PROGRAM;

// Rounds of the parent wait, and the sleep after each round that finds the
// process alive: about two minutes in all.
inline constexpr std::uint32_t kParentWaitRounds = 1200;
inline constexpr std::uint64_t kParentWaitStepNanos = 100'000'000;

// Sets 0o755 on the helper executables bin/launcher, bin/saffrane,
// bin/bspatch, bin/bsdiff and bin/vornzst under `dir` that exist and can be
// opened (no link followed); skips every chmod when `dir` contains ".app"
// (changing a bundle would break its code signature). Prints DEBUG lines and a
// warning per failed chmod; never fails.
void fixExecutablePermissions(std::string_view dir);

// Runs `xattr -r -d com.apple.quarantine <bundle>` (found through PATH of
// `env`, or of this process when null), waits for it and reports its outcome
// on standard error. Never fails.
void removeQuarantineAttributes(std::string_view bundle, const base::platform::EnvMap* env = nullptr);

// Polls `pid` (the plan's parent_pid) up to `rounds` times, sleeping
// kParentWaitStepNanos after each test that finds it alive. Success once it no
// longer exists; InvalidParentProcess when bit 31 is set;
// ParentProcessWaitTimedOut after the last sleep; Unexpected for any other
// failure of the test. A process of another user counts as alive.
Status waitForParentExit(std::uint32_t pid, std::uint32_t rounds = kParentWaitRounds);

// Starts `<openProgram> <bundle>` (no PATH search) with all three streams on
// /dev/null and does not wait for it. Returns the start error, if any.
Status launchApplyUpdateApp(std::string_view bundle, const base::platform::EnvMap* env = nullptr,
                            std::string_view openProgram = kApplyUpdateOpenProgram);

}  // namespace extractor

/*
 * Provides four independent steps that share no state and do not call one another: setting helper
 * modes, clearing quarantine, waiting for a process to go, and starting the opener. The first two
 * only log their problems, while the last two return a Status. The xattr child is waited for, but
 * the opener is left running.
 */
#include "extractor/apply/staged_bundle.h"

#include <array>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "extractor/messages.h"

namespace extractor {

namespace fs = base::fs;
namespace platform = base::platform;

namespace {

// Paths are relative to the directory passed in, and the loop's log lines follow this order.
constexpr std::array<std::string_view, 5> kExecutables{"bin/launcher", "bin/saffrane", "bin/bspatch",
                                                       "bin/bsdiff", "bin/vornzst"};

}  // namespace

void fixExecutablePermissions(std::string_view dir) {
  base::log::line("DEBUG: fixExecutablePermissions called with dir: " + std::string(dir));
  base::log::line("DEBUG: Processing executables list...");
  // A plain substring test on the whole path, so "x/Foo.apps/bin" counts as a bundle too.
  const bool inBundle = dir.find(".app") != std::string_view::npos;
  auto top = fs::openDirFollow(fs::kCwd, dir);
  for (std::string_view entry : kExecutables) {
    const std::string path = fs::joinPath(dir, entry);
    // If `dir` could not be opened, each entry is skipped and the closing log lines are still
    // printed.
    if (!top) continue;
    // Opened without following a link at any level below `dir`, so the chmod
    // below lands on the file that was checked.
    std::string_view sub = fs::dirName(entry);
    auto parent = fs::openDirPath(top->get(), sub);
    if (!parent) continue;
    auto file = fs::openRead(parent->get(), fs::baseName(entry), /*noFollow=*/true);
    if (!file) continue;
    // Tested after the open, so a skip is logged only for entries that exist and can be read.
    if (inBundle) {
      base::log::line("DEBUG: Skipping chmod on macOS app bundle to preserve code signature: " + path);
      continue;
    }
    if (!fs::changeMode(file->get(), 0755)) base::log::line("Warning: Could not set executable permissions on " + path);
  }
  base::log::line("DEBUG: Done with executables list");
  base::log::line("DEBUG: fixExecutablePermissions completed successfully");
}

void removeQuarantineAttributes(std::string_view bundle, const platform::EnvMap* env) {
  base::log::line("Removing quarantine attributes from: " + std::string(bundle));
  platform::SpawnOptions opts;
  opts.argv = {"xattr", "-r", "-d", "com.apple.quarantine", std::string(bundle)};
  opts.env = env;
  opts.in = platform::Stdio::Inherit;
  opts.out = platform::Stdio::Null;
  opts.err = platform::Stdio::Null;
  auto pid = platform::spawn(opts);
  if (!pid) {
    warnWithError("Warning: Failed to run xattr to remove quarantine: ", from(pid.error()));
    return;
  }
  auto status = platform::wait(*pid);
  if (!status) {
    warnWithError("Warning: Failed to wait for xattr: ", from(status.error()));
    return;
  }
  // The exit code means something only after a normal exit, so a death by signal is sorted out
  // first.
  if (status->how != platform::ExitStatus::How::Exited) {
    base::log::line("Warning: xattr process terminated unexpectedly");
  } else if (status->code != 0) {
    base::log::line("Warning: xattr returned exit code " + std::to_string(status->code) +
                    " (quarantine might not have been set)");
  } else {
    base::log::line("Successfully removed quarantine attributes");
  }
}

Status waitForParentExit(std::uint32_t pid, std::uint32_t rounds) {
  // Bit 31 would make the cast below negative, and a negative id does not name a single process:
  // 4294967295 would become -1.
  if (pid & 0x80000000u) return fail(Error::InvalidParentProcess);
  // The default 1200 rounds of 0.1 s give 120 s of sleep. With zero rounds nothing is polled and
  // the call times out at once.
  for (std::uint32_t i = 0; i < rounds; ++i) {
    auto alive = platform::probeProcess(static_cast<pid_t>(pid));
    if (!alive) return fail(Error::Unexpected);
    if (!*alive) return {};
    platform::sleepNanos(kParentWaitStepNanos);
  }
  return fail(Error::ParentProcessWaitTimedOut);
}

Status launchApplyUpdateApp(std::string_view bundle, const platform::EnvMap* env, std::string_view openProgram) {
  platform::SpawnOptions opts;
  opts.argv = {std::string(openProgram), std::string(bundle)};
  opts.env = env;
  opts.in = opts.out = opts.err = platform::Stdio::Null;
  TRY_VOID(platform::spawn(opts));
  return {};
}

}  // namespace extractor

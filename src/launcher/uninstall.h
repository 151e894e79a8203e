// The launcher's side of the uninstall manager: handing `--uninstall` over to the
// installed manager, and recreating missing install records through the bundle's own.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/platform.h"
#include "launcher/error.h"

namespace launcher {

struct UninstallOptions {
  bool quiet = false;
  bool delete_data = false;
};

// The arguments after the program name: "--uninstall" [ "--quiet" [ "--delete-data" ] ].
Result<UninstallOptions> parseUninstallOptions(std::span<const std::string_view> args);

// Exit status of a manager child: its own, 128 + s when killed by s, 1 otherwise.
int managerExitStatus(const base::platform::ExitStatus& status);

// Runs `<install root>/uninstall --uninstall ...` in the install root with the
// environment as received, and returns the status the process must exit with.
// Every failure of its own is printed as the final "error:" line (status 1).
int runUninstall(std::string_view executableDir, const UninstallOptions& options,
                 const base::platform::EnvMap& env);

// When `uninstall` and `.velmora-uninstall.json` are not both regular files in
// the root, runs the bundle's manager with --bootstrap-install. Failures are
// only warned about.
void bootstrapInstallRecords(const std::string& installRoot, std::string_view executableDir,
                             const base::platform::EnvMap& env);

}  // namespace launcher

/*
 * Turns the `--uninstall` command line into a run of the manager in the install root, and has the
 * bundle's own manager recreate missing install records. Parsed options go to the hand-over, which
 * reads the version record, derives the install root from it and the environment, starts the
 * manager and waits; the child's status becomes the return value. Both runs use the same filtered
 * environment and the same spawn-then-wait order. A failed hand-over gives status 1, while a
 * failed bootstrap is logged and the caller carries on.
 */
#include "launcher/uninstall.h"

#include "base/log.h"
#include "launcher/install_identity.h"

namespace launcher {

namespace platform = base::platform;

// Words are matched by position, so `--delete-data` is accepted only as the third word, after
// `--quiet`; data is never deleted on a two-word command line.
Result<UninstallOptions> parseUninstallOptions(std::span<const std::string_view> args) {
  if (args.empty() || args[0] != "--uninstall") return fail(Error::InvalidArguments);
  if (args.size() == 1) return UninstallOptions{};
  if (args[1] != "--quiet") return fail(Error::InvalidArguments);
  if (args.size() == 2) return UninstallOptions{.quiet = true};
  if (args.size() == 3 && args[2] == "--delete-data") return UninstallOptions{.quiet = true, .delete_data = true};
  return fail(Error::InvalidArguments);
}

int managerExitStatus(const platform::ExitStatus& status) {
  switch (status.how) {
    case platform::ExitStatus::How::Exited:
      return status.code;
    case platform::ExitStatus::How::Signaled:
      // For signal numbers 1 to 127 the OR adds 128, the way shells report it: 9 gives 137 and 15
      // gives 143.
      return (status.code | 0x80) % 256;
    case platform::ExitStatus::How::Other:
      break;
  }
  return 1;
}

// A developer's preview variable must never turn an uninstall or a bootstrap
// into a preview that reports success.
static platform::EnvMap managerEnvironment(const platform::EnvMap& env) {
  platform::EnvMap out = env;
  out.erase("VELMORA_INSTALLER_UI_PREVIEW");
  return out;
}

static Result<int> handOver(std::string_view executableDir, const UninstallOptions& options,
                            const platform::EnvMap& env) {
  // Each TRY returns its error to runUninstall, so nothing is started until the record, the
  // identity and the root have all been obtained.
  const std::string record = TRY(readFileCapped(versionJsonPath(executableDir), kVersionRecordCap));
  const InstallIdentity identity = TRY(readInstallIdentity(record));
  const std::string root = TRY(resolveInstallRoot(env, identity));

  // A relative root (HOME empty) names the manager from here: the start
  // changes into the root before it runs the program.
  std::string manager = plainJoin({root, "uninstall"});
  if (!manager.starts_with('/')) {
    const std::string here = TRY(platform::currentDirectory());
    manager = plainJoin({here, manager});
  }

  const platform::EnvMap managerEnv = managerEnvironment(env);
  platform::SpawnOptions spawn;
  spawn.argv = {std::move(manager), "--uninstall"};
  if (options.quiet) spawn.argv.emplace_back("--quiet");
  if (options.delete_data) spawn.argv.emplace_back("--delete-data");
  // This is a pointer to the local map, which therefore has to outlive the spawn call.
  spawn.env = &managerEnv;
  spawn.cwd = root;
  const pid_t pid = TRY(platform::spawn(spawn));
  const platform::ExitStatus status = TRY(platform::wait(pid));
  return managerExitStatus(status);
}

int runUninstall(std::string_view executableDir, const UninstallOptions& options, const platform::EnvMap& env) {
  auto status = handOver(executableDir, options, env);
  if (!status) {
    base::log::errorLine(errorName(status.error()));
    return 1;
  }
  return *status;
}

static Status runBootstrap(const std::string& installRoot, std::string_view executableDir,
                           const platform::EnvMap& env) {
  const platform::EnvMap managerEnv = managerEnvironment(env);
  platform::SpawnOptions spawn;
  spawn.argv = {plainJoin({executableDir, "..", "Resources", "uninstall"}), "--bootstrap-install", installRoot,
                "--quiet"};
  spawn.env = &managerEnv;
  spawn.cwd = std::string(executableDir);
  const pid_t pid = TRY(platform::spawn(spawn));
  const platform::ExitStatus status = TRY(platform::wait(pid));
  // Unlike the hand-over, the child's own status is not passed on: exit 3, death by a signal and
  // Other all become BootstrapInstallFailed.
  if (status.how != platform::ExitStatus::How::Exited || status.code != 0) {
    return fail(Error::BootstrapInstallFailed);
  }
  return {};
}

void bootstrapInstallRecords(const std::string& installRoot, std::string_view executableDir,
                             const platform::EnvMap& env) {
  if (isRegularFile(plainJoin({installRoot, "uninstall"})) &&
      isRegularFile(plainJoin({installRoot, ".velmora-uninstall.json"}))) {
    return;
  }
  auto done = runBootstrap(installRoot, executableDir, env);
  if (!done) {
    std::string line = "Warning: could not bootstrap v2 install records: error.";
    line.append(errorName(done.error()));
    base::log::line(line);
  }
}

}  // namespace launcher

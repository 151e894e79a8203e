// The extractor's entry: shared start-up, then one role chosen by the update
// options, the preview variable and the executable's own file name, in that order.
#include <signal.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/log.h"
#include "base/parallel.h"
#include "base/platform.h"
#include "extractor/error.h"
#include "extractor/apply/run.h"
#include "extractor/install/preview.h"
#include "extractor/install/self_extract.h"
#include "extractor/install/uninstall_manager.h"
#include "extractor/prepare_update/run.h"
#include "extractor/process.h"

extern char** environ;

namespace extractor {
namespace {

Status runUninstallManager(const Process& p) {
  // Must come first: with no arguments, begin() + 1 would step past the end.
  if (p.args.empty()) return fail(Error::InvalidArguments);
  std::span<const std::string> rest(p.args.begin() + 1, p.args.end());
  if (rest.size() > 4) return fail(Error::InvalidArguments);
  auto cmd = TRY(parseMacosManagerCommand(rest));
  switch (cmd.kind) {
    case MacosManagerCommand::Kind::Uninstall:
      return uninstallMacos(cmd.quiet, cmd.delete_data);
    case MacosManagerCommand::Kind::BootstrapInstall: {
      auto r = bootstrapMacosInstall(cmd.root);
      // The failure is reported here and still returned, so main also logs its name and exits with
      // 1.
      if (!r) reportBootstrapFailure(r.error());
      return r;
    }
    case MacosManagerCommand::Kind::RefreshMetadata:
      return refreshMacosUninstallMetadata();
  }
  return fail(Error::InvalidArguments);
}

}  // namespace

// The first matching role wins, so an update option is handled even when the preview variable is
// set. Any other first argument falls through to the later choices.
Status dispatch(const Process& p) {
  bootstrap_trace_enabled = base::platform::lookup(p.env, "VELMORA_BOOTSTRAP_TRACE") != nullptr;
  if (p.args.empty()) return fail(Error::InvalidArguments);

  if (p.args.size() >= 2) {
    const std::string& first = p.args[1];
    if (first == "--prepare-update" || first == "--apply-update") {
      // The count is tested before args[3] is read. Program, option, value and "--quiet" make
      // exactly 4.
      if (p.args.size() != 4 || p.args[3] != "--quiet") return fail(Error::InvalidArguments);
      if (first == "--prepare-update") return prepare_update::run(p, p.args[2]);
      return runApplyUpdateManager(p.env, p.args[2]);
    }
  }

  if (const std::string* preview = base::platform::lookup(p.env, "VELMORA_INSTALLER_UI_PREVIEW")) {
    // An unknown value fails here instead of falling through to an install.
    if (*preview != "all" && *preview != "error") return fail(Error::InvalidInstallerUiPreview);
    TRY_VOID(runInstallerUiPreview(*preview));
    return {};
  }

  // The name comes from the platform, not from args[0], which the launching process can set to
  // anything.
  std::string exe = TRY(base::platform::executablePath());
  if (base::fs::baseName(exe) == "uninstall") return runUninstallManager(p);
  return runSelfExtractingInstall(p);
}

}  // namespace extractor

int main(int argc, char** argv) {
  base::platform::clearInheritedSignalState();
  extractor::Process p;
  auto env = base::platform::environmentMap(environ);
  if (!env) {
    std::string line = "error: failed to parse environment variables: ";
    line.append(base::errorName(env.error()));
    base::log::line(line);
    return 1;
  }
  p.env = std::move(*env);
  p.workerCount = base::platform::logicalCpuCount();
  base::parallel::setWorkerCount(p.workerCount);
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) p.args.emplace_back(argv[i]);

  auto savedIo = base::platform::installHandler(SIGIO);
  auto savedPipe = base::platform::installHandler(SIGPIPE);
  base::platform::unblockSignals({SIGIO, SIGPIPE});
  auto result = extractor::dispatch(p);
  p.env.clear();
  // The final line is written while SIGPIPE still does nothing: a closed
  // standard error must end the process with status 1, not by the signal.
  if (!result) base::log::errorLine(extractor::errorName(result.error()));
  base::platform::restore(savedIo);
  base::platform::restore(savedPipe);
  return result ? 0 : 1;
}

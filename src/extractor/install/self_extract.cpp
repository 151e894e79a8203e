#include "extractor/install/self_extract.h"

#include <limits>
#include <string>

#include "base/fs.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/platform.h"
#include "extractor/install/install_records.h"
#include "extractor/install/install_root.h"
#include "extractor/install/leftovers.h"
#include "extractor/install/standing_plans.h"
#include "extractor/install/progress.h"
#include "extractor/install/version_record.h"
#include "extractor/messages.h"

namespace extractor {

namespace fs = base::fs;
using Phase = ProgressIndicator::Phase;

namespace {

// These texts reach the user through the panel; in text mode the indicator does not print them.
constexpr std::string_view kIncomplete = "The installer package is incomplete. Download it again and retry.";
constexpr std::string_view kInvalidMetadata =
    "The installer metadata is invalid. Download the package again and retry.";
constexpr std::string_view kInstalled = "The application was installed successfully.";
constexpr std::string_view kNotLaunched = "The application was installed, but it could not be launched.";
constexpr std::string_view kFailed = "The application could not be installed.";

struct InstallerMetadata {
  std::string identifier, name, channel, hash;
};

Result<InstallerMetadata> parseInstallerMetadata(std::string_view text) {
  InstallerMetadata m;
  base::json::Reader r(text);
  base::json::Fields fields({{"identifier", true}, {"name", true}, {"channel", true}, {"hash", true}},
                            base::json::Unknown::Skip);
  TRY_VOID(base::json::readObject(r, fields, [&](std::size_t i) -> base::Status {
    // The slots must stay in the order of the Fields list above, because the index selects from
    // both.
    std::string* slot[] = {&m.identifier, &m.name, &m.channel, &m.hash};
    *slot[i] = TRY(r.readString());
    return {};
  }));
  TRY_VOID(r.end());
  return m;
}

// The metadata is read whole, with no size limit, following a link like any
// file the user's bundle holds; a FIFO in its place reads as an empty document.
base::Result<std::string> readInstallerMetadata(const std::string& path) {
  fs::Fd fd = TRY(fs::openRead(fs::kCwd, path, /*noFollow=*/false));
  return TRY(fs::readAll(fd.get(), std::numeric_limits<std::size_t>::max()));
}

// The name becomes the bundle's file name: it must be one printable component.
bool isInstallerName(std::string_view name) {
  return isPrintableName(name) && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Whether a path exists, not following a link at its end.
Result<bool> pathExists(std::string_view path) {
  auto st = fs::statNoFollow(fs::kCwd, path);
  if (st) return true;
  if (st.error() == base::Error::FileNotFound) return false;
  return fail(from(st.error()));
}

class Installer {
 public:
  Installer(const Process& p, ProgressIndicator& indicator, const InstallerMetadata& m,
            std::string_view bundlePath, std::string_view resourcesPath, std::uint64_t start)
      : p_(p), ind_(indicator), m_(m), target_(bundlePath), resources_(resourcesPath), start_(start) {}

  Status run() {
    std::string home = TRY(getEnvOwned(p_.env));
    root_ = TRY(ensureMacosInstallRoot(home, m_.identifier, m_.channel));
    // An update being applied to this install owns its records and
    // self-extraction until it ends.
    if (TRY(applierLive(root_.get()))) return fail(Error::UpdatePreparationBusy);

    std::string archiveName = m_.hash + ".tar.zst";
    base::log::line("compressedBundleFileName: " + archiveName);
    std::string archivePath = fs::joinPath(resources_, archiveName);

    published_ = TRY(prepareMacosSelfExtractionRoot(home, m_.identifier, m_.channel));
    work_ = published_ + ".partial";

    // From here a failure removes the work directory, until it is published.
    auto r = switchBundle(archivePath);
    if (!r) {
      if (!workPublished_) (void)fs::deleteTree(fs::kCwd, work_);
      return r;
    }

    ind_.update(Phase::Integrating);
    // Leftovers of killed runs go under the preparation lock, which stays
    // held while the records are written.
    fs::Fd held = lockAndSweepInstallRoot(root_.get());
    // What an uninstall cut short left beside the bundle goes with the new install.
    if (auto parent = fs::openDir(fs::kCwd, fs::dirName(target_)))
      (void)removeUninstalledBundles(parent->get(), fs::baseName(target_));
    MacosInstallIdentity identity{m_.identifier, m_.name, m_.channel, m_.hash, std::nullopt};
    TRY_VOID(installMacosUninstallManager(p_.env, target_, target_, identity));
    return {};
  }

 private:
  Status switchBundle(std::string_view archivePath) {
    ind_.update(Phase::Extracting);
    TRY_VOID(extractInstallArchive(archivePath, work_, m_.hash));
    auto elapsed = static_cast<long long>(base::platform::monotonicNanos() - start_);
    base::log::line("Time taken to decompress and extract: " + std::to_string(elapsed) + " ns");

    std::string bundleName =
        (m_.channel == "stable" ? m_.name : channelQualifiedName(m_.name, m_.channel)) + ".app";
    base::log::line("bundleFileName: " + bundleName);
    std::string extracted = fs::joinPath(work_, bundleName);
    TRY(readAndValidateInstalledMacosIdentity(extracted, m_.identifier, m_.channel));

    std::string backup = target_ + ".previous";
    bool targetExists = TRY(pathExists(target_));
    if (!targetExists) {
      bool backupExists = TRY(pathExists(backup));
      if (backupExists) {
        // A switch interrupted after the installer bundle was moved aside.
        TRY_VOID(requirePlainDirectory(backup));
        TRY_VOID(fs::renameNoReplace(fs::kCwd, backup, fs::kCwd, target_));
        targetExists = true;
      }
    } else {
      TRY_VOID(requirePlainDirectory(target_));
      if (TRY(pathExists(backup))) {
        TRY_VOID(requirePlainDirectory(backup));
        TRY_VOID(fs::deleteTree(fs::kCwd, backup));
      }
    }

    ind_.update(Phase::Installing);
    if (targetExists && TRY(fs::exchangeInto(fs::kCwd, extracted, backup, target_))) {
      // The target held a complete bundle at every instant of the switch.
    } else {
      if (targetExists) TRY_VOID(fs::renameNoReplace(fs::kCwd, target_, fs::kCwd, backup));
      if (auto r = fs::moveDirNoReplace(fs::kCwd, extracted, fs::kCwd, target_); !r) {
        rollback(targetExists, backup, extracted);
        return fail(from(r.error()));
      }
    }
    // The installer bundle moved aside is deleted below: the switch must be on disk first.
    if (auto r = fs::flushDirAt(fs::kCwd, fs::dirName(target_)); !r) {
      rollback(targetExists, backup, extracted);
      return fail(from(r.error()));
    }
    if (auto r = publishExtractionState(work_, published_); !r) {
      rollback(targetExists, backup, extracted);
      return r;
    }
    workPublished_ = true;
    if (targetExists) {
      if (auto r = fs::deleteTree(fs::kCwd, backup); !r)
        warnWithError("WARNING: Failed to remove previous macOS app after commit: ", from(r.error()));
    }
    return {};
  }

  // Puts the installer bundle back. The new bundle leaves the target by an
  // exchange, or by a rename into the work directory (deleted with it), and
  // is deleted in place only when neither can be done.
  void rollback(bool targetExisted, const std::string& backup, const std::string& extracted) {
    auto st = fs::statNoFollow(fs::kCwd, target_);
    if (targetExisted && st && fs::kindOf(st->st_mode) == fs::Kind::Directory) {
      auto exchanged = fs::renameExchange(fs::kCwd, backup, fs::kCwd, target_);
      if (exchanged && *exchanged) {
        if (auto r = fs::flushDirAt(fs::kCwd, fs::dirName(target_)); !r) {
          warnWithError("WARNING: Failed to remove incomplete macOS app during rollback: ", from(r.error()));
          return;
        }
        if (auto r = fs::deleteTree(fs::kCwd, backup); !r)
          warnWithError("WARNING: Failed to remove incomplete macOS app during rollback: ", from(r.error()));
        return;
      }
    }
    if (st && !fs::moveDirNoReplace(fs::kCwd, target_, fs::kCwd, extracted)) {
      if (auto r = fs::deleteTree(fs::kCwd, target_); !r && r.error() != base::Error::FileNotFound)
        warnWithError("WARNING: Failed to remove incomplete macOS app during rollback: ", from(r.error()));
    }
    if (targetExisted) {
      if (auto r = fs::renameNoReplace(fs::kCwd, backup, fs::kCwd, target_); !r)
        warnWithError("ERROR: Failed to restore previous macOS app during rollback: ", from(r.error()));
    }
  }

  const Process& p_;
  ProgressIndicator& ind_;
  const InstallerMetadata& m_;
  std::string target_, resources_;
  std::uint64_t start_;
  fs::Fd root_;
  std::string published_, work_;
  bool workPublished_ = false;
};

}  // namespace

Status runSelfExtractingInstall(const Process& process) {
  base::log::line("Self-extractor v1.3 starting...");
  std::uint64_t start = base::platform::monotonicNanos();

  std::string exe = TRY(base::platform::executablePath());
  std::string exeDir(fs::dirName(exe));
  std::string bundlePath = resolvePathLexically(exeDir + "/../../");
  std::string resourcesPath = resolvePathLexically(exeDir + "/../Resources/");

  std::string metadataPath = fs::joinPath(bundlePath, "Contents/Resources/metadata.json");
  auto text = readInstallerMetadata(metadataPath);
  if (!text) {
    warnWithError("Failed to read metadata.json at " + metadataPath + ": ", from(text.error()));
    presentGenericInstallerFailure(kIncomplete);
    return fail(from(text.error()));
  }
  auto metadata = parseInstallerMetadata(*text);
  if (!metadata) {
    presentGenericInstallerFailure(kInvalidMetadata);
    return fail(metadata.error());
  }
  if (!isSafeMacosComponent(metadata->identifier) || !isBuildChannel(metadata->channel) ||
      !isInstallerName(metadata->name)) {
    presentGenericInstallerFailure(kInvalidMetadata);
    return fail(Error::InvalidInstallIdentity);
  }

  ProgressIndicator indicator(metadata->name);
  Installer installer(process, indicator, *metadata, bundlePath, resourcesPath, start);
  if (auto r = installer.run(); !r) {
    indicator.complete(false, kFailed);
    indicator.deinit();
    return r;
  }

  base::platform::SpawnOptions open;
  open.argv = {"open", "-n", bundlePath};
  open.env = &process.env;
  if (auto child = base::platform::spawn(open); child) {
    indicator.complete(true, kInstalled);
  } else {
    warnWithError("Failed to spawn child process: ", from(child.error()));
    indicator.completeInstalledNotLaunched(kNotLaunched);
  }
  indicator.deinit();
  return {};
}

}  // namespace extractor

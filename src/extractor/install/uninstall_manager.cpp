/*
 * Carries out the three commands that parseMacosManagerCommand recognises: uninstall, bootstrap
 * and metadata refresh. Uninstall and refresh take the manager's directory as the install root and
 * load the manifest there before acting; bootstrap instead derives the bundle from the manager's
 * path and is told the root. Uninstall gathers its checks and directory handles first, then
 * deletes through those handles and removes the records last. Bootstrap moves through named stages
 * kept in one process-wide label, which reportBootstrapFailure reads after a failure, so each
 * stage must be set before its work starts.
 */
#include "extractor/install/uninstall_manager.h"

#include "base/log.h"
#include "base/platform.h"
#include "extractor/install/install_records.h"
#include "extractor/install/leftovers.h"
#include "extractor/install/standing_plans.h"
#include "extractor/install/version_record.h"
#include "extractor/process.h"
#include "extractor/ui/uninstall_prompt.h"

namespace extractor {

namespace fs = base::fs;

namespace {

// The label lives in a function-local static, so it outlasts the bootstrap call that set it and
// can still be read once the error has travelled back to the caller.
std::string& stageLabel() {
  static std::string label = "command dispatch";
  return label;
}

// The manager's directory R; the manager must be named `uninstall`.
Result<std::string> managerRoot(std::string_view managerPath) {
  if (fs::baseName(managerPath) != kUninstallManagerName) return fail(Error::InvalidUninstallLocation);
  std::string_view dir = fs::dirName(managerPath);
  // An empty directory part has to be refused here, because manifestPathIn would turn an empty
  // root into a path directly under "/".
  if (dir.empty()) return fail(Error::InvalidUninstallLocation);
  return std::string(dir);
}

std::string manifestPathIn(std::string_view root) {
  return std::string(root) + "/" + std::string(kUninstallManifestName);
}

// A missing entry counts as deleted.
base::Status deleteTreeIfPresent(int dir, std::string_view name) {
  auto st = fs::deleteTree(dir, name);
  if (!st && st.error() != base::Error::FileNotFound) return st;
  return {};
}

// The counterpart of deleteTreeIfPresent for a single file: an entry that is already gone does not
// stop the deletions after it, while any other failure is returned.
base::Status unlinkIfPresent(int dir, std::string_view name) {
  auto st = fs::unlinkFile(dir, name);
  if (!st && st.error() != base::Error::FileNotFound) return st;
  return {};
}

// Leftovers are swept only in a root that is proven to be an install root of
// this identity; the lock stays held while the records are written. A killed
// installer's work is finished there too.
fs::Fd lockAndSweepProvenRoot(std::string_view root, std::string_view bundle, const MacosInstallIdentity& identity) {
  // An empty Fd means that nothing was proven or locked. It is not an error: bootstrapFrom goes on
  // to write the records either way, just without a sweep.
  if (!macosRootMatchesInstallIdentity(root, identity.channel, identity.name, identity.install_root_name))
    return {};
  if (!macosManagedPathsFromInstallRoot(root, identity.identifier, identity.channel)) return {};
  auto dir = openDirNoFollowLast(root);
  if (!dir) return {};
  fs::Fd held = lockAndSweepInstallRoot(dir->get());
  // Finishing a killed install needs both the lock and a hash. Metadata without the optional hash
  // still gets the sweep but skips this step.
  if (held && identity.hash) finishKilledInstall(dir->get(), bundle, *identity.hash);
  return held;
}

// The path arrives as a Result so that a failed lookup is returned only after the first stage
// label is set. The checks then run from the manager outwards to the bundle, and nothing is
// written until the last stage.
Status bootstrapFrom(const Result<std::string>& ownPath, std::string_view root) {
  const auto location = fail(Error::InvalidUninstallLocation);

  bootstrapTrace("macos: validate bundled manager");
  if (!ownPath) return fail(ownPath.error());
  const std::string& manager = *ownPath;
  if (fs::baseName(manager) != kUninstallManagerName) return location;
  {
    // The kind is read from the opened descriptor, so it describes the very file that was opened,
    // not whatever the path names a moment later.
    fs::Fd fd = TRY(fs::openRead(fs::kCwd, manager, /*noFollow=*/true));
    struct stat st = TRY(fs::statFd(fd.get()));
    if (fs::kindOf(st.st_mode) != fs::Kind::File) return location;
  }
  const std::string real = TRY(fs::realPath(manager, 1024));
  // The resolved path must equal the given text exactly. A relative path or a link in any
  // directory above the manager changes the text and is refused, so the name checks below apply to
  // the real location.
  if (real != manager) return location;
  // Each step strips one component. For /Applications/Demo.app/Contents/Resources/uninstall the
  // three views are .../Contents/Resources, .../Contents and /Applications/Demo.app. They point
  // into the string held by ownPath, which must outlive them.
  const std::string_view resources = fs::dirName(manager);
  if (resources.empty() || fs::baseName(resources) != "Resources") return location;
  const std::string_view contents = fs::dirName(resources);
  if (contents.empty() || fs::baseName(contents) != "Contents") return location;
  const std::string_view bundle = fs::dirName(contents);
  if (bundle.empty() || !fs::baseName(bundle).ends_with(".app")) return location;

  bootstrapTrace("macos: validate requested root");
  if (!isPathInNormalForm(root)) return location;

  bootstrapTrace("macos: read version metadata");
  BootstrapMetadata meta = TRY(readBootstrapMetadata(std::string(resources) + "/version.json"));

  bootstrapTrace("macos: install integration");
  MacosInstallIdentity identity;
  identity.identifier = std::move(meta.identifier);
  identity.name = std::move(meta.name);
  identity.channel = std::move(meta.channel);
  identity.hash = std::move(meta.hash);
  // The root name comes from the requested path, not from the metadata, and lockAndSweepProvenRoot
  // checks it against the channel and name before it sweeps.
  identity.install_root_name = std::string(fs::baseName(root));
  // This variable looks unused but its lifetime matters: it keeps the lock until the function
  // returns, and so across the writing of the records below.
  fs::Fd held = lockAndSweepProvenRoot(root, bundle, identity);
  TRY_VOID(installMacosUninstallManagerAtRoot(root, bundle, bundle, identity));

  bootstrapTrace("macos: complete");
  return {};
}

}  // namespace

Result<MacosManagerCommand> parseMacosManagerCommand(std::span<const std::string> args) {
  MacosManagerCommand cmd;
  const std::size_t n = args.size();
  // Fills the shared cmd and returns a copy. Data deletion is accepted from the command line only
  // together with --quiet, since without it the prompt makes that choice.
  auto uninstall = [&](bool quiet, bool deleteData) {
    cmd.kind = MacosManagerCommand::Kind::Uninstall;
    cmd.quiet = quiet;
    cmd.delete_data = deleteData;
    return cmd;
  };
  if (n == 0) return uninstall(false, false);
  const std::string& first = args[0];
  if (first == "--uninstall") {
    // The count is tested before each further word is indexed, so a short list never reads past
    // the end of args.
    if (n == 1) return uninstall(false, false);
    if (args[1] == "--quiet") {
      if (n == 2) return uninstall(true, false);
      if (n == 3 && args[2] == "--delete-data") return uninstall(true, true);
    }
  } else if (first == "--quiet") {
    if (n == 1) return uninstall(true, false);
    if (n == 2 && args[1] == "--delete-data") return uninstall(true, true);
  } else if (first == "--refresh-metadata") {
    if (n == 2 && args[1] == "--quiet") {
      cmd.kind = MacosManagerCommand::Kind::RefreshMetadata;
      return cmd;
    }
  } else if (first == "--bootstrap-install") {
    if (n == 3 && !args[1].empty() && args[2] == "--quiet") {
      cmd.kind = MacosManagerCommand::Kind::BootstrapInstall;
      cmd.root = args[1];
      return cmd;
    }
  }
  // Near misses fall through to here. For example, --uninstall --delete-data fails because its
  // second word is not --quiet, and an empty bootstrap root fails the test above.
  return fail(Error::InvalidArguments);
}

// --- uninstall -------------------------------------------------------------------

Result<std::optional<fs::Fd>> openMacosScopedIdentifierDir(std::string_view home, std::string_view category,
                                                           std::string_view identifier) {
  // Separates two outcomes for the callers: an absent level is a success holding nullopt, while a
  // link or a non-directory is a refusal.
  auto classify = [](Error e) -> Result<std::optional<fs::Fd>> {
    if (e == Error::FileNotFound) return std::optional<fs::Fd>();
    if (e == Error::NotDir || e == Error::SymLinkLoop) return fail(Error::InvalidUninstallLocation);
    return fail(e);
  };
  auto dir = openDirNoFollowLast(home);
  if (!dir) return classify(dir.error());
  // Each level is opened relative to the handle of the one before, so a directory renamed or
  // swapped higher up during the walk cannot redirect the later steps.
  for (std::string_view level : {std::string_view("Library"), category, identifier}) {
    auto next = fs::openDir(dir->get(), level);
    if (!next) return classify(from(next.error()));
    *dir = std::move(*next);
  }
  return std::optional<fs::Fd>(std::move(*dir));
}

Status uninstallMacosAt(std::string_view managerPath, bool quiet, bool deleteData) {
  // Everything that can refuse the uninstall is checked before the first deletion.
  const std::string root = TRY(managerRoot(managerPath));
  {
    struct stat st = TRY(fs::statNoFollow(fs::kCwd, managerPath));
    if (fs::kindOf(st.st_mode) != fs::Kind::File) return fail(Error::InvalidUninstallLocation);
  }
  const MacosUninstallManifest manifest = TRY(loadAndValidateMacosManifest(manifestPathIn(root), root));

  if (!quiet) {
    // The answer overrides the deleteData argument, which therefore counts only in quiet mode. Any
    // value other than the two listed is treated as a cancel.
    switch (velmora_show_uninstall_prompt(manifest.name.c_str())) {
      case VELMORA_UNINSTALL_APP: deleteData = false; break;
      case VELMORA_UNINSTALL_APP_DATA: deleteData = true; break;
      default: return {};  // cancelled: nothing changes
    }
  }

  const MacosManagedPaths paths = TRY(macosManagedPathsFromInstallRoot(root, manifest.identifier, manifest.channel));
  const std::string rootName(fs::baseName(paths.root));
  std::optional<fs::Fd> support = TRY(openMacosScopedIdentifierDir(paths.home, "Application Support", manifest.identifier));
  // The install root is opened through this handle later, so its absence is a refusal here, unlike
  // absent Caches or Logs directories, which are simply skipped.
  if (!support) return fail(Error::InvalidUninstallLocation);

  const std::string_view bundleParent = fs::dirName(manifest.app_bundle_path);
  if (bundleParent.empty()) return fail(Error::InvalidUninstallManifest);
  // Stays empty when the folder that held the bundle no longer exists. The bundle steps are then
  // skipped and the records are still removed, so an application deleted by hand can be
  // uninstalled.
  std::optional<fs::Fd> parent;
  if (auto opened = openDirNoFollowLast(bundleParent)) {
    parent = std::move(*opened);
  } else if (opened.error() == Error::NotDir || opened.error() == Error::SymLinkLoop) {
    return fail(Error::InvalidUninstallManifest);
  } else if (opened.error() != Error::FileNotFound) {
    return fail(opened.error());
  }

  std::optional<fs::Fd> caches, logs;
  // These are opened before the first deletion, so a link in either path refuses the uninstall
  // while everything is still in place.
  if (deleteData) {
    caches = TRY(openMacosScopedIdentifierDir(paths.home, "Caches", manifest.identifier));
    logs = TRY(openMacosScopedIdentifierDir(paths.home, "Logs", manifest.identifier));
  }
  // Opened before anything is deleted, so a root replaced by a link refuses
  // the uninstall instead of leaving it half done.
  fs::Fd rootDir = TRY(fs::openDir(support->get(), rootName));
  // Held from here, so that no preparation starts while the records go and
  // the lock file can go with them; a running preparation keeps its lock.
  auto lock = takePreparationLock(rootDir.get());
  // Only the busy error counts as a running preparation. It decides below whether the lock file
  // must survive the deletion of the data.
  const bool preparing = !lock && lock.error() == Error::UpdatePreparationBusy;

  (void)velmora_terminate_app_at_path(manifest.app_bundle_path.c_str());

  // A live applier still needs its stage and its plan's files, and removes
  // them itself once it finds the application gone; a dead one's go here.
  const bool applying = TRY(applierLive(rootDir.get()));
  // With a live applier the broader removal of staged copies is not run, because that applier
  // still works from them.
  if (parent) {
    const std::string_view bundleName = fs::baseName(manifest.app_bundle_path);
    TRY_VOID(moveOutAndDeleteBundle(parent->get(), bundleName));
    TRY_VOID(applying ? removeUninstalledBundles(parent->get(), bundleName) : removeStagedCopies(parent->get(), bundleName));
  }
  // The value -1 tells the callee that there is no bundle folder to look in; the dead appliers'
  // files in the root are handled regardless.
  if (!applying)
    TRY_VOID(removeDeadAppliers(rootDir.get(), parent ? parent->get() : -1, fs::baseName(manifest.app_bundle_path)));

  if (deleteData) {
    if (caches) TRY_VOID(deleteTreeIfPresent(caches->get(), rootName));
    if (logs) TRY_VOID(deleteTreeIfPresent(logs->get(), rootName));
    // Only the directory handle is closed here. The lock taken above is still held while the tree
    // goes, unless a running preparation owns it, in which case the tree is emptied around the
    // lock file.
    rootDir.reset();
    if (preparing) return deleteTreeExceptLock(support->get(), rootName);
    TRY_VOID(deleteTreeIfPresent(support->get(), rootName));
    return {};
  }

  // When data is kept, only the system's own entries are deleted by name, so whatever else the
  // application stored in the root remains.
  TRY_VOID(deleteTreeIfPresent(rootDir.get(), "self-extraction"));
  TRY_VOID(unlinkIfPresent(rootDir.get(), kUninstallManagerName));
  TRY_VOID(unlinkIfPresent(rootDir.get(), kUninstallManifestName));
  // Without the lock, temporary files may belong to a running preparation, so they and the lock
  // file are left, and the directory removal below then fails harmlessly on the non-empty root.
  if (lock) {
    sweepTempFiles(rootDir.get());
    (void)unlinkIfPresent(rootDir.get(), kPreparationLockName);  // while it is still held
    lock->reset();
  }
  rootDir.reset();
  (void)fs::removeDir(support->get(), rootName);  // only succeeds when empty
  return {};
}

Status uninstallMacos(bool quiet, bool deleteData) {
  const std::string self = TRY(base::platform::executablePath());
  return uninstallMacosAt(self, quiet, deleteData);
}

// --- bootstrap -------------------------------------------------------------------

Result<BootstrapMetadata> readBootstrapMetadata(std::string_view versionJsonPath) {
  VersionRecordKeys keys;
  keys.identifier = KeyUse::Required;
  keys.name = KeyUse::Required;
  keys.version = KeyUse::Required;
  keys.channel = KeyUse::Required;
  keys.displayName = KeyUse::Optional;
  keys.hash = KeyUse::Optional;
  VersionRecord r = TRY(readVersionRecordFile(versionJsonPath, keys));

  const auto bad = fail(Error::InvalidInstalledIdentity);
  // The version is required and must not be empty, but it is only checked; BootstrapMetadata does
  // not carry it.
  if (r.version->empty()) return bad;
  if (!isSafeMacosComponent(*r.identifier)) return bad;
  if (!isBuildChannel(*r.channel)) return bad;
  // Binds to whichever string is used, so only that one is checked and later moved out. With name
  // "demo" and displayName "Demo" the result is "Demo"; with a null displayName it is "demo".
  std::string& display = r.displayName ? *r.displayName : *r.name;
  if (!isPrintableName(display)) return bad;
  // An absent hash is accepted, but an empty one is refused, because isSafeMacosComponent rejects
  // empty text.
  if (r.hash && !isSafeMacosComponent(*r.hash)) return bad;

  BootstrapMetadata meta;
  meta.identifier = std::move(*r.identifier);
  meta.name = std::move(display);
  meta.channel = std::move(*r.channel);
  meta.hash = std::move(r.hash);
  return meta;
}

void bootstrapTrace(std::string_view label) {
  stageLabel().assign(label);
  if (bootstrap_trace_enabled) {
    std::string line = "Bootstrap trace: ";
    line.append(label);
    base::log::line(line);
  }
}

// The view points into the shared label, so copy it if it must survive the next bootstrapTrace
// call.
std::string_view currentBootstrapStage() { return stageLabel(); }

// Relies on the label still naming the stage that failed. A root not in normal form, for instance,
// is reported during "macos: validate requested root".
void reportBootstrapFailure(Error error) {
  std::string line = "Bootstrap install failed during ";
  line.append(stageLabel());
  line.append(": ");
  line.append(errorName(error));
  base::log::line(line);
}

// The path is used as given, without resolving links, so a caller must pass the resolved path or
// bootstrapFrom refuses it.
Status bootstrapMacosInstallAt(std::string_view managerPath, std::string_view root) {
  return bootstrapFrom(std::string(managerPath), root);
}

Status bootstrapMacosInstall(std::string_view root) {
  // The stage is set before the own path is asked for, so its failure is
  // reported against the first stage.
  return bootstrapFrom(base::platform::executablePath().map_error(from), root);
}

// --- refresh ---------------------------------------------------------------------

Status refreshMacosUninstallMetadataAt(std::string_view managerPath) {
  const std::string root = TRY(managerRoot(managerPath));
  MacosUninstallManifest m = TRY(loadAndValidateMacosManifest(manifestPathIn(root), root));
  // Reads the version from the installed bundle and checks it against the manifest's identifier
  // and channel. A mismatch returns here, before the manifest is touched.
  std::string version = TRY(readAndValidateInstalledMacosIdentity(m.app_bundle_path, m.identifier, m.channel));
  fs::Fd rootDir = TRY(openDirNoFollowLast(root));

  // The loaded manifest is edited in place and written back, which is how the fields not assigned
  // here keep their values.
  m.schema_version = 1;
  m.version = std::move(version);
  m.data_path_versions = {1};
  // Fills the root name only when the manifest lacks one; a recorded name is never replaced.
  if (!m.install_root_name) m.install_root_name = std::string(fs::baseName(root));
  return writeMacosUninstallManifest(rootDir.get(), m);
}

Status refreshMacosUninstallMetadata() {
  const std::string self = TRY(base::platform::executablePath());
  return refreshMacosUninstallMetadataAt(self);
}

}  // namespace extractor

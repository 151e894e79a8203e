// The uninstall manager's commands: the extractor run under the file name
// `uninstall`, either as <bundle>/Contents/Resources/uninstall or as the copy in
// the install root. Every command finds its paths from the manager's own
// location and the manifest or bundle beside it; none reads HOME.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "extractor/error.h"

namespace extractor {

struct MacosManagerCommand {
  enum class Kind : std::uint8_t { Uninstall, BootstrapInstall, RefreshMetadata };
  Kind kind = Kind::Uninstall;
  bool quiet = false;        // Uninstall
  bool delete_data = false;  // Uninstall
  std::string root;          // BootstrapInstall: non-empty, as given
};

// The words after the program name (at most four; the dispatcher refuses
// longer lists). Anything that matches no command is InvalidArguments.
Result<MacosManagerCommand> parseMacosManagerCommand(std::span<const std::string> args);

// --- uninstall -------------------------------------------------------------------

// `managerPath` is the running manager's own path with links resolved; its
// directory is the install root. Every check is made before anything is
// deleted. Unless quiet the prompt decides; a cancel succeeds and changes nothing.
Status uninstallMacosAt(std::string_view managerPath, bool quiet, bool deleteData);
// The same from the running executable's own path.
Status uninstallMacos(bool quiet, bool deleteData);

// <home>/Library/<category>/<identifier>, each level opened without following a
// link. nullopt when a level is absent; a link or non-directory is
// InvalidUninstallLocation; other failures unchanged.
Result<std::optional<base::fs::Fd>> openMacosScopedIdentifierDir(std::string_view home,
                                                                 std::string_view category,
                                                                 std::string_view identifier);

// --- bootstrap -------------------------------------------------------------------

struct BootstrapMetadata {
  std::string identifier;
  std::string name;  // displayName when present, else name
  std::string channel;
  std::optional<std::string> hash;
};

// Reads a version.json for the bootstrap: identifier, name, version, channel
// required; displayName, hash optional. Reading failures unchanged; a failed
// check is InvalidInstalledIdentity.
Result<BootstrapMetadata> readBootstrapMetadata(std::string_view versionJsonPath);

// Makes `label` the current stage; with bootstrap tracing on, writes
// "Bootstrap trace: <label>".
void bootstrapTrace(std::string_view label);
// The current stage label ("command dispatch" until the bootstrap starts).
std::string_view currentBootstrapStage();
// "Bootstrap install failed during <stage>: <ErrorName>".
void reportBootstrapFailure(Error error);

// Recreates the install records of `root` from the bundle that holds the
// manager at `managerPath` (<bundle>.app/Contents/Resources/uninstall).
Status bootstrapMacosInstallAt(std::string_view managerPath, std::string_view root);
Status bootstrapMacosInstall(std::string_view root);

// --- refresh ---------------------------------------------------------------------

// Rewrites the manifest beside the manager with the bundle's current version,
// keeping nonce, token, identity and bundle path.
Status refreshMacosUninstallMetadataAt(std::string_view managerPath);
Status refreshMacosUninstallMetadata();

}  // namespace extractor

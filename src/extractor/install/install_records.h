// The two install records of an install root
// ($HOME/Library/Application Support/<identifier>/<root name>): the uninstall
// manager copy `uninstall` and the install manifest `.velmora-uninstall.json`,
// which binds the installed bundle's path to this install by a nonce and a token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "extractor/error.h"

namespace extractor {

inline constexpr std::string_view kUninstallManifestName = ".velmora-uninstall.json";
inline constexpr std::string_view kUninstallManagerName = "uninstall";
inline constexpr std::size_t kUninstallManifestCap = 65536;

// The manifest. Members in the writer's order.
struct MacosUninstallManifest {
  std::uint32_t schema_version = 1;
  std::string install_nonce;  // 32 hex characters
  std::string identifier;
  std::string name;
  std::string channel;
  std::string version;
  std::string app_bundle_path;  // links resolved
  std::string app_path_token;   // 64 lower-case hex characters
  std::vector<std::uint32_t> data_path_versions{1};
  std::optional<std::string> install_root_name;  // written as null when absent
};

// The directories an install root owns, derived from the root alone (HOME is
// not consulted).
struct MacosManagedPaths {
  std::string home;    // the directory above Library
  std::string root;    // the install root in lexical normal form
  std::string caches;  // <home>/Library/Caches/<identifier>/<root name>
  std::string logs;    // <home>/Library/Logs/<identifier>/<root name>
};

// Who is being installed. `hash` is carried along; `install_root_name` is a
// root name accepted besides the channel and the name.
struct MacosInstallIdentity {
  std::string identifier;
  std::string name;
  std::string channel;
  std::optional<std::string> hash;
  std::optional<std::string> install_root_name;
};

// --- paths ---------------------------------------------------------------------

// Lexical resolution of an absolute path: empty and "." components dropped,
// ".." removes the component before it (never above "/"). Touches no file.
std::string resolvePathLexically(std::string_view path);

// Begins with '/' and equals its lexical resolution (so no trailing '/',
// except for "/" itself).
bool isPathInNormalForm(std::string_view path);

// Opens a directory without following a symbolic link in the last component
// (a link there is SymLinkLoop); earlier components are followed.
Result<base::fs::Fd> openDirNoFollowLast(std::string_view path);

// The path, examined without following a link, must be a directory; a status
// failure comes back unchanged, any other kind is InvalidUninstallLocation.
Status requirePlainDirectory(std::string_view path);

// Checks that the root lies at <home>/Library/Application Support/<identifier>/<safe
// name> with every level from Library down a real directory, and derives the
// managed paths. InvalidUninstallLocation (or a status failure) otherwise.
Result<MacosManagedPaths> macosManagedPathsFromInstallRoot(std::string_view installRoot,
                                                           std::string_view identifier,
                                                           std::string_view channel);

// A recorded bundle path: absolute, in normal form, last component "<x>.app",
// not the root and not containing the root. InvalidUninstallManifest otherwise.
Status validateRecordedMacosAppPath(std::string_view bundlePath, std::string_view installRoot);

// When the bundle exists and its version record can be read, its identifier
// and channel must be these (else InvalidUninstallManifest). A missing bundle
// or an unreadable record skips the check.
Status validateExistingMacosAppIdentityIfReadable(std::string_view bundlePath,
                                                  std::string_view identifier,
                                                  std::string_view channel);

// SHA-256 over nonce, identifier, channel and bundle path, each followed by one
// 0x00 byte; 64 lower-case hexadecimal characters.
std::string macosAppPathToken(std::string_view nonce, std::string_view identifier,
                              std::string_view channel, std::string_view bundlePath);

// The root's last component equals the channel, or else the alternative name
// (the install root name when given, even empty, else the name), provided the
// alternative is a safe path component.
bool macosRootMatchesInstallIdentity(std::string_view installRoot, std::string_view channel,
                                     std::string_view name,
                                     std::optional<std::string_view> installRootName);

// --- the manifest ----------------------------------------------------------------

// Strict loader: reads at most kUninstallManifestCap bytes without following a
// link in the last component, parses, then checks content, root, bundle path,
// token and the existing bundle's identity, in that order.
Result<MacosUninstallManifest> loadAndValidateMacosManifest(std::string_view manifestPath,
                                                            std::string_view installRoot);

// The manifest's exact bytes: two-space indented JSON, no line feed after "}".
std::string serializeMacosUninstallManifest(const MacosUninstallManifest& manifest);

// Writes the manifest atomically as `.velmora-uninstall.json` in the open
// install-root directory (mode 0o666 before the umask). On failure the old
// manifest stays.
Status writeMacosUninstallManifest(int installRootDir, const MacosUninstallManifest& manifest);

// --- the installed bundle ----------------------------------------------------------

// The bundle at an absolute path in normal form ending in ".app" is a real
// directory whose version record names this identifier and channel and a
// non-empty version; returns that version. InvalidInstalledIdentity, or the
// status and record-reading failures unchanged.
Result<std::string> readAndValidateInstalledMacosIdentity(std::string_view bundlePath,
                                                          std::string_view identifier,
                                                          std::string_view channel);

// Copies <source>/Contents/Resources/uninstall into the root as `uninstall`
// (atomically, 0o755) and writes a fresh manifest with a new nonce recording
// `recordedBundle` (links resolved). Prints "Installed macOS uninstaller: <R>/uninstall".
Status installMacosUninstallManagerAtRoot(std::string_view installRoot, std::string_view sourceBundle,
                                          std::string_view recordedBundle,
                                          const MacosInstallIdentity& identity);

}  // namespace extractor

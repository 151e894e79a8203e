// Which installation the launcher belongs to: the identity from the bundle's
// version record and the install root it names under the user's home.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform.h"
#include "launcher/error.h"

namespace launcher {

struct InstallIdentity {
  std::string identifier;
  std::string channel;
  std::optional<std::string> name;
  std::optional<std::string> displayName;
  std::optional<std::string> hash;
};

// 1 to 256 bytes, not "." or "..", no byte below 0x20, no '/', '\' or 0x7F.
bool isSafeComponent(std::string_view text);
// Exactly "stable", "canary" or "dev".
bool isBuildChannel(std::string_view text);

// Joins the parts as they are: empty parts are skipped, one '/' goes between two
// parts unless one of them has it at the joint (two there become one), nothing is
// resolved.
std::string plainJoin(std::initializer_list<std::string_view> parts);
// The last component of a path ("a/b" -> "b"; "b" -> "b").
std::string_view lastComponent(std::string_view path);

// <executable directory>/../Resources/version.json, ".." kept.
std::string versionJsonPath(std::string_view executableDir);

// Typed read of the version record's bytes: identifier and channel required,
// name, displayName and hash optional (null is absent), other keys skipped; then
// every value is checked against the rules above.
Result<InstallIdentity> readInstallIdentity(std::string_view document);

// Root names to probe, in order: the channel, the name, then the display name
// (stable) or "<displayName>-<channel>" when that is a safe component.
std::vector<std::string> rootNameCandidates(const InstallIdentity& identity);

// $HOME/Library/Application Support/<identifier>/<root name>: the first
// candidate holding this version's recipe or retained archive, else the first
// holding a manifest, else the channel's root whether or not it exists.
Result<std::string> resolveInstallRoot(const base::platform::EnvMap& env, const InstallIdentity& identity);

// The path's own status (links not followed) is a regular file; any failure is false.
bool isRegularFile(const std::string& path);

// Reads a whole file, following links, at most `cap` bytes (more: StreamTooLong).
Result<std::string> readFileCapped(const std::string& path, std::size_t cap);

inline constexpr std::size_t kVersionRecordCap = 1024 * 1024;
inline constexpr std::size_t kQuickReadCap = 10240;

}  // namespace launcher

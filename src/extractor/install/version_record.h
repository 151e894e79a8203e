// The bundle's version record (Contents/Resources/version.json) and the small
// identity rules every reader of it shares. The record is written by the build
// tool, never by us; each reader asks only for the keys it uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/error.h"

namespace extractor {

// "stable", "canary" or "dev", byte for byte.
bool isBuildChannel(std::string_view text);

// Not empty, not "." or "..", no '/', '\', 0x7F or byte below 0x20. No length
// limit; bytes from 0x80 up pass, so UTF-8 names are safe.
bool isSafeMacosComponent(std::string_view text);

// Not empty, no byte below 0x20 and no 0x7F ('/' and everything else allowed).
bool isPrintableName(std::string_view text);

// "<name>-<channel>", neither part checked.
std::string channelQualifiedName(std::string_view name, std::string_view channel);

// The version record is read whole, at most this many bytes.
inline constexpr std::size_t kVersionRecordCap = 1024 * 1024;

// How a reader treats one key of the record.
enum class KeyUse : std::uint8_t {
  Skip,      // skipped with its value, like an unknown key
  Required,  // a string; missing is MissingField
  Optional,  // a string or null (null counts as absent)
};

struct VersionRecordKeys {
  KeyUse identifier = KeyUse::Skip;
  KeyUse channel = KeyUse::Skip;
  KeyUse version = KeyUse::Skip;
  KeyUse hash = KeyUse::Skip;
  KeyUse name = KeyUse::Skip;
  KeyUse displayName = KeyUse::Skip;
  KeyUse baseUrl = KeyUse::Skip;
};

// The decoded strings of the keys a reader used; a skipped or absent key is
// nullopt. A required key is always set after a successful parse.
struct VersionRecord {
  std::optional<std::string> identifier;
  std::optional<std::string> channel;
  std::optional<std::string> version;
  std::optional<std::string> hash;
  std::optional<std::string> name;
  std::optional<std::string> displayName;
  std::optional<std::string> baseUrl;
};

// "<bundle>/Contents/Resources/version.json".
std::string versionRecordPath(std::string_view bundlePath);

// Parses a record already in memory: one JSON object (else UnexpectedToken),
// nothing but white space after it (SyntaxError), used keys strings (optional
// ones may be null), a used key twice is DuplicateField, a required key
// missing is MissingField. Every other key is skipped whatever its value.
Result<VersionRecord> parseVersionRecord(std::string_view document, const VersionRecordKeys& keys);

// Opens `path` without following a link in its last component, reads at most
// kVersionRecordCap bytes (more: StreamTooLong) and parses it. Open and read
// failures come back unchanged (FileNotFound, SymLinkLoop, ...).
Result<VersionRecord> readVersionRecordFile(std::string_view path, const VersionRecordKeys& keys);

// readVersionRecordFile on versionRecordPath(bundlePath).
Result<VersionRecord> readVersionRecord(std::string_view bundlePath, const VersionRecordKeys& keys);

}  // namespace extractor

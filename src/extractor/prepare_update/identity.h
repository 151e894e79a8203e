// The installed bundle's identity as the preparer reads it, and the rules that
// tie an update request to that bundle: same identifier, channel, base version
// and update server; for managed applications a download URL on the managed
// service's path for this application and an installation id; an install root
// this application may own. These checks only read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "extractor/error.h"
#include "extractor/prepare_update/request.h"

namespace prepare_update {

// The managed update service's API origin used when a bundle's settings name
// none: scheme and host only, no port, path or trailing "/". A build setting
// (VELMORA_MANAGED_API_ORIGIN, read where it is defined, in identity.cpp).
extern const std::string_view kDefaultManagedApiOrigin;

// The API's base path, which an apiUrl may carry.
inline constexpr std::string_view kManagedApiBasePath = "/v1/velmora";

// The longest application id the managed service accepts.
inline constexpr std::size_t kMaxAppIdBytes = 240;

struct ManagedSettings {
  std::string appId;
  std::string apiUrl;  // kDefaultManagedApiOrigin when the record names none
  std::optional<std::string> baseUrl;

  bool operator==(const ManagedSettings&) const = default;
};

// Contents/Resources/version.json as the preparer reads it.
struct Identity {
  std::string identifier;
  std::string channel;
  std::string version;
  std::string hash;
  std::optional<std::string> name;
  std::optional<std::string> displayName;
  std::optional<std::string> baseUrl;
  std::optional<ManagedSettings> managed;

  bool operator==(const Identity&) const = default;
};

// Parses a version record: one object (else UnexpectedToken); identifier,
// channel, version and hash required strings; name, displayName, baseUrl
// strings or null; managed an object or null with appId (required string),
// apiUrl (string, null refused) and baseUrl (string or null). Other keys are
// skipped at both levels; a known key twice is DuplicateField (managed too,
// even after a null); a missing required key is MissingField.
Result<Identity> parseIdentity(std::string_view document);

// Reads Contents/Resources/version.json under the open bundle without
// following any link (kVersionRecordCap; larger is UpdateDocumentTooLarge)
// and parses it. Errors come back unchanged.
Result<Identity> readIdentity(int bundleDir);

// 1 to 240 bytes of ASCII letters, digits, space, "+", "_", "." and "-",
// beginning with a letter or digit, no "..", not ending with a space or ".".
bool validAppId(std::string_view appId);

// Unreserved bytes (letters, digits, - _ . ~) kept, every other byte as %XX
// with upper-case hexadecimal digits.
std::string percentEncodeAppId(std::string_view appId);

// "/v1/velmora/apps/<encoded app id>/updates".
std::string managedUpdatesPath(std::string_view encodedAppId);

// The download URL of a managed application must be the managed service's
// updates path for its app id (or, with a custom managed baseUrl, that
// origin itself), on the same scheme, host (letter case ignored) and
// effective port. InvalidManagedUpdateIdentity for a broken rule; the URL
// policy's errors for a refused URL; a query is InvalidUpdateUrl.
Status validateManagedDownload(const Identity& identity, std::string_view downloadUrl);

// The root names a bundle may be installed under, besides the channel: its
// name when that is a portable file name, and its displayName ("<displayName>
// -<channel>" outside the stable channel) when that is one.
bool acceptedRootName(const Identity& identity, std::string_view channel, std::string_view rootName);

// The request against the installed identity, in order: identifier, channel
// and base_hash against the record (InvalidUpdateIdentity); the record's
// baseUrl present and equal to base_url once trailing "/" are dropped
// (InvalidUpdateIdentity); the managed rules (validateManagedDownload and the
// installation id, InvalidInstallationId; or, without download_base_url, no
// installation id and no managed settings, InvalidManagedUpdateIdentity); the
// install root's name (InvalidUpdatePath).
Status checkIdentity(const PrepareRequest& request, const Identity& identity);

// readIdentity of the opened bundle, then checkIdentity.
Status checkInstalledBundle(const OpenedRequest& opened);

}  // namespace prepare_update

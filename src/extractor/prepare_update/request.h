// The update request the running application leaves in its install root, the
// text and path rules the preparer holds every value to, and the first phase
// of a preparation: from the request path on the command line to the opened
// application bundle. Nothing here changes anything on disk or prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/platform.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/error.h"

namespace prepare_update {

using extractor::Error;
using extractor::Result;
using extractor::Status;

// Caps of the documents the preparer reads.
inline constexpr std::size_t kRequestCap = 65536;
inline constexpr std::size_t kPreparedRecordCap = 65536;
inline constexpr std::size_t kVersionRecordCap = 1048576;
inline constexpr std::size_t kRecipeCap = archive_recipe::kMaxRecipeBytes;

// Bounds of the expected tar size.
inline constexpr std::uint64_t kMinTarSize = 1024;
inline constexpr std::uint64_t kMaxTarSize = 17179869184ull;

// `.velmora-prepare-<transaction_id>.json`, after validation. Optional keys
// given as null are absent.
struct PrepareRequest {
  std::uint32_t schema_version = 0;
  std::string transaction_id;
  std::string identifier;
  std::string channel;
  std::string version;
  std::string hash;
  std::string base_hash;
  std::string platform;
  std::string arch;
  std::string base_url;
  std::optional<std::string> download_base_url;
  std::string channel_root;
  std::string app_bundle_path;
  std::string artifact_file;
  std::optional<std::string> installation_id;
  std::optional<std::string> tar_sha256;
  std::optional<std::uint64_t> tar_size;

  // Where the artifacts are fetched: download_base_url when present, else base_url.
  const std::string& artifactBaseUrl() const { return download_base_url ? *download_base_url : base_url; }

  bool operator==(const PrepareRequest&) const = default;
};

// --- text and path rules ---------------------------------------------------------

// Not empty, begins with "/", equals its lexical normalisation, holds no byte 0.
// Else InvalidUpdatePath.
Status requireCanonical(std::string_view path);

// One file-name component safe on every file system: an archive path without
// "/", not ending with a space or a full stop, none of " * : < > ? | \, and a
// stem (up to the first full stop) that is no reserved device name
// (CON PRN AUX NUL COM1-9 LPT1-9, any letter case).
bool validComponent(std::string_view text);

// 1 to 256 bytes of valid UTF-8, no byte below 0x20, no 0x7F.
bool validVersion(std::string_view text);

// 1 to 13 characters of 0-9 and a-z.
bool validVersionHash(std::string_view text);

// Exactly 32 characters of 0-9 and a-f.
bool validTransactionId(std::string_view text);

// ".velmora-prepare-<transaction id>.json".
std::string requestFileName(std::string_view transactionId);

// "<channel>-<platform>-<arch>".
std::string artifactPrefix(std::string_view channel, std::string_view platform, std::string_view arch);

// $HOME/Library/Application Support/<identifier>, lexically normalised (a
// trailing "/" of HOME is absorbed; a relative HOME stays relative, so it can
// match no canonical path). HOME unset is MissingUpdateHome; empty is allowed.
Result<std::string> identifierRoot(const base::platform::EnvMap& env, std::string_view identifier);

// The regular file `name` (an archive path below `dir`, no link followed
// anywhere) read whole. Larger than `cap` by its status: UpdateDocumentTooLarge
// before any byte is read; a file of exactly `cap` bytes is read. Open errors
// come back unchanged (FileNotFound, SymLinkLoop, NotRegularFile, ...).
Result<std::string> readFile(int dir, std::string_view name, std::size_t cap);

// --- the request ---------------------------------------------------------------

// The JSON shape alone: one object of the closed key set (UnknownField,
// DuplicateField, MissingField), values of their JSON types (the reader's
// errors), null for an optional key as absent, only white space after it.
Result<PrepareRequest> parseRequest(std::string_view document);

// The value rules that need nothing outside the request, in their fixed
// order: schema and id length, identifier, version, hashes, platform and
// arch, id characters, channel, artifact file and prefix, tar digest and size
// (InvalidPrepareRequest); then base_url and the artifact base URL through the
// URL policy (InvalidUpdateUrl, InsecureUpdateUrl; a query is InvalidUpdateUrl);
// then channel_root and app_bundle_path canonical (InvalidUpdatePath).
Status validateRequestFields(const PrepareRequest& request);

// What the first phase hands on. The handles close on destruction.
struct OpenedRequest {
  PrepareRequest request;
  std::string identifier_root;
  base::fs::Fd request_dir;      // the request's directory (the install root)
  base::fs::Fd identifier_root_dir;
  base::fs::Fd install_root_dir;  // opened below identifier_root_dir
  base::fs::Fd bundle_dir;        // app_bundle_path
};

// The whole first phase, in order: the request path canonical, its directory
// opened (no link in the last component), the file read (capped at
// kRequestCap) and parsed, the field rules, the identifier root from HOME,
// channel_root directly inside it, the request path equal to
// <channel_root>/<request file name>, then the identifier root, the install
// root below it and the request file inside that opened without following a
// link, and the bundle opened. The first failure is returned.
Result<OpenedRequest> openRequest(const base::platform::EnvMap& env, std::string_view requestPath);

}  // namespace prepare_update

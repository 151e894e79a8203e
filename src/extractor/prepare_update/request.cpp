/*
 * Turns the request path from the command line into a checked PrepareRequest and a set of open
 * directory handles. openRequest drives the rest: it reads the file under a size cap, parses its
 * JSON shape, applies the value rules, and then compares the file's location with the one its own
 * contents imply. That order matters, because the identifier is used to build a path only after it
 * has passed as a single file-name component. The first failure ends the work, and handles opened
 * so far close with their owners.
 */
#include "extractor/prepare_update/request.h"

#include <sys/stat.h>

#include <array>

#include "base/digest.h"
#include "base/json_reader.h"
#include "extractor/archive_recipe/paths.h"
#include "extractor/install/install_records.h"
#include "extractor/install/version_record.h"
#include "extractor/prepare_update/uri.h"
#include "extractor/staged_names.h"
#include "extractor/ui/window_system.h"

namespace prepare_update {

namespace fs = base::fs;
namespace json = base::json;

namespace {

// Folds ASCII letters alone and ignores the locale; other bytes, including those of UTF-8
// sequences, come back unchanged.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Only `text` is folded, so `upperWord` must already be in upper case.
bool equalsUpper(std::string_view text, std::string_view upperWord) {
  if (text.size() != upperWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (upper(text[i]) != upperWord[i]) return false;
  }
  return true;
}

// "com1" has four characters, the prefix COM and a digit from 1 to 9, so it is reserved. "COM0",
// "COM10" and "console" are not.
bool reservedDeviceStem(std::string_view stem) {
  if (stem.size() == 3) {
    for (std::string_view w : {"CON", "PRN", "AUX", "NUL"}) {
      if (equalsUpper(stem, w)) return true;
    }
    return false;
  }
  if (stem.size() == 4 && (equalsUpper(stem.substr(0, 3), "COM") || equalsUpper(stem.substr(0, 3), "LPT"))) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

// The URL policy plus the preparer's own rule: a base URL carries no query.
Status checkBaseUrl(std::string_view url) {
  // Errors of the URL policy are returned first; the query rule applies to a URL that has passed
  // it.
  auto uri = TRY(prepare_update_http::checkedUri(url));
  if (uri.hasQuery) return extractor::fail(Error::InvalidUpdateUrl);
  return {};
}

// "/a/b" -> ("/a", "b"); "/b" -> ("/", "b").
struct Split {
  // Both parts are views into the path given to splitLast, so that text must outlive them.
  std::string_view dir;
  std::string_view name;
};
Split splitLast(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Without a slash the directory is empty, and a path that ends in a slash gives an empty name.
  // openRequest refuses both.
  if (slash == std::string_view::npos) return {{}, path};
  return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// --- text and path rules ---------------------------------------------------------

Status requireCanonical(std::string_view path) {
  const auto bad = extractor::fail(Error::InvalidUpdatePath);
  if (path.empty() || path.front() != '/') return bad;
  // A path that normalisation would change, such as "/a/../b", is refused instead of rewritten, so
  // openRequest can compare paths as plain text.
  if (extractor::resolvePathLexically(path) != path) return bad;
  // A zero byte would end the path early in system calls, which would then act on a shorter path
  // than the one checked.
  if (path.find('\0') != std::string_view::npos) return bad;
  return {};
}

bool validComponent(std::string_view text) {
  if (!archive_recipe::validatePathFor(text)) return false;
  if (text.find('/') != std::string_view::npos) return false;
  if (text.back() == ' ' || text.back() == '.') return false;
  if (text.find_first_of("\"*:<>?|\\") != std::string_view::npos) return false;
  // Without a full stop, find returns npos and the whole text is the stem. "nul.tar.zst" has the
  // stem "nul" and is refused; "nul-x" passes.
  return !reservedDeviceStem(text.substr(0, text.find('.')));
}

bool validVersion(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  if (!extractor::ui::validUtf8(text)) return false;
  // The loop variable is unsigned because, where char is signed, UTF-8 bytes from 0x80 up would be
  // negative and fail the test for control characters.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool validVersionHash(std::string_view text) { return extractor::isVersionHash(text); }

bool validTransactionId(std::string_view text) { return extractor::isTransactionId(text); }

std::string requestFileName(std::string_view transactionId) {
  std::string name(".velmora-prepare-");
  name.append(transactionId);
  name.append(".json");
  return name;
}

std::string artifactPrefix(std::string_view channel, std::string_view platform, std::string_view arch) {
  std::string prefix(channel);
  prefix.push_back('-');
  prefix.append(platform);
  prefix.push_back('-');
  prefix.append(arch);
  return prefix;
}

Result<std::string> identifierRoot(const base::platform::EnvMap& env, std::string_view identifier) {
  const std::string* home = base::platform::lookup(env, "HOME");
  if (home == nullptr) return extractor::fail(Error::MissingUpdateHome);
  std::string joined = *home;
  joined.append("/Library/Application Support/");
  joined.append(identifier);
  std::string root = extractor::resolvePathLexically(joined);
  // For a relative HOME the first character of the normalised text is dropped, which keeps the
  // result relative: "u" leads to "u/Library/...". An empty HOME keeps its slash, since the joined
  // text then starts with "/Library".
  if (!home->empty() && home->front() != '/') root.erase(0, 1);
  return root;
}

Result<std::string> readFile(int dir, std::string_view name, std::size_t cap) {
  // `name` may have several components, so the directory holding the last one is opened first and
  // the file is then opened inside it.
  fs::Fd parent = TRY(archive_recipe::openParent(dir, name, /*create=*/false));
  struct stat st {};
  fs::Fd fd = TRY(archive_recipe::openRegularFileIn(parent.get(), archive_recipe::lastComponent(name), &st));
  if (static_cast<std::uint64_t>(st.st_size) > cap) return extractor::fail(Error::UpdateDocumentTooLarge);
  // The cap is passed again because the file can grow between the size check and the read.
  return TRY(fs::readAll(fd.get(), cap));
}

// --- the request ---------------------------------------------------------------

Result<PrepareRequest> parseRequest(std::string_view document) {
  // These indexes must stay in the same order as the key table below, since the callback receives
  // a key's position in that table. A key added to one list alone would send values to the wrong
  // members.
  enum : std::size_t {
    kSchema, kTransaction, kIdentifier, kChannel, kVersion, kHash, kBaseHash, kPlatform, kArch,
    kBaseUrl, kDownloadBaseUrl, kChannelRoot, kBundle, kArtifact, kInstallationId, kTarSha, kTarSize,
  };
  json::Fields fields(
      {
          {"schema_version", true}, {"transaction_id", true}, {"identifier", true}, {"channel", true},
          {"version", true}, {"hash", true}, {"base_hash", true}, {"platform", true}, {"arch", true},
          {"base_url", true}, {"download_base_url", false}, {"channel_root", true},
          {"app_bundle_path", true}, {"artifact_file", true}, {"installation_id", false},
          {"tar_sha256", false}, {"tar_size", false},
      },
      json::Unknown::Reject);

  PrepareRequest q;
  json::Reader r(document);
  TRY_VOID(json::readObject(r, fields, [&](std::size_t i) -> Status {
    switch (i) {
      case kSchema: q.schema_version = TRY(r.readU32()); break;
      case kTransaction: q.transaction_id = TRY(r.readString()); break;
      case kIdentifier: q.identifier = TRY(r.readString()); break;
      case kChannel: q.channel = TRY(r.readString()); break;
      case kVersion: q.version = TRY(r.readString()); break;
      case kHash: q.hash = TRY(r.readString()); break;
      case kBaseHash: q.base_hash = TRY(r.readString()); break;
      case kPlatform: q.platform = TRY(r.readString()); break;
      case kArch: q.arch = TRY(r.readString()); break;
      case kBaseUrl: q.base_url = TRY(r.readString()); break;
      case kDownloadBaseUrl: q.download_base_url = TRY(r.readOptionalString()); break;
      case kChannelRoot: q.channel_root = TRY(r.readString()); break;
      case kBundle: q.app_bundle_path = TRY(r.readString()); break;
      case kArtifact: q.artifact_file = TRY(r.readString()); break;
      case kInstallationId: q.installation_id = TRY(r.readOptionalString()); break;
      case kTarSha: q.tar_sha256 = TRY(r.readOptionalString()); break;
      case kTarSize:
        // readNull tests for null before a number is read, so a null tar_size leaves the member
        // unset, as if the key were absent.
        if (!TRY(r.readNull())) q.tar_size = TRY(r.readU64());
        break;
    }
    return {};
  }));
  TRY_VOID(r.end());
  return q;
}

Status validateRequestFields(const PrepareRequest& q) {
  const auto bad = extractor::fail(Error::InvalidPrepareRequest);
  // Only the length of the transaction id is checked here; its characters follow further down with
  // the same error.
  if (q.schema_version != 1 || q.transaction_id.size() != 32) return bad;
  if (!validComponent(q.identifier)) return bad;
  if (!validVersion(q.version)) return bad;
  if (!validVersionHash(q.hash) || !validVersionHash(q.base_hash)) return bad;
  if (q.platform != "macos" || q.arch != "arm64") return bad;
  if (!validTransactionId(q.transaction_id)) return bad;
  // The channel has to be a known one before it becomes part of the artifact prefix below.
  if (!extractor::isBuildChannel(q.channel)) return bad;

  constexpr std::string_view kSuffix = ".tar.zst";
  if (!validComponent(q.artifact_file) || !q.artifact_file.ends_with(kSuffix)) return bad;
  // For stable on macos and arm64 the name must start with "stable-macos-arm64". This is a prefix
  // test, so more text may stand between it and ".tar.zst".
  if (!q.artifact_file.starts_with(artifactPrefix(q.channel, q.platform, q.arch))) return bad;

  if (q.tar_sha256 && !base::isDigestText(*q.tar_sha256)) return bad;
  // Tar archives consist of 512-byte blocks, so 1024 and 1536 pass while 1100 is refused. Both
  // bounds are inclusive.
  if (q.tar_size && (*q.tar_size < kMinTarSize || *q.tar_size > kMaxTarSize || *q.tar_size % 512 != 0))
    return bad;
  // Digest and size come together or not at all.
  if (q.tar_sha256.has_value() != q.tar_size.has_value()) return bad;

  TRY_VOID(checkBaseUrl(q.base_url));
  // Without a download_base_url this is base_url again, so the second check gives the same answer.
  TRY_VOID(checkBaseUrl(q.artifactBaseUrl()));

  TRY_VOID(requireCanonical(q.channel_root));
  TRY_VOID(requireCanonical(q.app_bundle_path));
  return {};
}

Result<OpenedRequest> openRequest(const base::platform::EnvMap& env, std::string_view requestPath) {
  const auto badPath = extractor::fail(Error::InvalidUpdatePath);
  TRY_VOID(requireCanonical(requestPath));
  // `where` views requestPath, while `root` further down views the channel root stored in
  // `out.request`; neither is used after the function returns.
  const Split where = splitLast(requestPath);
  if (where.dir.empty() || where.name.empty()) return badPath;

  OpenedRequest out;
  out.request_dir = TRY(fs::openDir(fs::kCwd, where.dir));
  std::string document = TRY(readFile(out.request_dir.get(), where.name, kRequestCap));
  out.request = TRY(parseRequest(document));
  const PrepareRequest& q = out.request;
  // Must come before identifierRoot: a valid identifier contains no "/", so it adds exactly one
  // component to the path built from HOME.
  TRY_VOID(validateRequestFields(q));

  out.identifier_root = TRY(identifierRoot(env, q.identifier));
  const Split root = splitLast(q.channel_root);
  // With HOME "/Users/u" and the identifier com.example.app, the channel root must be one
  // component below "/Users/u/Library/Application Support/com.example.app".
  if (root.dir != out.identifier_root) return badPath;
  // This can be checked only now, because the channel root and the transaction id come from the
  // document that was just read.
  if (where.dir != q.channel_root || where.name != requestFileName(q.transaction_id)) return badPath;

  out.identifier_root_dir = TRY(fs::openDir(fs::kCwd, out.identifier_root));
  // Opened by name inside the identifier root's handle, not by its full path, so it is reached
  // through the directory already held.
  out.install_root_dir = TRY(fs::openDir(out.identifier_root_dir.get(), root.name));
  // The handle is dropped at once; the call only confirms that the request is a regular file
  // inside the install root just opened.
  TRY_VOID(archive_recipe::openRegularFile(out.install_root_dir.get(), where.name));
  out.bundle_dir = TRY(fs::openDir(fs::kCwd, q.app_bundle_path));
  return out;
}

}  // namespace prepare_update

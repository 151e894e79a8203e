/*
 * Reads the installed bundle's version record into an Identity and decides whether an update
 * request may be applied to that bundle. checkInstalledBundle is the full path: readIdentity loads
 * the record through the open bundle directory, parseIdentity turns it into an Identity, and
 * checkIdentity compares that with the request. Requests with a download URL also go through
 * validateManagedDownload, which puts both URLs through the URL policy before splitAccepted cuts
 * them into views for comparison. The first rule that fails decides the error, so the order of the
 * checks is part of the result.
 */
#include "extractor/prepare_update/identity.h"

#include "base/json_reader.h"
#include "extractor/archive_recipe/paths.h"
#include "extractor/install/version_record.h"
#include "extractor/prepare_update/http.h"
#include "extractor/prepare_update/uri.h"

namespace prepare_update {

namespace json = base::json;

#ifndef VELMORA_MANAGED_API_ORIGIN
// A build may define this itself, but as a string literal: the view below keeps a pointer to the
// text, not a copy.
#define VELMORA_MANAGED_API_ORIGIN "https://api.velmora.dev"
#endif
// A namespace-scope const has internal linkage by default; the extern declaration in the header is
// what lets other files link to this one.
const std::string_view kDefaultManagedApiOrigin = VELMORA_MANAGED_API_ORIGIN;

namespace {

bool isAsciiLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, so other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Drops the whole run of slashes, so "/app//" and "/app" compare equal and "/" becomes empty.
std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The parts of a URL the managed rule compares, exactly as written. Only
// applied to text the URL policy has accepted, so the authority is present
// and there is neither user information nor a fragment.
struct UrlParts {
  std::string_view scheme;
  // An IPv6 literal keeps its brackets, as in "[::1]".
  std::string_view host;
  std::optional<std::string_view> port;
  std::string_view path;
  // Set by the "?" itself, even when nothing follows it.
  bool query = false;

  std::uint32_t effectivePort() const {
    if (!port) return scheme == "https" ? 443 : 80;
    std::uint32_t v = 0;
    // Expects digits only, since nothing is checked here; "8443" builds up as 8, 84, 844, 8443.
    for (char c : *port) v = v * 10 + static_cast<std::uint32_t>(c - '0');
    return v;
  }
};

Result<UrlParts> splitAccepted(std::string_view text) {
  UrlParts u;
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//")
    return extractor::fail(Error::InvalidUpdateUrl);
  u.scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 3);
  std::size_t authorityEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authorityEnd);
  if (authority.empty()) return extractor::fail(Error::InvalidUpdateUrl);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  // For "[::1]:9000" the bracket closes at index 4, so the host is the first 5 characters and the
  // colons inside it are not taken for a port separator. A "[" without "]" gives npos + 1, which
  // is 0, and is refused below because "[" is not ":".
  std::size_t hostEnd = authority.front() == '[' ? authority.find(']') + 1 : authority.rfind(':');
  if (hostEnd == std::string_view::npos || hostEnd > authority.size()) hostEnd = authority.size();
  u.host = authority.substr(0, hostEnd);
  if (hostEnd < authority.size()) {
    if (authority[hostEnd] != ':') return extractor::fail(Error::InvalidUpdateUrl);
    std::string_view port = authority.substr(hostEnd + 1);
    // An empty port ("host:") counts as none, as the URL policy reads it.
    if (!port.empty()) u.port = port;
  }

  std::size_t q = rest.find('?');
  u.path = rest.substr(0, q);
  u.query = q != std::string_view::npos;
  return u;
}

Result<ManagedSettings> readManaged(json::Reader& r) {
  enum : std::size_t { kAppId, kApiUrl, kBaseUrl };
  json::Fields fields({{"appId", true}, {"apiUrl", false}, {"baseUrl", false}}, json::Unknown::Skip);
  ManagedSettings m;
  bool apiUrl = false;
  TRY_VOID(json::readObject(r, fields, [&](std::size_t i) -> Status {
    switch (i) {
      case kAppId: m.appId = TRY(r.readString()); break;
      case kApiUrl:
        m.apiUrl = TRY(r.readString());
        // Tells an absent key from one that was read, so the default never replaces a value the
        // record gives.
        apiUrl = true;
        break;
      case kBaseUrl: m.baseUrl = TRY(r.readOptionalString()); break;
    }
    return {};
  }));
  if (!apiUrl) m.apiUrl = std::string(kDefaultManagedApiOrigin);
  return m;
}

}  // namespace

Result<Identity> parseIdentity(std::string_view document) {
  // Kept in the same order as the field list below, as in readManaged: the switch works on list
  // positions, so a swapped pair would store one key's value in another's member.
  enum : std::size_t { kIdentifier, kChannel, kVersion, kHash, kName, kDisplayName, kBaseUrl, kManaged };
  json::Fields fields(
      {
          {"identifier", true}, {"channel", true}, {"version", true}, {"hash", true},
          {"name", false}, {"displayName", false}, {"baseUrl", false}, {"managed", false},
      },
      json::Unknown::Skip);
  Identity id;
  json::Reader r(document);
  TRY_VOID(json::readObject(r, fields, [&](std::size_t i) -> Status {
    switch (i) {
      case kIdentifier: id.identifier = TRY(r.readString()); break;
      case kChannel: id.channel = TRY(r.readString()); break;
      case kVersion: id.version = TRY(r.readString()); break;
      case kHash: id.hash = TRY(r.readString()); break;
      case kName: id.name = TRY(r.readOptionalString()); break;
      case kDisplayName: id.displayName = TRY(r.readOptionalString()); break;
      case kBaseUrl: id.baseUrl = TRY(r.readOptionalString()); break;
      case kManaged:
        // A null leaves managed unset, which checkIdentity treats the same as a record without the
        // key.
        if (!TRY(r.readNull())) id.managed = TRY(readManaged(r));
        break;
    }
    return {};
  }));
  // Only now is text after the closing brace refused; readObject stops at the end of the object.
  TRY_VOID(r.end());
  return id;
}

Result<Identity> readIdentity(int bundleDir) {
  std::string document = TRY(readFile(bundleDir, "Contents/Resources/version.json", kVersionRecordCap));
  return parseIdentity(document);
}

bool validAppId(std::string_view appId) {
  if (appId.empty() || appId.size() > kMaxAppIdBytes) return false;
  if (!isAsciiLetterOrDigit(appId.front())) return false;
  if (appId.back() == ' ' || appId.back() == '.') return false;
  // Each dot passes the character check below on its own, so "a..b" has to be caught as a pair.
  if (appId.find("..") != std::string_view::npos) return false;
  for (char c : appId) {
    if (!isAsciiLetterOrDigit(c) && c != ' ' && c != '+' && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

std::string percentEncodeAppId(std::string_view appId) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(appId.size());
  for (char c : appId) {
    if (isAsciiLetterOrDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else {
      // A plain char may be signed, and a negative value would give a negative index into kHex. As
      // unsigned, 0xC3 splits into 12 and 3 and becomes "%C3".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

std::string managedUpdatesPath(std::string_view encodedAppId) {
  std::string path(kManagedApiBasePath);
  path.append("/apps/");
  path.append(encodedAppId);
  path.append("/updates");
  return path;
}

Status validateManagedDownload(const Identity& identity, std::string_view downloadUrl) {
  // Shared by the identity rules only; failures of the URL policy pass through TRY_VOID with their
  // own errors.
  const auto bad = extractor::fail(Error::InvalidManagedUpdateIdentity);
  if (!identity.managed) return bad;
  const ManagedSettings& m = *identity.managed;
  if (!validAppId(m.appId)) return bad;
  const std::string encoded = percentEncodeAppId(m.appId);

  // A custom baseUrl replaces apiUrl entirely: apiUrl is then not even checked.
  const std::string_view serviceUrl = m.baseUrl ? std::string_view(*m.baseUrl) : std::string_view(m.apiUrl);
  // Both checks must come before splitAccepted, which does not validate schemes, hosts or port
  // digits itself.
  TRY_VOID(prepare_update_http::checkedUri(serviceUrl));
  TRY_VOID(prepare_update_http::checkedUri(downloadUrl));
  const UrlParts service = TRY(splitAccepted(serviceUrl));
  const UrlParts download = TRY(splitAccepted(downloadUrl));
  if (service.query || download.query) return extractor::fail(Error::InvalidUpdateUrl);

  const bool customOrigin = m.baseUrl.has_value();
  if (customOrigin) {
    if (!service.path.empty() && service.path != "/") return bad;
    if (service.scheme == "https" && service.port && service.effectivePort() != 443) return bad;
  } else {
    std::string_view p = withoutTrailingSlashes(service.path);
    if (!p.empty() && p != kManagedApiBasePath) return bad;
  }

  if (!equalsIgnoringCase(service.scheme, download.scheme) || !equalsIgnoringCase(service.host, download.host) ||
      service.effectivePort() != download.effectivePort()) {
    return bad;
  }

  if (customOrigin) {
    if (!download.path.empty() && download.path != "/") return bad;
  } else if (withoutTrailingSlashes(download.path) != managedUpdatesPath(encoded)) {
    return bad;
  }
  return {};
}

bool acceptedRootName(const Identity& identity, std::string_view channel, std::string_view rootName) {
  if (rootName == channel) return true;
  if (identity.name && validComponent(*identity.name) && rootName == *identity.name) return true;
  if (identity.displayName) {
    // Outside stable the channel is added first, so "My App" in canary must be installed as "My
    // App-canary". The portability check then runs on that complete name.
    std::string display = channel == "stable" ? *identity.displayName
                                              : extractor::channelQualifiedName(*identity.displayName, channel);
    if (rootName == display && validComponent(display)) return true;
  }
  return false;
}

Status checkIdentity(const PrepareRequest& request, const Identity& identity) {
  const auto mismatch = extractor::fail(Error::InvalidUpdateIdentity);
  // The record's version takes no part in the decision; hash is what ties the request to the
  // installed base.
  if (identity.identifier != request.identifier || identity.channel != request.channel ||
      identity.hash != request.base_hash) {
    return mismatch;
  }
  if (!identity.baseUrl) return mismatch;
  if (withoutTrailingSlashes(*identity.baseUrl) != withoutTrailingSlashes(request.base_url)) return mismatch;

  if (request.download_base_url) {
    // Runs before the installation id is looked at, so a bad URL is reported ahead of a missing
    // id.
    TRY_VOID(validateManagedDownload(identity, *request.download_base_url));
    if (!request.installation_id || !prepare_update_http::validInstallationId(*request.installation_id))
      return extractor::fail(Error::InvalidInstallationId);
  } else if (request.installation_id || identity.managed) {
    return extractor::fail(Error::InvalidManagedUpdateIdentity);
  }

  std::string_view rootName = archive_recipe::lastComponent(request.channel_root);
  if (!acceptedRootName(identity, request.channel, rootName)) return extractor::fail(Error::InvalidUpdatePath);
  return {};
}

Status checkInstalledBundle(const OpenedRequest& opened) {
  Identity identity = TRY(readIdentity(opened.bundle_dir.get()));
  return checkIdentity(opened.request, identity);
}

}  // namespace prepare_update

/*
 * Installs the uninstall program with its manifest into an install root, and loads such a manifest
 * back under strict checks. Installing settles identity and root first, then reads the version
 * from the source bundle, copies the program and writes the manifest last. Loading parses the
 * JSON, then tests its content, the root's location, the recorded bundle path, the token and the
 * bundle on disk. Both directions use the same helpers for root name, paths and token, so a rule
 * changed for one changes for the other. Nothing is shared between calls except the files
 * themselves.
 */
#include "extractor/install/install_records.h"

#include <array>
#include <cstdint>

#include "base/digest.h"
#include "base/fs.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/platform.h"
#include "extractor/install/version_record.h"

namespace extractor {

namespace fs = base::fs;

namespace {

// "/"-separated components of a path, empty ones dropped.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into `path`, so the caller must keep that text alive and unchanged while it
  // uses them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // An empty stretch has j == i and is skipped: in "/a//b" the slashes at 0, 2 and 3 leave just
    // "a" and "b".
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// `minStem` is the least number of characters before ".app". With 1, the bare name ".app" fails (4
// < 5); with 0 it passes.
bool endsWithApp(std::string_view component, std::size_t minStem) {
  constexpr std::string_view kApp = ".app";
  return component.size() >= kApp.size() + minStem && component.ends_with(kApp);
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Equal length and bytes, looking at every byte whatever the first difference.
bool equalAllBytes(std::string_view a, std::string_view b) {
  // The early return reveals a difference in length alone; the token it is used for is compared
  // with a digest of fixed length, 64 characters.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // XOR gives 0 only for equal bytes, and OR keeps any set bit, so one mismatch anywhere leaves
  // `diff` non-zero.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Result<MacosUninstallManifest> parseManifest(std::string_view doc) {
  // These values index the `fields` table below, so both lists must keep the same order; a key
  // inserted in one alone would send values to the wrong member.
  enum : std::size_t {
    kSchema, kNonce, kIdentifier, kName, kChannel, kVersion, kPath, kToken, kDataVersions, kRootName
  };
  // The flag marks a required key. Just `install_root_name` may be left out, and unknown keys are
  // skipped instead of refused.
  base::json::Fields fields(
      {
          {"schema_version", true},
          {"install_nonce", true},
          {"identifier", true},
          {"name", true},
          {"channel", true},
          {"version", true},
          {"app_bundle_path", true},
          {"app_path_token", true},
          {"data_path_versions", true},
          {"install_root_name", false},
      },
      base::json::Unknown::Skip);
  MacosUninstallManifest m;
  // The struct starts this list as {1}. Without the clear, a document with [1] would yield {1, 1}
  // and fail the content check.
  m.data_path_versions.clear();
  base::json::Reader r(doc);
  TRY_VOID(base::json::readObject(r, fields, [&](std::size_t i) -> base::Status {
    switch (i) {
      case kSchema: m.schema_version = TRY(r.readU32()); break;
      case kNonce: m.install_nonce = TRY(r.readString()); break;
      case kIdentifier: m.identifier = TRY(r.readString()); break;
      case kName: m.name = TRY(r.readString()); break;
      case kChannel: m.channel = TRY(r.readString()); break;
      case kVersion: m.version = TRY(r.readString()); break;
      case kPath: m.app_bundle_path = TRY(r.readString()); break;
      case kToken: m.app_path_token = TRY(r.readString()); break;
      case kDataVersions:
        TRY_VOID(r.beginArray());
        while (TRY(r.nextElement())) m.data_path_versions.push_back(TRY(r.readU32()));
        break;
      case kRootName: m.install_root_name = TRY(r.readOptionalString()); break;
      default: break;
    }
    return {};
  }));
  // Requires the end of the document after the object; trailing line feeds are still accepted.
  TRY_VOID(r.end());
  return m;
}

// Content checks of a parsed manifest against the root it was found in.
Status checkManifestContent(const MacosUninstallManifest& m, std::string_view installRoot) {
  // Every content failure gives this one error, while parse failures keep the reader's own, such
  // as a missing field.
  const auto bad = fail(Error::InvalidUninstallManifest);
  if (m.schema_version != 1 || m.install_nonce.size() != 32) return bad;
  for (char c : m.install_nonce) {
    if (!isHexDigit(c)) return bad;
  }
  // The identifier must be a single path component because it is later matched against, and joined
  // into, directory paths.
  if (!isSafeMacosComponent(m.identifier)) return bad;
  if (!isBuildChannel(m.channel)) return bad;
  if (!isPrintableName(m.name)) return bad;
  // Keeps "absent" apart from "present but empty": an absent root name falls back to `name`, an
  // empty one does not.
  std::optional<std::string_view> rootName;
  if (m.install_root_name) rootName = *m.install_root_name;
  if (!macosRootMatchesInstallIdentity(installRoot, m.channel, m.name, rootName)) return bad;
  if (m.version.empty()) return bad;
  // Exactly the list [1] is accepted; [], [1,1] and [2] are all refused.
  if (m.data_path_versions.size() != 1 || m.data_path_versions[0] != 1) return bad;
  return {};
}

// Copies an open file into `dir` as `name` through an atomic file, so a
// failure never leaves a partial file under the final name.
base::Status copyFileAtomic(int srcFd, int dir, std::string_view name, mode_t mode) {
  fs::AtomicFile out = TRY(fs::AtomicFile::create(dir, name, mode));
  TRY_VOID(fs::copyData(srcFd, out.fd()));
  return out.commit();
}

}  // namespace

// --- paths ---------------------------------------------------------------------

std::string resolvePathLexically(std::string_view path) {
  // Used as a stack of the components kept so far. For "/a/../b", "a" is pushed, ".." pops it and
  // "b" is pushed, giving "/b".
  std::vector<std::string_view> out;
  for (std::string_view c : components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(c);
  }
  // Nothing left means the root directory, so "" also resolves to "/". A relative "a/b" likewise
  // gains a leading slash, which is why callers test for '/' themselves.
  if (out.empty()) return std::string(1, '/');
  std::string s;
  for (std::string_view c : out) {
    s.push_back('/');
    s.append(c);
  }
  return s;
}

bool isPathInNormalForm(std::string_view path) {
  // The empty test must come first, since front() on an empty view is undefined.
  return !path.empty() && path.front() == '/' && resolvePathLexically(path) == path;
}

Result<fs::Fd> openDirNoFollowLast(std::string_view path) {
  return TRY(fs::openDir(fs::kCwd, path));
}

Status requirePlainDirectory(std::string_view path) {
  // A link reports its own kind here, so a link to a directory is refused just as a plain file is.
  struct stat st = TRY(fs::statNoFollow(fs::kCwd, path));
  if (fs::kindOf(st.st_mode) != fs::Kind::Directory) return fail(Error::InvalidUninstallLocation);
  return {};
}

Result<MacosManagedPaths> macosManagedPathsFromInstallRoot(std::string_view installRoot,
                                                           std::string_view identifier,
                                                           std::string_view channel) {
  const auto bad = fail(Error::InvalidUninstallLocation);
  if (installRoot.empty() || installRoot.front() != '/') return bad;
  // The channel is only checked as a component and shapes no path. Matching it with the root's
  // name is the job of macosRootMatchesInstallIdentity, which both callers here run beforehand.
  if (!isSafeMacosComponent(identifier) || !isSafeMacosComponent(channel)) return bad;

  MacosManagedPaths paths;
  paths.root = resolvePathLexically(installRoot);
  // `parts` and `rootName` view into paths.root, so that string must not change before the tail is
  // built.
  std::vector<std::string_view> parts = components(paths.root);
  // home (at least one component) / Library / Application Support / identifier / name
  if (parts.size() < 5) return bad;
  const std::size_t n = parts.size();
  const std::string_view rootName = parts[n - 1];
  if (!isSafeMacosComponent(rootName)) return bad;
  if (parts[n - 2] != identifier || parts[n - 3] != "Application Support" || parts[n - 4] != "Library") {
    return bad;
  }
  // Takes everything before the last four components. For /Users/u/Library/Application
  // Support/id/stable, n is 6, so i runs over 0 and 1 and home becomes /Users/u.
  for (std::size_t i = 0; i + 4 < n; ++i) {
    paths.home.push_back('/');
    paths.home.append(parts[i]);
  }

  const std::string library = paths.home + "/Library";
  const std::string support = library + "/Application Support";
  const std::string scoped = support + "/" + std::string(identifier);
  // Each level needs its own check, because a status call refuses a link only in the last
  // component. Links above Library are not examined.
  for (std::string_view p : {std::string_view(library), std::string_view(support), std::string_view(scoped),
                             std::string_view(paths.root)}) {
    TRY_VOID(requirePlainDirectory(p));
  }

  const std::string tail = "/" + std::string(identifier) + "/" + std::string(rootName);
  // Caches and logs are derived as text only; neither has to exist.
  paths.caches = library + "/Caches" + tail;
  paths.logs = library + "/Logs" + tail;
  return paths;
}

Status validateRecordedMacosAppPath(std::string_view bundlePath, std::string_view installRoot) {
  const auto bad = fail(Error::InvalidUninstallManifest);
  if (bundlePath.empty() || bundlePath.front() != '/') return bad;
  if (!endsWithApp(fs::baseName(bundlePath), 1)) return bad;
  if (!isPathInNormalForm(bundlePath)) return bad;
  if (bundlePath == installRoot) return bad;
  // The slash test limits this to whole components: "/r/x.app" is a prefix of
  // "/r/x.apps/i/stable", but the next character is 's', so that root is not inside the bundle.
  // The size test comes first to keep the index in range.
  if (installRoot.size() > bundlePath.size() && installRoot.starts_with(bundlePath) &&
      installRoot[bundlePath.size()] == '/') {
    return bad;
  }
  return {};
}

Status validateExistingMacosAppIdentityIfReadable(std::string_view bundlePath,
                                                  std::string_view identifier,
                                                  std::string_view channel) {
  auto st = fs::statNoFollow(fs::kCwd, bundlePath);
  if (!st) {
    // NotDir means a component above the bundle is not a directory, so the bundle cannot be there
    // either. Other failures are reported, not taken as absence.
    if (st.error() == base::Error::FileNotFound || st.error() == base::Error::NotDir) return {};
    return fail(from(st.error()));
  }
  if (fs::kindOf(st->st_mode) != fs::Kind::Directory) return fail(Error::InvalidUninstallManifest);

  VersionRecordKeys keys;
  // Requiring both keys is what allows the unchecked dereferences below. The version is not
  // requested, as it may change without altering the identity.
  keys.identifier = KeyUse::Required;
  keys.channel = KeyUse::Required;
  auto record = readVersionRecord(bundlePath, keys);
  if (!record) return {};  // unreadable: nothing to compare against
  if (*record->identifier != identifier || *record->channel != channel) {
    return fail(Error::InvalidUninstallManifest);
  }
  return {};
}

std::string macosAppPathToken(std::string_view nonce, std::string_view identifier,
                              std::string_view channel, std::string_view bundlePath) {
  base::Sha256 h;
  const char zero = '\0';
  // The zero bytes fix the boundaries: "ab","c" and "a","bc" would otherwise feed the same bytes.
  // The nonce is hashed as text, so its letter case affects the token.
  for (std::string_view part : {nonce, identifier, channel, bundlePath}) {
    h.update(part);
    h.update(&zero, 1);
  }
  return base::toHex(h.finish());
}

bool macosRootMatchesInstallIdentity(std::string_view installRoot, std::string_view channel,
                                     std::string_view name,
                                     std::optional<std::string_view> installRootName) {
  const std::string_view last = fs::baseName(installRoot);
  // A channel match wins before the names are looked at, so an empty or unusable name does no harm
  // here.
  if (last == channel) return true;
  const std::string_view alternative = installRootName ? *installRootName : name;
  if (!isSafeMacosComponent(alternative)) return false;
  return last == alternative;
}

// --- the manifest ----------------------------------------------------------------

Result<MacosUninstallManifest> loadAndValidateMacosManifest(std::string_view manifestPath,
                                                            std::string_view installRoot) {
  fs::Fd fd = TRY(fs::openRead(fs::kCwd, manifestPath, /*noFollow=*/true));
  // A manifest longer than the cap fails to load instead of being cut short.
  const std::string doc = TRY(fs::readAll(fd.get(), kUninstallManifestCap));
  fd.reset();

  MacosUninstallManifest m = TRY(parseManifest(doc));
  // Identifier and channel must pass before they are used to judge the root's location.
  TRY_VOID(checkManifestContent(m, installRoot));
  const MacosManagedPaths paths = TRY(macosManagedPathsFromInstallRoot(installRoot, m.identifier, m.channel));
  // Passes the normalised root, because the containment test compares plain text prefixes.
  TRY_VOID(validateRecordedMacosAppPath(m.app_bundle_path, paths.root));
  // Recomputed from the manifest's own members, so changing the nonce, identifier, channel or path
  // alone breaks the match. Name and version are not covered. The digest is lower case, so an
  // upper-case token fails.
  const std::string expected = macosAppPathToken(m.install_nonce, m.identifier, m.channel, m.app_bundle_path);
  if (!equalAllBytes(m.app_path_token, expected)) return fail(Error::InvalidUninstallManifest);
  TRY_VOID(validateExistingMacosAppIdentityIfReadable(m.app_bundle_path, m.identifier, m.channel));
  return m;
}

std::string serializeMacosUninstallManifest(const MacosUninstallManifest& m) {
  std::string out;
  base::json::StringSink sink(out);
  base::json::Writer w(sink, base::json::Style::Pretty);
  w.beginObject();
  w.fieldU64("schema_version", m.schema_version);
  w.field("install_nonce", m.install_nonce);
  w.field("identifier", m.identifier);
  w.field("name", m.name);
  w.field("channel", m.channel);
  w.field("version", m.version);
  w.field("app_bundle_path", m.app_bundle_path);
  w.field("app_path_token", m.app_path_token);
  w.key("data_path_versions");
  w.beginArray();
  for (std::uint32_t v : m.data_path_versions) w.u64(v);
  w.endArray();
  w.fieldOptional("install_root_name", m.install_root_name);
  w.endObject();
  (void)w.finish();  // a string sink cannot fail
  return out;
}

Status writeMacosUninstallManifest(int installRootDir, const MacosUninstallManifest& manifest) {
  // Writing relative to the open descriptor keeps the file in the directory that was opened, even
  // if the path is later renamed.
  TRY_VOID(fs::writeFileAtomic(installRootDir, kUninstallManifestName,
                               serializeMacosUninstallManifest(manifest), 0666));
  return {};
}

// --- the installed bundle ----------------------------------------------------------

Result<std::string> readAndValidateInstalledMacosIdentity(std::string_view bundlePath,
                                                          std::string_view identifier,
                                                          std::string_view channel) {
  const auto bad = fail(Error::InvalidInstalledIdentity);
  if (bundlePath.empty() || bundlePath.front() != '/') return bad;
  if (!endsWithApp(fs::baseName(bundlePath), 0)) return bad;
  if (!isPathInNormalForm(bundlePath)) return bad;
  struct stat st = TRY(fs::statNoFollow(fs::kCwd, bundlePath));
  if (fs::kindOf(st.st_mode) != fs::Kind::Directory) return bad;

  VersionRecordKeys keys;
  keys.identifier = KeyUse::Required;
  keys.version = KeyUse::Required;
  keys.channel = KeyUse::Required;
  // Unlike validateExistingMacosAppIdentityIfReadable, a record that cannot be read is an error
  // here, since the version has to come from it.
  VersionRecord record = TRY(readVersionRecord(bundlePath, keys));
  if (record.version->empty() || *record.identifier != identifier || *record.channel != channel) return bad;
  return std::move(*record.version);
}

Status installMacosUninstallManagerAtRoot(std::string_view installRoot, std::string_view sourceBundle,
                                          std::string_view recordedBundle,
                                          const MacosInstallIdentity& identity) {
  if (!isSafeMacosComponent(identity.identifier) || !isBuildChannel(identity.channel) ||
      !isPrintableName(identity.name)) {
    return fail(Error::InvalidInstallIdentity);
  }
  std::optional<std::string_view> rootName;
  if (identity.install_root_name) rootName = *identity.install_root_name;
  if (!macosRootMatchesInstallIdentity(installRoot, identity.channel, identity.name, rootName)) {
    return fail(Error::InvalidInstallLocation);
  }
  // Both the program and the manifest are written through this one descriptor.
  fs::Fd rootDir = TRY(openDirNoFollowLast(installRoot));
  const MacosManagedPaths paths =
      TRY(macosManagedPathsFromInstallRoot(installRoot, identity.identifier, identity.channel));

  // `source` supplies the version and the program; `recorded` is the path that goes into the
  // manifest. The two may differ.
  const std::string source = TRY(fs::realPath(sourceBundle, 1024));
  const std::string recorded = TRY(fs::realPath(recordedBundle, 1024));
  TRY_VOID(validateRecordedMacosAppPath(recorded, paths.root));
  const std::string version = TRY(readAndValidateInstalledMacosIdentity(source, identity.identifier, identity.channel));

  fs::Fd manager = TRY(fs::openRead(fs::kCwd, source + "/Contents/Resources/uninstall", /*noFollow=*/true));
  // Examines the file already open, so the kind checked belongs to the very file that is copied.
  struct stat st = TRY(fs::statFd(manager.get()));
  if (fs::kindOf(st.st_mode) != fs::Kind::File) return fail(Error::InvalidUninstallManager);
  // Copied before the manifest is written, so a failed copy leaves no new manifest behind.
  TRY_VOID(copyFileAtomic(manager.get(), rootDir.get(), kUninstallManagerName, 0755));
  manager.reset();

  // 16 bytes become the 32 hex characters that checkManifestContent demands.
  std::array<std::uint8_t, 16> nonceBytes{};
  TRY_VOID(base::platform::randomBytes(nonceBytes));
  MacosUninstallManifest m;
  m.install_nonce =
      base::toHex(std::string_view(reinterpret_cast<const char*>(nonceBytes.data()), nonceBytes.size()));
  m.identifier = identity.identifier;
  m.name = identity.name;
  m.channel = identity.channel;
  m.version = version;
  m.app_bundle_path = recorded;
  // Must follow the four assignments it hashes, or the loader would compute a different token.
  m.app_path_token = macosAppPathToken(m.install_nonce, m.identifier, m.channel, m.app_bundle_path);
  m.data_path_versions = {1};
  // Records the root's actual last component, not identity.install_root_name, so the loader's root
  // match holds whichever name let this install through.
  m.install_root_name = std::string(fs::baseName(installRoot));
  TRY_VOID(writeMacosUninstallManifest(rootDir.get(), m));

  std::string line = "Installed macOS uninstaller: ";
  line.append(installRoot);
  line.append("/uninstall");
  base::log::line(line);
  return {};
}

}  // namespace extractor

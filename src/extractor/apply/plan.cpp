/*
 * Turns the bytes of an update plan into an ApplyUpdatePlan, takes an exclusive lock on its file,
 * and checks the plan against the disk. Control runs from loadApplyUpdatePlan, which locks before
 * it reads, to validateApplyUpdatePlanAndPaths, whose numbered steps build on each other: the
 * transaction id is checked before file names are made from it, and the bundle path before
 * anything beside it is renamed. Small helpers derive the expected name or path from the identity
 * fields, and the validator compares the plan's own string with that. What outlives a call is the
 * lock in the loaded plan, the caller's flags and the returned context.
 */
#include "extractor/apply/plan.h"

#include <array>

#include "base/digest.h"
#include "base/fs.h"
#include "base/json_reader.h"
#include "extractor/install/install_records.h"
#include "extractor/install/version_record.h"

namespace extractor {

namespace fs = base::fs;
namespace json = base::json;

namespace {

// Shared by the plan and result names, which differ only in their suffix: ".json" against
// ".result.json".
constexpr std::string_view kPlanPrefix = ".velmora-update-";

// Plan strings may also come as arrays of byte values.
constexpr json::StringOptions kPlanString{.byteArray = true};
// Applied to schema_version and parent_pid. parsePreparedView reads its schema_version without it,
// so that record gets the reader's default rule for integers.
constexpr json::IntOptions kPlanInt{.fromString = true};

// The length limit of 256 bytes is inclusive; the character rule is left to isPrintableName.
bool isVersionText(std::string_view v) { return v.size() <= 256 && isPrintableName(v); }

// The hash becomes part of file names, as in "<hash>.tar" and "<bundle>.prepared-<hash>", so
// keeping out '/' and '.' guarantees that it stays one piece of one name. "h2" passes; "", "H2"
// and "a/b" fail.
bool isHashText(std::string_view h) {
  if (h.empty() || h.size() > 13) return false;
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Returns an owned string, so calls can be nested: in concat(concat(a, b), c) the inner temporary
// lives until the outer call has copied it.
std::string concat(std::string_view a, std::string_view b) {
  std::string s;
  s.reserve(a.size() + b.size());
  s.append(a);
  s.append(b);
  return s;
}

// Adds the slash only where none is there: "/" and "x" give "/x", not "//x". Results are compared
// byte for byte with canonical paths, so a doubled slash would make a correct path fail.
std::string childPath(std::string_view dir, std::string_view name) {
  std::string s(dir);
  if (s.empty() || s.back() != '/') s.push_back('/');
  s.append(name);
  return s;
}

// The applier's lenient view of the preparer's record: only the keys it
// compares, everything else skipped.
struct PreparedView {
  // The defaults match those of ApplyUpdatePlan ("" for the archive path, null for the three
  // optionals), so a key absent from both documents compares equal.
  std::uint32_t schema_version = 0;
  std::string identifier, channel, platform, arch, version, hash;
  std::string retained_tar_path;
  std::optional<std::string> staging_path, recipe_path, recipe_sha256;
};

// Needs the seven identity keys and tolerates unknown ones, so a record with additional keys can
// still be compared.
Result<PreparedView> parsePreparedView(std::string_view document) {
  json::Fields fields({{"schema_version", true},
                       {"identifier", true},
                       {"channel", true},
                       {"platform", true},
                       {"arch", true},
                       {"version", true},
                       {"hash", true},
                       {"retained_tar_path"},
                       {"staging_path"},
                       {"recipe_path"},
                       {"recipe_sha256"}},
                      json::Unknown::Skip);
  PreparedView v;
  json::Reader r(document);
  // Pointers into `v`, shifted by one because field 0 is an integer: field 1 (identifier) goes to
  // slot 0, field 6 (hash) to slot 5 and field 7 (retained_tar_path) to slot 6. A change to the
  // key table must be carried into this array and the switch below.
  std::array<std::string*, 7> strings{&v.identifier, &v.channel, &v.platform, &v.arch,
                                      &v.version,    &v.hash,    &v.retained_tar_path};
  TRY_VOID(json::readObject(r, fields, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: v.schema_version = TRY(r.readU32()); return {};
      case 1: case 2: case 3: case 4: case 5: case 6:
        *strings[i - 1] = TRY(r.readString());
        return {};
      case 7: *strings[6] = TRY(r.readString()); return {};
      case 8: v.staging_path = TRY(r.readOptionalString()); return {};
      case 9: v.recipe_path = TRY(r.readOptionalString()); return {};
      default: v.recipe_sha256 = TRY(r.readOptionalString()); return {};
    }
  }));
  // Without this check, a complete object followed by further text would be accepted.
  TRY_VOID(r.end());
  return v;
}

// Another role finds out whether the plan's applier is live by taking and
// dropping a shared lock at once; a few short retries tell that apart from a
// second applier, which holds the lock for its whole run.
Status lockPlanFile(int fd) {
  // Twenty tries have nineteen pauses of 1 ms between them, so a lock that stays taken is reported
  // as busy after roughly 19 ms at the least.
  constexpr int kAttempts = 20;
  constexpr std::uint64_t kRetryNanos = 1'000'000;
  for (int attempt = 1;; ++attempt) {
    auto locked = fs::lockExclusiveNoWait(fd);
    if (locked) return {};
    // Only contention is worth a retry; another lock error is returned on the spot.
    if (locked.error() != base::Error::WouldBlock) return fail(from(locked.error()));
    // Tested before the sleep, so the last failed try returns without a further pause.
    if (attempt == kAttempts) return fail(Error::UpdatePreparationBusy);
    base::platform::sleepNanos(kRetryNanos);
  }
}

// A crashed swap can leave the installed bundle at "<bundle>.previous" and
// nothing at the bundle path. It is put back only when it is a plain directory
// beside the bundle path holding the installed application of this root.
void restoreStrandedApplyUpdateBundle(const ApplyUpdatePlan& plan) {
  // Reads the bundle path from the plan, so the caller must have checked that path first. Each
  // refusal is a silent return: the validator's later steps read the bundle and report it if it is
  // still absent.
  const std::string& bundle = plan.app_bundle_path;
  auto st = fs::statNoFollow(fs::kCwd, bundle);
  // Continues only when the path is known to be vacant. An existing entry of whatever kind, even a
  // dangling link, or a status error other than FileNotFound leaves the disk untouched.
  if (st || st.error() != base::Error::FileNotFound) return;
  const std::string previous = concat(bundle, ".previous");
  const std::string_view parent = fs::dirName(bundle);
  if (parent.empty() || !requirePhysicalApplyUpdateChild(parent, previous, ApplyUpdateChildKind::Directory)) return;
  // Identifier and channel must match the plan, but the version is not compared with it: the
  // bundle put back is the one from before the swap, so it normally has an older version.
  auto current = currentApplyUpdateIdentity(previous, plan.identifier, plan.channel);
  if (!current) return;
  std::optional<std::string_view> display;
  if (current->displayName) display = *current->displayName;
  // The same root name test as step 9 of the validation, made here before the rename. The
  // no-replace rename then leaves alone a bundle that has appeared at the path since the status
  // call.
  if (!applyUpdateRootMatchesIdentity(fs::baseName(plan.channel_root), plan.channel, current->name, display)) return;
  (void)fs::renameNoReplace(fs::kCwd, previous, fs::kCwd, bundle);
}

}  // namespace

// --- the plan document -----------------------------------------------------------

Result<ApplyUpdatePlan> parseApplyUpdatePlan(std::string_view document) {
  // A key's position in this table is the index handed to the callback, so the table, the pointer
  // array and the switch must change together. For example, channel_root is entry 9 and parent_pid
  // entry 10.
  json::Fields fields({{"schema_version", true},
                       {"transaction_id", true},
                       {"identifier", true},
                       {"channel", true},
                       {"platform", true},
                       {"arch", true},
                       {"version", true},
                       {"hash", true},
                       {"app_bundle_path", true},
                       {"channel_root", true},
                       {"parent_pid", true},
                       {"result_path", true},
                       {"retained_tar_path"},
                       {"recipe_path"},
                       {"recipe_sha256"},
                       {"staging_path"}},
                      json::Unknown::Reject);
  ApplyUpdatePlan p;
  // Index -> string member, in the field order above (integers and nullables apart).
  const std::array<std::string*, 16> strings{nullptr,        &p.transaction_id,    &p.identifier,
                                             &p.channel,     &p.platform,          &p.arch,
                                             &p.version,     &p.hash,              &p.app_bundle_path,
                                             &p.channel_root, nullptr,             &p.result_path,
                                             &p.retained_tar_path, nullptr,        nullptr,
                                             nullptr};
  json::Reader r(document);
  TRY_VOID(json::readObject(r, fields, [&](std::size_t i) -> Status {
    // The explicit cases are exactly the null slots of `strings` (0, 10, 13, 14 and 15), so the
    // default branch has a member to write to for each remaining index.
    switch (i) {
      case 0: p.schema_version = TRY(r.readU32(kPlanInt)); return {};
      case 10: p.parent_pid = TRY(r.readU32(kPlanInt)); return {};
      case 13: p.recipe_path = TRY(r.readOptionalString(kPlanString)); return {};
      case 14: p.recipe_sha256 = TRY(r.readOptionalString(kPlanString)); return {};
      case 15: p.staging_path = TRY(r.readOptionalString(kPlanString)); return {};
      default: *strings[i] = TRY(r.readString(kPlanString)); return {};
    }
  }));
  TRY_VOID(r.end());
  return p;
}

Result<LoadedApplyUpdatePlan> loadApplyUpdatePlan(std::string_view planPath) {
  TRY_VOID(requireResolvedApplyUpdatePath(planPath));
  // The kind is checked by path before opening and again on the descriptor, because the path may
  // name a different file by the time it is opened. The first check reports InvalidUpdatePath, the
  // second InvalidUpdatePlan.
  auto st = fs::statNoFollow(fs::kCwd, planPath);
  if (!st || fs::kindOf(st->st_mode) != fs::Kind::File) return fail(Error::InvalidUpdatePath);
  fs::Fd fd = TRY(fs::openRead(fs::kCwd, planPath, /*noFollow=*/true));
  struct stat opened = TRY(fs::statFd(fd.get()));
  if (fs::kindOf(opened.st_mode) != fs::Kind::File ||
      static_cast<std::uint64_t>(opened.st_size) > kApplyUpdateDocumentCap) {
    return fail(Error::InvalidUpdatePlan);
  }
  // The lock comes before the read, so the parsed bytes are those seen while this process holds
  // the plan. The size was measured earlier, which is why the read is given the cap again.
  TRY_VOID(lockPlanFile(fd.get()));
  std::string bytes = TRY(fs::readAll(fd.get(), kApplyUpdateDocumentCap));
  LoadedApplyUpdatePlan loaded;
  loaded.plan = TRY(parseApplyUpdatePlan(bytes));
  // Moving the descriptor keeps the lock beyond this function. If reading or parsing fails, `fd`
  // is still the local one and goes out of scope with the error return.
  loaded.lock = std::move(fd);
  return loaded;
}

// --- names and paths ---------------------------------------------------------------

bool isApplyUpdateTransactionId(std::string_view text) {
  // Upper-case digits are refused, so an id has one spelling in the plan, result, stage and helper
  // names built from it.
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Status requireResolvedApplyUpdatePath(std::string_view path) {
  // A std::string can hold a zero byte, but system calls stop at it: "/a", a zero byte and "b"
  // would compare as one path and open as "/a".
  if (path.find('\0') != std::string_view::npos || !isPathInNormalForm(path))
    return fail(Error::InvalidUpdatePath);
  return {};
}

Status requireApplyUpdateDirectory(std::string_view path) {
  auto st = fs::statNoFollow(fs::kCwd, path);
  if (!st || fs::kindOf(st->st_mode) != fs::Kind::Directory) return fail(Error::InvalidUpdatePath);
  return {};
}

Status requirePhysicalApplyUpdateChild(std::string_view parent, std::string_view child,
                                       ApplyUpdateChildKind kind) {
  TRY_VOID(requireResolvedApplyUpdatePath(parent));
  TRY_VOID(requireResolvedApplyUpdatePath(child));
  std::string_view childParent = fs::dirName(child);
  // A comparison of text, made before the disk is touched; `parent` must therefore be given
  // without a trailing slash, as its canonical form demands.
  if (childParent.empty() || childParent != parent) return fail(Error::InvalidUpdatePath);

  auto st = fs::statNoFollow(fs::kCwd, child);
  const fs::Kind want = kind == ApplyUpdateChildKind::Directory ? fs::Kind::Directory : fs::Kind::File;
  // The status does not follow links, so a link to a directory or file of the wanted kind fails
  // here.
  if (!st || fs::kindOf(st->st_mode) != want) return fail(Error::InvalidUpdatePath);

  std::string realParent = TRY(fs::realPath(parent, 1024));
  std::string realChild = TRY(fs::realPath(child, 1024));
  // Links above the parent are allowed, since both sides resolve them alike: on macOS "/tmp/r"
  // becomes "/private/tmp/r" and "/tmp/r/f" becomes "/private/tmp/r/f", which match. A child that
  // resolves to another place or name does not.
  if (childPath(realParent, fs::baseName(child)) != realChild) return fail(Error::InvalidUpdatePath);
  return {};
}

Result<std::string> expectedApplyUpdateChannelRoot(std::string_view identifier, std::string_view channel,
                                                   const base::platform::EnvMap& env) {
  // The identifier is checked before it is appended, because a ".." in it would be folded away by
  // the normalisation and change the directory. The channel is checked too but adds nothing to the
  // path.
  if (!isBuildChannel(channel) || !isSafeMacosComponent(identifier)) return fail(Error::InvalidUpdateIdentity);
  const std::string* home = base::platform::lookup(env, "HOME");
  if (home == nullptr) return fail(Error::EnvironmentVariableNotFound);
  std::string joined = *home;
  joined.append("/Library/Application Support/");
  joined.append(identifier);
  // Normalising evens out the spelling of HOME without reading the disk: "/Users/me/" and
  // "/Users/me" give the same directory, which can then be compared with the plan's text.
  return resolvePathLexically(joined);
}

Result<std::string> applyUpdatePlanName(std::string_view transactionId) {
  // The id is checked before it enters the name, so a malformed one yields an error and no file
  // name.
  if (!isApplyUpdateTransactionId(transactionId)) return fail(Error::InvalidUpdatePlan);
  return concat(concat(kPlanPrefix, transactionId), ".json");
}

Result<std::string> applyUpdateResultName(std::string_view transactionId) {
  if (!isApplyUpdateTransactionId(transactionId)) return fail(Error::InvalidUpdatePlan);
  return concat(concat(kPlanPrefix, transactionId), ".result.json");
}

Result<std::string_view> applyUpdatePayloadPath(const ApplyUpdatePlan& plan) {
  if (plan.schema_version == 1) {
    // Each schema demands its own keys and refuses the other's, so a mixed plan has no payload. An
    // optional key given as "" is present and fails here, while an empty retained_tar_path counts
    // as absent.
    if (!plan.recipe_path && !plan.recipe_sha256 && !plan.staging_path && !plan.retained_tar_path.empty())
      return std::string_view(plan.retained_tar_path);
  } else if (plan.schema_version == 2) {
    // The digest is checked for its form only; the recipe's bytes are not read or hashed here.
    if (plan.retained_tar_path.empty() && plan.staging_path && plan.recipe_sha256 &&
        base::isDigestText(*plan.recipe_sha256) && plan.recipe_path)
      return std::string_view(*plan.recipe_path);
  }
  return fail(Error::InvalidUpdatePlan);
}

std::string applyUpdateBundleResourcePath(std::string_view bundlePath, std::string_view name) {
  return concat(concat(bundlePath, "/Contents/Resources/"), name);
}

std::string applyUpdateStagePath(const ApplyUpdatePlan& plan) {
  if (plan.schema_version == 2) return plan.staging_path.value_or("");
  return concat(concat(plan.app_bundle_path, ".update-"), plan.transaction_id);
}

bool bundleHoldsApplyUpdateTarget(std::string_view bundle, const ApplyUpdatePlan& plan) {
  VersionRecordKeys keys;
  // Required keys make a successful read guarantee a value, which is what the dereferences below
  // rely on.
  keys.identifier = keys.channel = keys.version = keys.hash = KeyUse::Required;
  auto v = readVersionRecord(bundle, keys);
  return v && *v->identifier == plan.identifier && *v->channel == plan.channel && *v->version == plan.version &&
         *v->hash == plan.hash;
}

bool isEmptyOrAbsentApplyUpdateDirectory(std::string_view path) {
  auto st = fs::statNoFollow(fs::kCwd, path);
  // Only FileNotFound counts as absent. Another status error gives false, so a stage that cannot
  // be examined is not taken for one already used up.
  if (!st) return st.error() == base::Error::FileNotFound;
  if (fs::kindOf(st->st_mode) != fs::Kind::Directory) return false;
  auto dir = fs::openDir(fs::kCwd, path);
  if (!dir) return false;
  auto entries = fs::listDir(dir->get());
  return entries && entries->empty();
}

// --- the installed application -------------------------------------------------------

Result<CurrentApplyUpdateIdentity> currentApplyUpdateIdentity(std::string_view appBundlePath,
                                                              std::string_view expectedIdentifier,
                                                              std::string_view expectedChannel) {
  VersionRecordKeys keys;
  keys.identifier = keys.channel = keys.version = keys.name = KeyUse::Required;
  keys.displayName = KeyUse::Optional;
  VersionRecord rec = TRY(readVersionRecord(appBundlePath, keys));
  // The name and displayName must be printable, and they are later compared with the root's name
  // or kept as the previous display name.
  if (rec.version->empty() || !isPrintableName(*rec.name) ||
      (rec.displayName && !isPrintableName(*rec.displayName)) || *rec.identifier != expectedIdentifier ||
      *rec.channel != expectedChannel) {
    return fail(Error::InvalidUpdateIdentity);
  }
  return CurrentApplyUpdateIdentity{std::move(*rec.name), std::move(rec.displayName)};
}

Result<std::string> legacyApplyUpdateDisplayName(std::string_view appBundlePath,
                                                 std::string_view expectedIdentifier,
                                                 std::string_view expectedChannel) {
  CurrentApplyUpdateIdentity id = TRY(currentApplyUpdateIdentity(appBundlePath, expectedIdentifier, expectedChannel));
  if (id.displayName) return std::move(*id.displayName);
  return std::move(id.name);
}

bool applyUpdateRootMatchesIdentity(std::string_view rootName, std::string_view channel, std::string_view name,
                                    std::optional<std::string_view> displayName) {
  if (!isBuildChannel(channel)) return false;
  // Channel and name are accepted in each build channel; the bare displayName counts in addition
  // only for "stable". With displayName "X" and another channel "c", the form built by
  // channelQualifiedName is needed instead.
  if (rootName == channel || rootName == name) return true;
  if (!displayName) return false;
  if (channel == "stable") return rootName == *displayName;
  return rootName == channelQualifiedName(*displayName, channel);
}

bool applyUpdatePreparedStateMatchesPlan(std::string_view directory, std::string_view recordName,
                                         const ApplyUpdatePlan& plan) {
  auto bytes = fs::readDocument(fs::kCwd, childPath(directory, recordName), kApplyUpdateDocumentCap,
                                /*noFollow=*/true);
  if (!bytes) return false;
  auto rec = parsePreparedView(*bytes);
  if (!rec) return false;
  // The transaction id takes no part, so a record fits each plan for the same update. Optionals
  // compare by presence as well as text: null equals null, but null does not equal "".
  return rec->schema_version == plan.schema_version && rec->identifier == plan.identifier &&
         rec->channel == plan.channel && rec->platform == plan.platform && rec->arch == plan.arch &&
         rec->version == plan.version && rec->hash == plan.hash &&
         rec->retained_tar_path == plan.retained_tar_path && rec->staging_path == plan.staging_path &&
         rec->recipe_path == plan.recipe_path && rec->recipe_sha256 == plan.recipe_sha256;
}

// --- validation ------------------------------------------------------------------------

Result<ValidatedApplyUpdateContext> validateApplyUpdatePlanAndPaths(std::string_view planPath,
                                                                    const ApplyUpdatePlan& plan,
                                                                    ApplyUpdateValidationFlags& flags,
                                                                    const base::platform::EnvMap& env) {
  const auto badPath = fail(Error::InvalidUpdatePath);

  // 1. Field rules.
  if ((plan.schema_version != 1 && plan.schema_version != 2) || !isApplyUpdateTransactionId(plan.transaction_id) ||
      !isBuildChannel(plan.channel) || plan.platform != "macos" || plan.arch != "arm64" ||
      !isVersionText(plan.version) || !isHashText(plan.hash) || plan.parent_pid == 0) {
    // Up to here the disk has not been touched. The id and hash rules must hold before the later
    // steps build file names from them.
    return fail(Error::InvalidUpdatePlan);
  }

  // 2. The install root lies where HOME and the identifier put it.
  const std::string expectedParent = TRY(expectedApplyUpdateChannelRoot(plan.identifier, plan.channel, env));
  const std::string& root = plan.channel_root;
  TRY_VOID(requireResolvedApplyUpdatePath(root));
  // This fixes the root's parent and the form of its name; whether the name belongs to the
  // application is settled in step 9, once the bundle's version record can be read.
  if (fs::dirName(root) != expectedParent || !isSafeMacosComponent(fs::baseName(root))) return badPath;

  // 3. The plan file is this transaction's plan in that root.
  const std::string planName = TRY(applyUpdatePlanName(plan.transaction_id));
  if (fs::baseName(planPath) != planName || planPath != childPath(root, planName)) return badPath;
  TRY_VOID(requirePhysicalApplyUpdateChild(root, planPath, ApplyUpdateChildKind::RegularFile));
  // Set as soon as the proof is complete, so a failure in step 4 leaves this flag true and
  // result_path_confirmed false, and the caller can tell which file is proven.
  flags.plan_path_confirmed = true;

  // 4. The result file is this transaction's result, absent or a plain file.
  const std::string resultName = TRY(applyUpdateResultName(plan.transaction_id));
  TRY_VOID(requireResolvedApplyUpdatePath(plan.result_path));
  if (fs::baseName(plan.result_path) != resultName || plan.result_path != childPath(root, resultName))
    return badPath;
  // A missing result is normal on a first run. One that exists must pass the physical check too,
  // and a status error other than FileNotFound ends the validation.
  if (auto st = fs::statNoFollow(fs::kCwd, plan.result_path); st) {
    if (fs::kindOf(st->st_mode) != fs::Kind::File) return badPath;
    TRY_VOID(requirePhysicalApplyUpdateChild(root, plan.result_path, ApplyUpdateChildKind::RegularFile));
  } else if (st.error() != base::Error::FileNotFound) {
    return fail(from(st.error()));
  }
  flags.result_path_confirmed = true;

  // 5. The payload is the one the schema names, in self-extraction.
  const std::string selfExtraction = childPath(root, kSelfExtractionDirName);
  // With hash "h2", schema 1 expects "h2.tar" and schema 2 "h2.recipe.json".
  const std::string payloadName = concat(plan.hash, plan.schema_version == 1 ? ".tar" : ".recipe.json");
  const std::string expectedPayload = childPath(selfExtraction, payloadName);
  // For schema 2, success here also proves that staging_path is set, which the dereference in step
  // 6 needs. The payload's kind and real path wait for step 10.
  const std::string_view payload = TRY(applyUpdatePayloadPath(plan));
  TRY_VOID(requireResolvedApplyUpdatePath(payload));
  if (fs::baseName(payload) != payloadName || payload != expectedPayload) return badPath;

  // The bundle path obeys the rule of a recorded application path before
  // anything beside it is looked at or moved.
  if (!validateRecordedMacosAppPath(plan.app_bundle_path, root)) return badPath;

  // An earlier run of this plan that swapped the bundles has already spent
  // the stage and its record; what is left of the update is finished.
  ValidatedApplyUpdateContext ctx;
  // Both halves are needed: a bundle that already matches the target while its stage still has
  // content is not a finished swap. This is computed before a stranded bundle is put back, so a
  // vacant bundle path gives false.
  ctx.committed = bundleHoldsApplyUpdateTarget(plan.app_bundle_path, plan) &&
                  isEmptyOrAbsentApplyUpdateDirectory(applyUpdateStagePath(plan));

  // 6. A prepared stage sits beside the bundle, recorded for exactly this update.
  if (plan.schema_version == 2) {
    const std::string& staging = *plan.staging_path;
    TRY_VOID(requireResolvedApplyUpdatePath(staging));
    // For "/Applications/A.app" and hash "h2" the one accepted stage is
    // "/Applications/A.app.prepared-h2". Being a sibling, it shares the bundle's parent directory.
    if (staging != concat(concat(plan.app_bundle_path, ".prepared-"), plan.hash)) return badPath;
    std::string_view bundleParent = fs::dirName(plan.app_bundle_path);
    if (bundleParent.empty()) return badPath;
    // After a finished swap the stage may be gone, and demanding it here would stop the run that
    // has to complete the remaining work.
    if (!ctx.committed) {
      TRY_VOID(requirePhysicalApplyUpdateChild(bundleParent, staging, ApplyUpdateChildKind::Directory));
      if (!applyUpdatePreparedStateMatchesPlan(selfExtraction, kPreparedUpdateRecordName, plan))
        return fail(Error::InvalidPreparedUpdate);
    }
  }

  // 7. The root is a managed install root.
  TRY_VOID(macosManagedPathsFromInstallRoot(root, plan.identifier, plan.channel));
  // Must follow the check of the bundle path and precede steps 8 to 10, which read the version
  // record at that path and would fail on a stranded bundle.
  restoreStrandedApplyUpdateBundle(plan);

  // 8. The manifest, when there is one, records this install.
  auto manifest = loadAndValidateMacosManifest(childPath(root, kUninstallManifestName), root);
  if (manifest) {
    // The manifest must agree on the bundle path as well as the identity, so a plan for a copy of
    // the application elsewhere is refused.
    if (manifest->identifier != plan.identifier || manifest->channel != plan.channel ||
        manifest->app_bundle_path != plan.app_bundle_path) {
      return fail(Error::InvalidUpdateIdentity);
    }
    ctx.previous_display_name = std::move(manifest->name);
    ctx.previous_name_from_manifest = true;
  } else if (manifest.error() == Error::FileNotFound) {
    // Reached only when there is no manifest. One that exists but does not load or validate ends
    // the validation below, so a damaged manifest is not mistaken for an older install.
    ctx.previous_display_name = TRY(legacyApplyUpdateDisplayName(plan.app_bundle_path, plan.identifier, plan.channel));
    ctx.previous_name_from_manifest = false;
  } else {
    return fail(manifest.error());
  }

  // 9. The installed application is the one the root is named after.
  CurrentApplyUpdateIdentity current = TRY(currentApplyUpdateIdentity(plan.app_bundle_path, plan.identifier, plan.channel));
  // A view into `current`, which stays alive until the function returns.
  std::optional<std::string_view> display;
  if (current.displayName) display = *current.displayName;
  if (!applyUpdateRootMatchesIdentity(fs::baseName(root), plan.channel, current.name, display)) return badPath;

  // 10. Physical layout.
  ctx.install_root_name = std::string(fs::baseName(root));
  // Checked link by link, root to self-extraction and then self-extraction to payload, because
  // each call proves just one parent and child.
  TRY_VOID(requirePhysicalApplyUpdateChild(root, selfExtraction, ApplyUpdateChildKind::Directory));
  TRY_VOID(requirePhysicalApplyUpdateChild(selfExtraction, payload, ApplyUpdateChildKind::RegularFile));
  TRY_VOID(requireResolvedApplyUpdatePath(plan.app_bundle_path));
  TRY_VOID(requireApplyUpdateDirectory(plan.app_bundle_path));
  std::string_view bundleParent = fs::dirName(plan.app_bundle_path);
  if (bundleParent.empty()) return badPath;
  // Made after the possible restore, so it covers the bundle as it now stands on the disk.
  TRY_VOID(requirePhysicalApplyUpdateChild(bundleParent, plan.app_bundle_path, ApplyUpdateChildKind::Directory));

  return ctx;
}

// --- the helper copy ----------------------------------------------------------------------

Result<std::string> validateApplyUpdateHelperPath(std::string_view executablePath,
                                                  std::string_view transactionId) {
  if (!isApplyUpdateTransactionId(transactionId)) return fail(Error::InvalidUpdatePlan);
  // The name ties the executable to one transaction, so a helper copied for another id is refused.
  if (fs::baseName(executablePath) != concat(kApplyUpdateHelperPrefix, transactionId))
    return fail(Error::InvalidUpdateHelper);
  auto st = fs::statNoFollow(fs::kCwd, executablePath);
  if (!st || fs::kindOf(st->st_mode) != fs::Kind::File) return fail(Error::InvalidUpdatePath);
  std::string real = TRY(fs::realPath(executablePath, 1024));
  // Stricter than the parent and child check: the whole path must be its own real path, so a link
  // in an ancestor fails too. On macOS "/tmp/velmora-update-<id>" is refused because it resolves
  // under "/private/tmp".
  if (real != executablePath) return fail(Error::InvalidUpdateHelper);
  return std::string(executablePath);
}

Result<std::string> validateApplyUpdateHelper(std::string_view transactionId) {
  std::string exe = TRY(base::platform::executablePath());
  // Resolved before the name is examined, so the name that counts is the real file's; a link with
  // the right name to a differently named file fails.
  std::string resolved = TRY(fs::realPath(exe, 1024));
  return validateApplyUpdateHelperPath(resolved, transactionId);
}

}  // namespace extractor

// The update plan that the running application writes for the applier, and
// the checks that tie every path in it to the install it claims to update.
// The applier trusts nothing in the plan: each path must be exactly where the
// plan's own identity puts it, canonical, of the expected kind, never a
// symbolic link, and its real path its parent's real path plus its name.
// Nothing here prints; the only change validation makes is to put back a
// bundle that a crashed swap left at "<bundle>.previous".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/platform.h"
#include "extractor/error.h"

namespace extractor {

// Plans and prepared-update records are read whole, at most this many bytes.
inline constexpr std::size_t kApplyUpdateDocumentCap = 65536;
inline constexpr std::string_view kPreparedUpdateRecordName = ".velmora-prepared-update.json";
inline constexpr std::string_view kSelfExtractionDirName = "self-extraction";
inline constexpr std::string_view kApplyUpdateHelperPrefix = "velmora-update-";

// `.velmora-update-<transaction id>.json` in the install root.
struct ApplyUpdatePlan {
  std::uint32_t schema_version = 0;  // 1: retained archive; 2: prepared stage
  std::string transaction_id;
  std::string identifier;
  std::string channel;
  std::string platform;
  std::string arch;
  std::string version;
  std::string hash;
  std::string app_bundle_path;
  std::string channel_root;
  std::uint32_t parent_pid = 0;
  std::string result_path;
  std::string retained_tar_path;              // "" when absent
  std::optional<std::string> recipe_path;     // null when absent
  std::optional<std::string> recipe_sha256;   // null when absent
  std::optional<std::string> staging_path;    // null when absent
};

// The plan as loaded from its file; it owns its strings. `lock` holds the
// plan file's exclusive lock: this process is the plan's live applier until
// it closes.
struct LoadedApplyUpdatePlan {
  ApplyUpdatePlan plan;
  base::fs::Fd lock;
};

// Parses a plan document already in memory: an object (else UnexpectedToken)
// of the sixteen keys only (UnknownField, DuplicateField, MissingField), the
// two integers as numbers or number strings (Overflow, InvalidNumber,
// InvalidCharacter), strings also as arrays of byte values, the three
// nullable keys also null; nothing but white space after it (SyntaxError).
Result<ApplyUpdatePlan> parseApplyUpdatePlan(std::string_view document);

// The plan path must be canonical and a regular file (not a link):
// InvalidUpdatePath; larger than the cap: InvalidUpdatePlan; then locked
// (UpdatePreparationBusy while another applier of it runs) and parsed.
Result<LoadedApplyUpdatePlan> loadApplyUpdatePlan(std::string_view planPath);

// 32 characters of 0-9 a-f.
bool isApplyUpdateTransactionId(std::string_view text);

// Not empty, begins with '/', no byte 0, equal to its lexical normalisation
// ("/" passes; "//", a trailing '/', "." and ".." fail). InvalidUpdatePath.
Status requireResolvedApplyUpdatePath(std::string_view path);

// A directory by a no-follow status; anything else (a status error too) is
// InvalidUpdatePath.
Status requireApplyUpdateDirectory(std::string_view path);

enum class ApplyUpdateChildKind : std::uint8_t { Directory, RegularFile };

// Both canonical; the child's parent directory is exactly `parent`; the child
// is of `kind` by a no-follow status; realpath(parent) + "/" + name equals
// realpath(child). InvalidUpdatePath, or the real-path error unchanged.
Status requirePhysicalApplyUpdateChild(std::string_view parent, std::string_view child,
                                       ApplyUpdateChildKind kind);

// The lexical normalisation of $HOME/Library/Application Support/<identifier>:
// the directory the install root must lie in. InvalidUpdateIdentity for a
// channel that is not a build channel or an identifier that is not a safe
// path component; EnvironmentVariableNotFound without HOME in `env`.
Result<std::string> expectedApplyUpdateChannelRoot(std::string_view identifier, std::string_view channel,
                                                   const base::platform::EnvMap& env);

// ".velmora-update-<id>.json" and ".velmora-update-<id>.result.json";
// InvalidUpdatePlan when the id is not a transaction id.
Result<std::string> applyUpdatePlanName(std::string_view transactionId);
Result<std::string> applyUpdateResultName(std::string_view transactionId);

// The payload the plan's schema names: `retained_tar_path` (schema 1) or
// `recipe_path` (schema 2), borrowed from the plan. InvalidUpdatePlan when the
// optional keys do not fit the schema.
Result<std::string_view> applyUpdatePayloadPath(const ApplyUpdatePlan& plan);

// "<bundle>/Contents/Resources/<name>".
std::string applyUpdateBundleResourcePath(std::string_view bundlePath, std::string_view name);

// The transaction's stage: `staging_path` for schema 2 (empty when null),
// "<app_bundle_path>.update-<transaction id>" otherwise.
std::string applyUpdateStagePath(const ApplyUpdatePlan& plan);

// Whether the version record of `bundle` names the plan's target: the same
// identifier, channel, version and hash. Any failure to read it is false.
bool bundleHoldsApplyUpdateTarget(std::string_view bundle, const ApplyUpdatePlan& plan);

// Whether nothing is at `path` (no-follow) or it is an empty directory.
bool isEmptyOrAbsentApplyUpdateDirectory(std::string_view path);

// The installed application's own names, from its version record.
struct CurrentApplyUpdateIdentity {
  std::string name;
  std::optional<std::string> displayName;
};

// Reads <bundle>/Contents/Resources/version.json (identifier, channel,
// version, name required; displayName optional). InvalidUpdateIdentity unless
// identifier and channel are the expected ones, version is not empty and the
// names are printable; reading and parsing errors unchanged.
Result<CurrentApplyUpdateIdentity> currentApplyUpdateIdentity(std::string_view appBundlePath,
                                                              std::string_view expectedIdentifier,
                                                              std::string_view expectedChannel);

// The current identity's displayName, else its name.
Result<std::string> legacyApplyUpdateDisplayName(std::string_view appBundlePath,
                                                 std::string_view expectedIdentifier,
                                                 std::string_view expectedChannel);

// Whether an install root of this name may belong to the application: the
// channel, the name, the displayName in the stable channel, or
// "<displayName>-<channel>" in the others.
bool applyUpdateRootMatchesIdentity(std::string_view rootName, std::string_view channel,
                                    std::string_view name, std::optional<std::string_view> displayName);

// Whether the prepared-update record `<directory>/<recordName>` describes
// this plan's update. Any failure to read or parse it is false.
bool applyUpdatePreparedStateMatchesPlan(std::string_view directory, std::string_view recordName,
                                         const ApplyUpdatePlan& plan);

// Which of the transaction's own files validation proved to be this
// transaction's; they stay set when a later check fails.
struct ApplyUpdateValidationFlags {
  bool plan_path_confirmed = false;
  bool result_path_confirmed = false;
};

struct ValidatedApplyUpdateContext {
  // The manifest's name when a manifest exists, else the installed bundle's
  // legacy display name.
  std::string previous_display_name;
  std::string install_root_name;  // last component of channel_root
  bool previous_name_from_manifest = false;
  // The bundle already is the plan's target and the stage is empty or gone:
  // an earlier run of this plan swapped and was stopped before it finished.
  bool committed = false;
  // Set by the run: the result document already reports this plan's success.
  bool success_published = false;
};

// Every check of the plan against the file system, the install manifest, the
// prepared-update record and the installed application, in a fixed order;
// the first failure is returned. `planPath` is the path given on the command
// line; `env` supplies HOME.
Result<ValidatedApplyUpdateContext> validateApplyUpdatePlanAndPaths(std::string_view planPath,
                                                                    const ApplyUpdatePlan& plan,
                                                                    ApplyUpdateValidationFlags& flags,
                                                                    const base::platform::EnvMap& env);

// The running executable must be the helper copy of this transaction: named
// "velmora-update-<id>", a regular file, its real path its own path. Returns
// that path (the run deletes the file at the end). InvalidUpdatePlan for a bad
// id, InvalidUpdateHelper for another name or a path that resolves elsewhere,
// InvalidUpdatePath for anything but a regular file.
Result<std::string> validateApplyUpdateHelper(std::string_view transactionId);
// The same checks on an executable path already resolved.
Result<std::string> validateApplyUpdateHelperPath(std::string_view executablePath,
                                                  std::string_view transactionId);

}  // namespace extractor

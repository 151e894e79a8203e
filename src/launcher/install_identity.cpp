/*
 * Reads the bundle's version record into a checked identity and works out from it which directory
 * under the user's home holds the installation. The record's values become parts of paths, so
 * readInstallIdentity refuses those that can't be a single component. resolveInstallRoot then
 * takes the possible directory names from rootNameCandidates and probes the disk for them in a
 * fixed order, without changing anything there.
 */
#include "launcher/install_identity.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "base/json_reader.h"

namespace launcher {

bool isSafeComponent(std::string_view text) {
  if (text.empty() || text.size() > 256 || text == "." || text == "..") return false;
  // The bytes are read as unsigned, because with a signed char UTF-8 bytes from 0x80 up would be
  // negative and fail the test against 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == '/' || c == '\\' || c == 0x7F) return false;
  }
  return true;
}

bool isBuildChannel(std::string_view text) {
  return text == "stable" || text == "canary" || text == "dev";
}

// Each joint is decided from the text built so far: "/a/", "/b", "" and "c" give "/a/", "/a/b",
// "/a/b" and "/a/b/c". Only one '/' is dropped at a joint; repeated ones inside a part stay.
std::string plainJoin(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) {
      bool prevSep = out.back() == '/';
      bool thisSep = part.front() == '/';
      if (prevSep && thisSep) {
        part.remove_prefix(1);
      } else if (!prevSep && !thisSep) {
        out.push_back('/');
      }
    }
    out.append(part);
  }
  return out;
}

std::string_view lastComponent(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string versionJsonPath(std::string_view executableDir) {
  return plainJoin({executableDir, "..", "Resources", "version.json"});
}

Result<InstallIdentity> readInstallIdentity(std::string_view document) {
  std::optional<std::string> identifier, channel, name, displayName, hash;
  base::json::Reader reader(document);
  base::json::Fields fields({{"identifier", true}, {"channel", true}, {"name"}, {"displayName"}, {"hash"}},
                            base::json::Unknown::Skip);
  TRY_VOID(base::json::readObject(reader, fields, [&](std::size_t i) -> base::Status {
    // `i` is the key's position in the list given to `fields`, so the cases must keep that order.
    switch (i) {
      case 0: identifier = TRY(reader.readString()); break;
      case 1: channel = TRY(reader.readString()); break;
      case 2: name = TRY(reader.readOptionalString()); break;
      case 3: displayName = TRY(reader.readOptionalString()); break;
      default: hash = TRY(reader.readOptionalString()); break;
    }
    return {};
  }));
  TRY_VOID(reader.end());

  // Both keys are required, so a record lacking either has already failed above and the
  // dereferences have a value.
  if (!isSafeComponent(*identifier) || !isBuildChannel(*channel)) return fail(Error::InvalidInstallIdentity);
  for (const auto* optional : {&name, &displayName, &hash}) {
    if (*optional && !isSafeComponent(**optional)) return fail(Error::InvalidInstallIdentity);
  }
  return InstallIdentity{std::move(*identifier), std::move(*channel), std::move(name), std::move(displayName),
                         std::move(hash)};
}

std::vector<std::string> rootNameCandidates(const InstallIdentity& identity) {
  std::vector<std::string> candidates{identity.channel};
  if (identity.name) candidates.push_back(*identity.name);
  if (identity.displayName) {
    std::string third =
        identity.channel == "stable" ? *identity.displayName : *identity.displayName + "-" + identity.channel;
    // Checked again because the suffix adds length: a display name of 250 bytes is accepted alone,
    // but with "-canary" it has 257 and is left out.
    if (isSafeComponent(third)) candidates.push_back(std::move(third));
  }
  return candidates;
}

Result<std::string> resolveInstallRoot(const base::platform::EnvMap& env, const InstallIdentity& identity) {
  const std::string* home = base::platform::lookup(env, "HOME");
  if (home == nullptr) return fail(Error::EnvironmentVariableNotFound);
  // The struct can be filled without readInstallIdentity, so the two values that every path below
  // uses are checked here too.
  if (!isSafeComponent(identity.identifier) || !isBuildChannel(identity.channel)) {
    return fail(Error::InvalidInstallIdentity);
  }

  const std::string base = plainJoin({*home, "Library", "Application Support", identity.identifier});
  const std::vector<std::string> candidates = rootNameCandidates(identity);

  // Every candidate's recipe and retained archive are probed before any manifest:
  // they name this very version, a manifest only some installation.
  if (identity.hash) {
    const std::string recipe = *identity.hash + ".recipe.json";
    const std::string archive = *identity.hash + ".tar";
    // If the first candidate holds only a manifest and the second holds the archive for this hash,
    // the second is returned.
    for (const std::string& c : candidates) {
      if (isRegularFile(plainJoin({base, c, "self-extraction", recipe})) ||
          isRegularFile(plainJoin({base, c, "self-extraction", archive}))) {
        return plainJoin({base, c});
      }
    }
  }
  for (const std::string& c : candidates) {
    if (isRegularFile(plainJoin({base, c, ".velmora-uninstall.json"}))) return plainJoin({base, c});
  }
  return plainJoin({base, identity.channel});
}

// lstat describes a symbolic link itself, so a link to a recipe or manifest doesn't count as one.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> readFileCapped(const std::string& path, std::size_t cap) {
  auto fd = TRY(base::fs::openRead(base::fs::kCwd, path, /*noFollow=*/false));
  return TRY(base::fs::readAll(fd.get(), cap));
}

}  // namespace launcher

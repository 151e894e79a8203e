// The install root under HOME, the installer's work directory, extraction of
// the application archive with its recipe, and publication of the extraction
// state. Nothing here prints; callers choose messages.
#pragma once

#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/platform.h"
#include "extractor/archive_recipe/indexer.h"
#include "extractor/error.h"
#include "extractor/install/install_records.h"

namespace extractor {

inline constexpr std::size_t kZstdWindowBuffer = 8519680;  // 8 MiB window + 128 KiB

// HOME from the environment map; EnvironmentVariableNotFound when unset.
Result<std::string> getEnvOwned(const base::platform::EnvMap& env);

// $HOME/Library/Application Support/<identifier>/<channel>, every level a real
// directory (created with 0o777 when missing); returns its open handle.
Result<base::fs::Fd> ensureMacosInstallRoot(std::string_view home, std::string_view identifier,
                                            std::string_view channel);

// Makes `<root>/self-extraction.partial` a fresh empty directory and returns the
// path of `<root>/self-extraction`.
Result<std::string> prepareMacosSelfExtractionRoot(std::string_view home, std::string_view identifier,
                                                   std::string_view channel);

// "current.recipe.json" for an empty hash, else "<hash>.recipe.json"; a hash
// with a byte outside letters, digits, '_' and '-' is InvalidArchiveHash.
Result<std::string> installRecipeFileName(std::string_view hash);

// Unpacks the zstd-compressed tar at `archivePath` into `targetPath` and
// writes its recipe there.
Status extractInstallArchive(std::string_view archivePath, std::string_view targetPath,
                             std::string_view hash);
Status extractInstallArchiveReader(archive_recipe::Reader& compressed, std::string_view targetPath,
                                   std::string_view hash);

// Replaces `publishedPath` by `workPath`, keeping `<published>.previous` only
// while the swap is under way (and repairing an interrupted earlier one).
Status publishExtractionState(std::string_view workPath, std::string_view publishedPath);

// Installs the uninstall manager and manifest into the identity's install root.
Status installMacosUninstallManager(const base::platform::EnvMap& env, std::string_view sourceApp,
                                    std::string_view recordedApp, const MacosInstallIdentity& identity);

}  // namespace extractor

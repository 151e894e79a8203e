// The names the system gives to what it leaves beside an application bundle
// and in `self-extraction`, so that every role recognises its own leftovers
// and nothing else.
#pragma once

#include <optional>
#include <string_view>

namespace extractor {

// 1 to 13 characters of 0-9 and a-z: names an application version.
bool isVersionHash(std::string_view text);
// Exactly 32 characters of 0-9 and a-f: names one update.
bool isTransactionId(std::string_view text);

// "<bundle>.prepare-<transaction id>": a preparation's work stage.
bool isWorkStageName(std::string_view bundleName, std::string_view entry);
// "<bundle>.prepared-<hash>": a finished preparation; gives the hash.
std::optional<std::string_view> preparedStageHash(std::string_view bundleName, std::string_view entry);
// "<bundle>.previous": the bundle kept aside while it is being replaced.
bool isPreviousBundleName(std::string_view bundleName, std::string_view entry);
// "<bundle>.removed-<32 hex>": a bundle that an uninstall moved out of its
// path, to be deleted.
bool isRemovedBundleName(std::string_view bundleName, std::string_view entry);
// ".patch-<transaction id>-<n>.partial": a patch download in progress.
bool isPatchDownloadName(std::string_view entry);
// "<hash>.recipe.json" with a version hash; gives the hash.
std::optional<std::string_view> recipeFileHash(std::string_view entry);

}  // namespace extractor

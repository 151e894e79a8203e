#include "extractor/staged_names.h"

#include <algorithm>

namespace extractor {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// The part of `entry` after "<bundle><infix>", or nothing.
std::optional<std::string_view> after(std::string_view bundleName, std::string_view infix, std::string_view entry) {
  if (bundleName.empty() || !entry.starts_with(bundleName)) return std::nullopt;
  entry.remove_prefix(bundleName.size());
  if (!entry.starts_with(infix)) return std::nullopt;
  return entry.substr(infix.size());
}

}  // namespace

bool isVersionHash(std::string_view text) {
  return !text.empty() && text.size() <= 13 &&
         std::all_of(text.begin(), text.end(), [](char c) { return isDigit(c) || (c >= 'a' && c <= 'z'); });
}

bool isTransactionId(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), isLowerHex);
}

bool isWorkStageName(std::string_view bundleName, std::string_view entry) {
  auto id = after(bundleName, ".prepare-", entry);
  return id && isTransactionId(*id);
}

std::optional<std::string_view> preparedStageHash(std::string_view bundleName, std::string_view entry) {
  auto hash = after(bundleName, ".prepared-", entry);
  if (!hash || !isVersionHash(*hash)) return std::nullopt;
  return hash;
}

bool isPreviousBundleName(std::string_view bundleName, std::string_view entry) {
  auto rest = after(bundleName, ".previous", entry);
  return rest && rest->empty();
}

bool isRemovedBundleName(std::string_view bundleName, std::string_view entry) {
  auto id = after(bundleName, ".removed-", entry);
  return id && isTransactionId(*id);
}

bool isPatchDownloadName(std::string_view entry) {
  constexpr std::string_view kPrefix = ".patch-", kSuffix = ".partial";
  if (!entry.starts_with(kPrefix) || !entry.ends_with(kSuffix)) return false;
  entry = entry.substr(kPrefix.size(), entry.size() - kPrefix.size() - kSuffix.size());
  if (entry.size() < 34 || !isTransactionId(entry.substr(0, 32)) || entry[32] != '-') return false;
  std::string_view step = entry.substr(33);
  return std::all_of(step.begin(), step.end(), isDigit);
}

std::optional<std::string_view> recipeFileHash(std::string_view entry) {
  constexpr std::string_view kSuffix = ".recipe.json";
  if (!entry.ends_with(kSuffix)) return std::nullopt;
  entry.remove_suffix(kSuffix.size());
  if (!isVersionHash(entry)) return std::nullopt;
  return entry;
}

}  // namespace extractor

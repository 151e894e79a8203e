/*
 * Finds update plans by file name in an install root, tests each one's lock to learn whether its
 * applier still runs, and clears the leftovers once none does. The listing feeds both the liveness
 * check and the version lookup, and the cleanup goes ahead only after that check says no. Nothing
 * is cached, so each listing reads the directory again.
 */
#include "extractor/install/standing_plans.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "base/json_reader.h"
#include "extractor/staged_names.h"

namespace extractor {

namespace fs = base::fs;
namespace json = base::json;

namespace {

constexpr std::string_view kPlanPrefix = ".velmora-update-";
constexpr std::string_view kHelperPrefix = "velmora-update-";
constexpr std::size_t kPlanCap = 65536;

// "<prefix><transaction id><suffix>"; gives the id.
std::optional<std::string_view> idBetween(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The exact length keeps plans and results apart: a plan name has 16 + 32 + 5 = 53 characters,
  // while a ".result.json" name has 60 and so fails here although it also ends in ".json".
  if (name.size() != prefix.size() + 32 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  std::string_view id = name.substr(prefix.size(), 32);
  if (!isTransactionId(id)) return std::nullopt;
  return id;
}

// Only the version is looked at; what the applier checks is its own business.
std::optional<std::string> planHash(std::string_view document) {
  json::Fields fields({{"hash", true}}, json::Unknown::Skip);
  json::Reader r(document);
  std::string hash;
  auto read = json::readObject(r, fields, [&](std::size_t) -> Status {
    hash = TRY(r.readString(json::StringOptions{.byteArray = true}));
    return {};
  });
  // Anything after the object also makes the document unreadable as a plan.
  if (!read || !r.end()) return std::nullopt;
  return hash;
}

Status removeIfKind(int dir, std::string_view name, mode_t kind) {
  auto st = fs::statNoFollow(dir, name);
  if (!st) {
    if (st.error() == base::Error::FileNotFound) return {};
    return fail(from(st.error()));
  }
  // An entry of another kind stays in place, and that counts as success.
  if ((st->st_mode & S_IFMT) != kind) return {};
  auto gone = kind == S_IFDIR ? fs::deleteTree(dir, name) : fs::unlinkFile(dir, name);
  // An entry that vanished since the lookup is already gone as wanted.
  if (!gone && gone.error() != base::Error::FileNotFound) return fail(from(gone.error()));
  return {};
}

}  // namespace

Result<std::vector<StandingPlan>> standingPlans(int root) {
  std::vector<StandingPlan> plans;
  for (const fs::DirEntry& e : TRY(fs::listDir(root))) {
    auto id = idBetween(e.name, kPlanPrefix, ".json");
    if (!id) continue;
    auto fd = fs::openRegularRead(root, e.name, /*noFollow=*/true);
    if (!fd) {
      if (fd.error() == base::Error::FileNotFound) continue;  // its applier just finished
      if (fd.error() == base::Error::NotRegularFile) continue;
      return fail(from(fd.error()));
    }
    StandingPlan plan;
    plan.transaction_id = std::string(*id);
    plan.live = TRY(fs::lockedElsewhere(fd->get()));
    // An unreadable plan is still listed without a hash, so its lock counts towards liveness but
    // it matches no version.
    if (auto bytes = fs::readAll(fd->get(), kPlanCap)) plan.hash = planHash(*bytes);
    plans.push_back(std::move(plan));
  }
  return plans;
}

Result<bool> applierLive(int root) {
  for (const StandingPlan& p : TRY(standingPlans(root)))
    if (p.live) return true;
  return false;
}

bool planNamesVersion(const std::vector<StandingPlan>& plans, std::string_view hash) {
  for (const StandingPlan& p : plans)
    if (p.hash && *p.hash == hash) return true;
  return false;
}

Status removeDeadAppliers(int root, int parent, std::string_view bundleName) {
  // One live applier holds back the whole cleanup, including files of other transactions, and the
  // result is still success.
  if (TRY(applierLive(root))) return {};
  for (const fs::DirEntry& e : TRY(fs::listDir(root))) {
    if (idBetween(e.name, kPlanPrefix, ".json") || idBetween(e.name, kPlanPrefix, ".result.json") ||
        idBetween(e.name, kHelperPrefix, ""))
      TRY_VOID(removeIfKind(root, e.name, S_IFREG));
  }
  if (parent < 0) return {};
  const std::string stagePrefix = std::string(bundleName) + ".update-";
  for (const fs::DirEntry& e : TRY(fs::listDir(parent)))
    if (idBetween(e.name, stagePrefix, "")) TRY_VOID(removeIfKind(parent, e.name, S_IFDIR));
  return {};
}

}  // namespace extractor

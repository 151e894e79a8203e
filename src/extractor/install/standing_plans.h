// Update plans standing in an install root, and whether their appliers are
// still at work: an applier holds its plan file's lock for its whole run, so
// any role can tell a live applier from one that is gone without waiting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/error.h"

namespace extractor {

struct StandingPlan {
  std::string transaction_id;
  bool live = false;
  // The version the plan installs, when the plan can be read as one.
  std::optional<std::string> hash;
};

// Every ".velmora-update-<transaction id>.json" regular file in the root.
Result<std::vector<StandingPlan>> standingPlans(int root);

// Whether any plan in the root has a live applier.
Result<bool> applierLive(int root);

// Whether a standing plan installs the version `hash`.
bool planNamesVersion(const std::vector<StandingPlan>& plans, std::string_view hash);

// With no applier live: each plan, its helper copy "velmora-update-<id>", its
// result and the schema-1 stage "<bundle>.update-<id>" beside the bundle
// (`parent` may be -1 when the bundle's folder is gone), each removed only
// when it is what the system would have made there (looked up without
// following links). The first deletion error is returned.
Status removeDeadAppliers(int root, int parent, std::string_view bundleName);

}  // namespace extractor

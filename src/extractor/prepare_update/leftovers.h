// What killed or abandoned preparations leave behind, removed by the
// preparer while it holds the preparation lock.
#pragma once

#include <string_view>

#include "extractor/prepare_update/engine.h"

namespace prepare_update {

// Patch downloads (".patch-<transaction id>-<n>.partial") and temporary files
// of atomic writes left in self-extraction by killed runs: regular files only.
// Only preparers and roles holding the lock write there.
Status removeStaleDownloads(int selfExtraction);

// Removes the preparation of version `hash` at the names the system gives it,
// never at paths a record names: first the record (when `withRecord`), then
// "<bundle>.prepared-<hash>" when it is a real directory (moved to this run's
// work-stage name and deleted there, so a kill leaves an interrupted stage),
// then "<hash>.recipe.json" when it is a regular file. Anything else at those
// names is left alone. The first deletion error is returned.
Status discardPreparation(Engine& e, std::string_view hash, bool withRecord);

// Prepared stages and recipes of versions that are neither installed nor
// requested nor named by a standing plan; run after the obsolete step, when the record names no other.
// The installer's "current.recipe.json" is not a preparation's and stays.
Status removeOrphanedPreparations(Engine& e);

}  // namespace prepare_update

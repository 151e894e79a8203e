// Names as the product's default file system compares them: a volume that
// ignores case and Unicode normalisation holds one of two names that are
// equal after canonical decomposition and case folding.
#pragma once

#include <string_view>

#include "extractor/archive_recipe/recipe.h"

namespace archive_recipe {

// The folded form of `name` ("/" is kept, so a path folds component by
// component): `name` itself when folding changes nothing, else a copy in
// `scratch`. A name that is not UTF-8 (an archive path never is: paths are
// checked first) folds its ASCII letters only. Allocation failure throws
// bad_alloc.
std::string_view foldedName(std::string_view name, Arena& scratch);

}  // namespace archive_recipe

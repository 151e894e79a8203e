// Proving that a directory tree is exactly the tree a recipe describes.
#pragma once

#include "extractor/archive_recipe/recipe.h"

namespace archive_recipe {

// `root` is an open handle of the tree's top-level directory (the one the
// recipe's `root` names). Checks, in order, and the first failure wins: the
// archive rebuilds from the tree (contents, sizes, whole digest); every entry
// has its kind, symbolic links their exact text, hard links the same file as
// their target; and a walk of the tree meets no path outside the entries and
// their ancestors, and every one of them. Permission bits, owners and times are
// not compared. Nothing is changed on disk.
Status verifyTree(const Recipe& recipe, int root);

}  // namespace archive_recipe

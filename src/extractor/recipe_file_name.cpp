/*
 * Appends a fixed suffix to the hash: "ab" gives "ab.recipe.json".
 */
#include "extractor/recipe_file_name.h"

namespace prepare_update {

std::string recipeFileName(std::string_view hash) {
  std::string name(hash);
  name.append(".recipe.json");
  return name;
}

}  // namespace prepare_update

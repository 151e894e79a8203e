// The name every recipe in `self-extraction` bears.
#pragma once

#include <string>
#include <string_view>

namespace prepare_update {

// "<hash>.recipe.json".
std::string recipeFileName(std::string_view hash);

}  // namespace prepare_update

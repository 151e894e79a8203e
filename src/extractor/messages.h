// Lines that carry an error inside a message, written "error.<ErrorName>".
#pragma once

#include <string>
#include <string_view>

#include "extractor/error.h"

namespace extractor {

// `text` followed by "error.<ErrorName>".
std::string withError(std::string_view text, Error e);
// The same as one line on standard error.
void warnWithError(std::string_view text, Error e);

}  // namespace extractor

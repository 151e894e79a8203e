/*
 * Maps an Error value to its name by indexing a table stringized from the shared and extractor
 * error lists; values past the table's end give "Unexpected".
 */
#include "extractor/error.h"

namespace extractor {

#define VELMORA_NAME_ITEM(n) #n,
static constexpr std::string_view kNames[] = {
    VELMORA_BASE_ERRORS(VELMORA_NAME_ITEM) VELMORA_EXTRACTOR_ERRORS(VELMORA_NAME_ITEM)};
#undef VELMORA_NAME_ITEM

static_assert(static_cast<std::uint16_t>(Error::DiskQuota) + 1 == base::kErrorCount,
              "shared names must come first, in the shared order");

std::string_view errorName(Error e) {
  auto i = static_cast<std::size_t>(e);
  return i < std::size(kNames) ? kNames[i] : std::string_view("Unexpected");
}

}  // namespace extractor

/*
 * Looks up an error's name in a table generated from the enum's own list, so indexes match.
 */
#include "base/error.h"

namespace base {

std::string_view errorName(Error e) {
#define VELMORA_NAME_ITEM(n) #n,
  static constexpr std::string_view names[] = {VELMORA_BASE_ERRORS(VELMORA_NAME_ITEM)};
#undef VELMORA_NAME_ITEM
  auto i = static_cast<std::uint16_t>(e);
  // A number past the shared list has no table entry.
  return i < kErrorCount ? names[i] : std::string_view("Unexpected");
}

}  // namespace base

// Arbitrary bytes through the recipe reader: it must not crash, and whatever
// it accepts must be valid, write back to the same record, and write the same
// bytes a second time. The same bytes as a name go through the folding that
// finds duplicate names, which must take any bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extractor/archive_recipe/fold.h"
#include "extractor/archive_recipe/recipe.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    archive_recipe::Arena scratch;
    (void)archive_recipe::foldedName(text, scratch);
  }
  auto parsed = archive_recipe::parse(text);
  if (!parsed) return 0;
  const archive_recipe::Recipe& r = parsed->recipe;
  check(archive_recipe::validate(r).has_value());
  std::string once = archive_recipe::stringifyToString(r);
  check(once.size() == archive_recipe::serializedSize(r));
  auto again = archive_recipe::parse(once);
  check(again.has_value());
  check(again->recipe == r);
  check(archive_recipe::stringifyToString(again->recipe) == once);
  return 0;
}

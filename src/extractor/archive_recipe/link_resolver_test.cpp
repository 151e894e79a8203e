#include "extractor/archive_recipe/link_resolver.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "support/outcome.h"

namespace archive_recipe {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A chain of links whose targets are as long as a target may be, each going
// on from the one before: L0 leads two thousand directories down (which only
// the deepest file implies) and back up to that file, every later link two
// thousand names further below the last, where the archive holds nothing.
// Each link is resolved in one walk over its own target, reusing the link
// before: a resolver that rebuilt the path at every component would take
// minutes here. (Extracting the same archive costs mostly its thousands of
// directories.) In the second chain the last link climbs out of a name the
// archive does not hold.
TEST(LinkResolver, LongChainOfLongTargets) {
  constexpr int kLinks = 100;
  std::deque<std::string> text;  // stable storage for the entries' views
  auto chain = [&](const std::string& lastTarget) {
    std::vector<Entry> entries;
    auto symlink = [&](std::string path, std::string target) {
      Entry e;
      e.path = text.emplace_back(std::move(path));
      e.kind = Kind::Symlink;
      e.link_target = text.emplace_back(std::move(target));
      entries.push_back(e);
    };
    Entry file;
    file.path = text.emplace_back(repeat("x/", 2039) + "f");  // 2040 components
    entries.push_back(file);
    symlink("L0", repeat("x/", 2038) + "../x/x/f");
    for (int i = 1; i < kLinks; ++i)
      symlink("L" + std::to_string(i),
              i + 1 == kLinks ? lastTarget : "L" + std::to_string(i - 1) + "/" + repeat("y/", 2038) + "y");
    return entries;
  };
  const std::string prefix = "L" + std::to_string(kLinks - 2) + "/" + repeat("y/", 2038);
  struct Case {
    const char* name;
    std::string lastTarget;
    const char* outcome;
  } cases[] = {{"every link inside", prefix + "y", "ok"},
               {"last link climbs out of nothing", prefix + "..", "InvalidLinkTarget"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Entry> entries = chain(c.lastTarget);
    LinkResolver resolver(entries);
    std::string got = "ok";
    for (std::uint32_t i = 0; i < entries.size() && got == "ok"; ++i)
      if (entries[i].kind == Kind::Symlink) got = test_support::outcome(resolver.resolve(i));
    EXPECT_EQ(got, c.outcome);
  }
}

}  // namespace
}  // namespace archive_recipe

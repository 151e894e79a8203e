// Symbolic links of an extracted archive resolved lexically through the
// archive's own entries, to prove that no chain of links leads above the root.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "extractor/archive_recipe/path_tree.h"
#include "extractor/archive_recipe/recipe.h"

namespace archive_recipe {

// Built once over the entries of a validated recipe. A link's target is applied
// component by component from the link's own directory: a component that is a
// symbolic-link entry is followed (each link is resolved once, then its result
// is reused), ".." climbs one level. ".." is refused (InvalidLinkTarget) above
// the root and wherever the component it removes is not a directory of the
// archive (a directory entry, or an implicit ancestor of an entry, named byte
// for byte): on a file system that folds case or normalises names, a name that
// the archive does not hold may reach a directory that the lexical walk never
// saw, so nothing is assumed of it. A link met again while it is being
// resolved is SymlinkCycle.
//
// Positions are nodes of a tree of the archive's names, one per distinct
// directory and entry, so every component costs one lookup of that component
// alone: the work is linear in the total length of paths and targets.
class LinkResolver {
 public:
  explicit LinkResolver(std::span<const Entry> entries);

  // Resolves symbolic link `link` (an index into the entries).
  Status resolve(std::uint32_t link);

 private:
  // A position below a name the archive does not hold: it names nothing.
  static constexpr std::uint32_t kNowhere = PathTree::kNone;
  static constexpr std::uint32_t kImplicit = UINT32_MAX;  // a node that is no entry

  enum class Visit : std::uint8_t { No, InProgress, Done };

  bool isDirectory(std::uint32_t node) const;

  std::span<const Entry> entries_;
  PathTree tree_;
  std::vector<std::uint32_t> entryAt_;   // per node: its entry, or kImplicit
  std::vector<std::uint32_t> nodeOf_;    // per entry
  std::vector<Visit> state_;             // per entry
  std::vector<std::uint32_t> resolved_;  // per entry: where a resolved link leads
};

}  // namespace archive_recipe

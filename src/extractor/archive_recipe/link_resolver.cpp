/*
 * Walks link targets through an in-memory tree of the archive's names, without touching the file
 * system. The constructor gives each entry a node and keeps maps in both directions. resolve then
 * moves a position through the tree; on meeting another unresolved link it suspends the current
 * walk on an explicit stack until that link's end is known. Ends are kept in resolved_, so later
 * calls reuse them.
 */
#include "extractor/archive_recipe/link_resolver.h"

namespace archive_recipe {

using extractor::fail;

LinkResolver::LinkResolver(std::span<const Entry> entries)
    : entries_(entries),
      tree_(SIZE_MAX),
      nodeOf_(entries.size()),
      state_(entries.size(), Visit::No),
      resolved_(entries.size()) {
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    std::uint32_t at = tree_.insert(entries[i].path);
    // One insert can add several nodes: a/b/c may also add a and a/b. Those stay kImplicit unless
    // an entry with that very path claims them.
    entryAt_.resize(tree_.size(), kImplicit);
    entryAt_[at] = i;  // paths are unique: validation proved it
    nodeOf_[i] = at;
  }
}

bool LinkResolver::isDirectory(std::uint32_t node) const {
  if (node == kNowhere) return false;
  std::uint32_t e = entryAt_[node];
  return e == kImplicit || entries_[e].kind == Kind::Directory;
}

Status LinkResolver::resolve(std::uint32_t start) {
  if (state_[start] == Visit::Done) return {};
  struct Frame {
    std::uint32_t link;
    std::uint32_t at;       // the position reached so far
    std::string_view rest;  // target components still to apply
  };
  std::vector<Frame> stack;
  auto push = [&](std::uint32_t link) {
    state_[link] = Visit::InProgress;
    stack.push_back({link, tree_.parent(nodeOf_[link]), *entries_[link].link_target});
  };
  push(start);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.rest.empty()) {
      const std::uint32_t link = f.link, at = f.at;
      resolved_[link] = at;
      state_[link] = Visit::Done;
      stack.pop_back();
      // The suspended link has already cut this component from its `rest`, so it only needs the
      // position to go on from.
      if (!stack.empty()) stack.back().at = at;
      continue;
    }
    auto slash = f.rest.find('/');
    std::string_view c = f.rest.substr(0, slash);
    f.rest = slash == std::string_view::npos ? std::string_view() : f.rest.substr(slash + 1);
    if (c == ".") continue;
    if (c == "..") {
      if (f.at == PathTree::kTop || !isDirectory(f.at)) return fail(Error::InvalidLinkTarget);
      f.at = tree_.parent(f.at);
      continue;
    }
    std::uint32_t next = tree_.child(f.at, c);
    f.at = next;
    if (next == kNowhere) continue;
    std::uint32_t e = entryAt_[next];
    if (e == kImplicit || entries_[e].kind != Kind::Symlink) continue;
    if (state_[e] == Visit::Done) {
      f.at = resolved_[e];
    } else if (state_[e] == Visit::InProgress) {
      return fail(Error::SymlinkCycle);
    } else {
      push(e);  // `f` may dangle from here on
    }
  }
  return {};
}

}  // namespace archive_recipe

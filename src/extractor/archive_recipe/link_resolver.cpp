#include "extractor/archive_recipe/link_resolver.h"

#include <functional>

namespace archive_recipe {

using extractor::fail;

std::size_t LinkResolver::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string_view>{}(k.name) ^ (std::size_t{k.parent} * 0x9E3779B97F4A7C15ull);
}

LinkResolver::LinkResolver(std::span<const Entry> entries)
    : entries_(entries), nodeOf_(entries.size()), state_(entries.size(), Visit::No), resolved_(entries.size()) {
  nodes_.push_back({kRoot, kImplicit});
  nodes_.reserve(entries.size() + 1);
  children_.reserve(entries.size() + 1);
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    std::string_view rest = entries[i].path;
    std::uint32_t at = kRoot;
    while (true) {
      auto slash = rest.find('/');
      std::string_view name = rest.substr(0, slash);
      auto [it, added] = children_.try_emplace(Key{at, name}, static_cast<std::uint32_t>(nodes_.size()));
      if (added) nodes_.push_back({at, kImplicit});
      at = it->second;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    nodes_[at].entry = i;  // paths are unique: validation proved it
    nodeOf_[i] = at;
  }
}

std::uint32_t LinkResolver::child(std::uint32_t node, std::string_view name) const {
  if (node == kNowhere) return kNowhere;
  auto it = children_.find(Key{node, name});
  return it == children_.end() ? kNowhere : it->second;
}

bool LinkResolver::isDirectory(std::uint32_t node) const {
  if (node == kNowhere) return false;
  std::uint32_t e = nodes_[node].entry;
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
    stack.push_back({link, nodes_[nodeOf_[link]].parent, *entries_[link].link_target});
  };
  push(start);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.rest.empty()) {
      const std::uint32_t link = f.link, at = f.at;
      resolved_[link] = at;
      state_[link] = Visit::Done;
      stack.pop_back();
      if (!stack.empty()) stack.back().at = at;
      continue;
    }
    auto slash = f.rest.find('/');
    std::string_view c = f.rest.substr(0, slash);
    f.rest = slash == std::string_view::npos ? std::string_view() : f.rest.substr(slash + 1);
    if (c == ".") continue;
    if (c == "..") {
      if (f.at == kRoot || !isDirectory(f.at)) return fail(Error::InvalidLinkTarget);
      f.at = nodes_[f.at].parent;
      continue;
    }
    std::uint32_t next = child(f.at, c);
    f.at = next;
    if (next == kNowhere) continue;
    std::uint32_t e = nodes_[next].entry;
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

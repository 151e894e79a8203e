/*
 * Interns paths as nodes keyed by parent node and component name, so equal names in different
 * directories stay distinct. insert first reuses the nodes remembered from the previous path, then
 * looks up or adds the remaining components; child only looks up. Keys and last_ are views into
 * the callers' path bytes.
 */
#include "extractor/archive_recipe/path_tree.h"

#include <algorithm>
#include <functional>

namespace archive_recipe {

std::size_t PathTree::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string_view>{}(k.name) ^ (std::size_t{k.parent} * 0x9E3779B97F4A7C15ull);
}

std::uint32_t PathTree::insert(std::string_view path) {
  // The components of the previous path that this one repeats, whole.
  std::size_t same =
      static_cast<std::size_t>(std::mismatch(path.begin(), path.end(), last_.begin(), last_.end()).first - path.begin());
  std::size_t keep = 0;
  while (keep < lastNodes_.size()) {
    std::size_t end = lastNodes_[keep].first;
    // After a/bc/d, inserting a/bd/e gives same = 3: the component ending at 1 is kept, the one
    // ending at 4 is not. The '/' test stops "a" from matching the start of "ab".
    if (end > same || (end != path.size() && path[end] != '/')) break;
    ++keep;
  }
  lastNodes_.resize(keep);
  last_ = path;
  std::uint32_t node = keep == 0 ? kTop : lastNodes_.back().second;
  if (keep != 0 && lastNodes_.back().first == path.size()) return node;
  std::size_t start = keep == 0 ? 0 : lastNodes_.back().first + 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    auto [it, added] = children_.try_emplace(Key{node, path.substr(start, end - start)},
                                             static_cast<std::uint32_t>(parents_.size()));
    if (added) {
      // parents_ counts the top too, so limit 2 accepts sizes 1 and 2 and refuses at 3.
      if (parents_.size() > limit_) {
        children_.erase(it);
        last_ = {};
        lastNodes_.clear();
        return kNone;
      }
      parents_.push_back(node);
    }
    node = it->second;
    lastNodes_.emplace_back(end, node);
    if (slash == std::string_view::npos) return node;
    start = slash + 1;
  }
}

std::uint32_t PathTree::child(std::uint32_t node, std::string_view name) const {
  if (node == kNone) return kNone;
  auto it = children_.find(Key{node, name});
  return it == children_.end() ? kNone : it->second;
}

}  // namespace archive_recipe

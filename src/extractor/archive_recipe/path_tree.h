// The names of an archive as a tree: one node per distinct path and per
// directory that a path implies, so that a rule about directories is checked
// once per directory rather than once per path that runs through it.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace archive_recipe {

class PathTree {
 public:
  static constexpr std::uint32_t kTop = 0;          // the directory the paths are relative to
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // At most `limit` nodes besides the top.
  explicit PathTree(std::size_t limit) : limit_(limit) { parents_.push_back(kTop); }

  // The node of "/"-separated `path`, made with every missing ancestor; kNone
  // when that would take the tree over its limit. The leading directories
  // that `path` shares with the previous path are not looked up again, so a
  // run of paths costs the bytes they share plus one lookup per component
  // they do not. `path` must outlive the tree.
  std::uint32_t insert(std::string_view path);

  // The node of `name` directly below `node` (kNone for kNone).
  std::uint32_t child(std::uint32_t node, std::string_view name) const;
  std::uint32_t parent(std::uint32_t node) const { return parents_[node]; }
  // Nodes, the top included: node ids are below this.
  std::size_t size() const { return parents_.size(); }

 private:
  struct Key {
    std::uint32_t parent;
    std::string_view name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };

  std::size_t limit_;
  std::vector<std::uint32_t> parents_;
  std::unordered_map<Key, std::uint32_t, KeyHash> children_;
  std::string_view last_;
  std::vector<std::pair<std::size_t, std::uint32_t>> lastNodes_;  // end of each component of last_, its node
};

}  // namespace archive_recipe

// A deterministic synthetic application tree for the benchmark: nested
// directories, files from empty to several MB, framework-style symbolic links
// and hard links. The same options always give the same bytes.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct CorpusOptions {
  std::uint64_t files = 20000;
  std::uint64_t bytes = 500ull << 20;  // aimed at, not exact
  std::uint64_t seed = 1;
};

struct CorpusStats {
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t symlinks = 0;
  std::uint64_t hardlinks = 0;
  std::uint64_t bytes = 0;
};

// Writes the tree as `parent`/`name` (which must not exist). Exits the
// process with a message when the file system refuses.
CorpusStats generateCorpus(const std::string& parent, const std::string& name, const CorpusOptions& options);

// The next version of a tree: `percent` of its regular files (at least one),
// chosen by `seed`, get 64 bytes changed in place at a random offset (an empty
// file gets 64 new bytes). Returns how many files changed.
std::uint64_t changeFiles(const std::string& root, double percent, std::uint64_t seed);

}  // namespace bench

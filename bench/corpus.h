// A deterministic synthetic application tree for the benchmark: nested
// directories, files from empty to several MB, framework-style symbolic links
// and hard links. The same options always give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct CorpusOptions {
  std::uint64_t files = 20000;
  std::uint64_t bytes = 500'000'000;  // aimed at, not exact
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

// A member of a deep archive besides its chain, below the root: a directory
// when its path ends in "/", else a file.
struct ExtraFile {
  std::string path;  // relative to the root, parents listed before it
  std::string content;
  std::uint32_t mode = 0644;
};

// The bytes of a tar (GNU long names) whose root directory `root` holds
// `extra` and a chain of directories, each named "d", so that `files` empty
// files (named by three base-36 digits) sit `depth` directories deep, the root
// counted. A root of up to 7 bytes keeps every path of a depth of 2,040 within
// the 4,096 bytes an archive path may have.
std::string deepArchive(const std::string& root, unsigned depth, unsigned files,
                        const std::vector<ExtraFile>& extra = {});

}  // namespace bench

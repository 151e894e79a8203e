// Archive paths and link targets: the rule that keeps every archived name
// inside the directory it is resolved against, and the two opens that turn
// such a path into handles without ever following a symbolic link.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "extractor/archive_recipe/directory_chain.h"
#include "extractor/error.h"

namespace archive_recipe {

using extractor::Error;
using extractor::Result;
using extractor::Status;

inline constexpr std::size_t kMaxPathBytes = 4096;

// 1 to 4096 bytes of valid UTF-8; "/"-separated components, none empty, "." or
// "..", none holding a control byte, a backslash or DEL. Else InvalidArchivePath.
Status validatePathFor(std::string_view path);

// A symbolic link's target, lexically: relative, 1 to 4096 bytes of UTF-8, its
// components "." / ".." / archive-path components, never climbing above the
// directory `linkPath` is relative to. Else InvalidLinkTarget. `linkPath` is
// not checked here (callers check it with validatePathFor first).
Status validateLinkTargetFor(std::string_view linkPath, std::string_view target);

// A new handle of the directory that holds the last component of `path` below
// `root`, opened one component at a time without following links. With
// `create`, missing directories are made with 0o777 (less the umask). A path
// without "/" gives a new handle of `root` itself. `root` is left untouched.
Result<base::fs::Fd> openParent(int root, std::string_view path, bool create);

// The regular file `path` names below `root`, opened for reading without
// following any link. Anything but a regular file is NotRegularFile (a link at
// the end is SymLinkLoop, refused by the no-follow open).
Result<base::fs::Fd> openRegularFile(int root, std::string_view path);

// The same open, from the already open parent directory of `path`'s last
// component (for callers that keep parent handles across many files). `st`,
// when given, receives the open file's status.
Result<base::fs::Fd> openRegularFileIn(int parent, std::string_view name, struct stat* st = nullptr);

// openParent without create for a run of paths: keeps the handles of the
// last path's deepest directories open and reuses those that the next path
// shares, so a tree in archive order costs about one open per directory, not
// one per component per file. It never holds more than kHeld handles (plus
// one while it walks), however deep the tree: many walkers at once stay
// within a small number of open files. A directory chain without create:
// opens as openParent does (no-follow, one component at a time) and returns
// its errors; a parent whose handle was closed is reopened through ".." and
// must be the same directory as before.
class ParentWalker {
 public:
  static constexpr std::size_t kHeld = 4;

  explicit ParentWalker(int root) : chain_(root, kHeld) {}
  // The parent of `path`'s last component, borrowed until the next call.
  Result<int> parentOf(std::string_view path);
  // Closes every handle it holds.
  void release() { chain_.release(); }

 private:
  DirectoryChain chain_;
};

// The bytes before the last "/" (nothing when there is none).
inline std::string_view directoryOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The bytes after the last "/" (the whole path when there is none).
inline std::string_view lastComponent(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace archive_recipe

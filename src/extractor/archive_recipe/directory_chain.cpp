/*
 * Moves a working directory from path to path: `enter` keeps the levels whose names match, drops
 * the others and opens the new components one by one. When too many handles are open, the one
 * nearest the root is closed after its device and inode are noted. `reopen` uses these to
 * recognise the directory again when it climbs back from the open child.
 */
#include "extractor/archive_recipe/directory_chain.h"

#include <algorithm>

namespace archive_recipe {

namespace fs = base::fs;
using extractor::fail;

// Level + 1 must be open. `firstOpen_` is left for the caller to adjust.
Status DirectoryChain::reopen(std::size_t level) {
  fs::Fd up = TRY(fs::openDir(levels_[level + 1].fd.get(), ".."));
  struct stat st = TRY(fs::statFd(up.get()));
  if (st.st_dev != levels_[level].dev || st.st_ino != levels_[level].ino)
    return fail(extractor::from(base::Error::Unexpected));
  levels_[level].fd = std::move(up);
  return {};
}

Result<int> DirectoryChain::enter(std::string_view path, bool create) {
  // The leading components shared with the chain.
  std::size_t keep = 0, start = 0;
  while (start < path.size() && keep < levels_.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    if (levels_[keep].name != path.substr(start, end - start)) break;
    ++keep;
    start = end + 1;
  }
  // Drop the rest, climbing through ".." where the shared part was closed,
  // with never more than two handles open on the way.
  while (levels_.size() > keep && (keep == 0 || levels_.size() - 1 > firstOpen_)) levels_.pop_back();
  while (levels_.size() > keep) {
    // The parent is opened before the child is dropped, because ".." needs the child's handle.
    TRY_VOID(reopen(levels_.size() - 2));
    levels_.pop_back();
    firstOpen_ = levels_.size() - 1;
  }
  // Dropping every level can leave `firstOpen_` beyond the end.
  firstOpen_ = std::min(firstOpen_, levels_.size());
  while (start < path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view name = path.substr(start, end - start);
    int at = levels_.empty() ? root_ : levels_.back().fd.get();
    if (create) {
      auto made = fs::makeDir(at, name, 0777);
      if (!made && made.error() != base::Error::PathAlreadyExists) return fail(extractor::from(made.error()));
    }
    Level next;
    next.fd = TRY(fs::openDir(at, name));
    next.name = std::string(name);
    levels_.push_back(std::move(next));
    // With a limit of 8, the ninth level closes level 0 and `firstOpen_` becomes 1.
    if (levels_.size() - firstOpen_ > open_) {
      Level& old = levels_[firstOpen_];
      struct stat st = TRY(fs::statFd(old.fd.get()));
      old.dev = st.st_dev;
      old.ino = st.st_ino;
      old.fd.reset();
      ++firstOpen_;
    }
    start = end + 1;
  }
  return levels_.empty() ? root_ : levels_.back().fd.get();
}

Status DirectoryChain::holdParent() {
  if (levels_.size() < 2 || firstOpen_ < levels_.size() - 1) return {};
  TRY_VOID(reopen(levels_.size() - 2));
  firstOpen_ = levels_.size() - 2;
  return {};
}

}  // namespace archive_recipe

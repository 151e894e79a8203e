// The directory that extraction is working in, and the directories between it
// and the root, kept from one entry to the next: an entry in the same
// directory, below it or beside it costs only the components it does not
// share with the last one, so a deep tree is not reopened from the root for
// every file. At most a few handles stay open whatever the depth; a parent
// whose handle was closed is reopened through ".." of its open child and must
// be the same directory as before.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "extractor/error.h"

namespace archive_recipe {

using extractor::Result;
using extractor::Status;

class DirectoryChain {
 public:
  // Holding at most `open` handles after each call.
  explicit DirectoryChain(int root, std::size_t open = 8) : root_(root), open_(open) {}

  // The directory `path` names below the root ("" is the root itself),
  // opened one component at a time without following links; with `create`
  // missing directories are made with 0o777 (less the umask). Borrowed until
  // the next call.
  Result<int> enter(std::string_view path, bool create);

  // Opens the handle of the current directory's parent if it was closed, so
  // that the current directory may lose its search permission.
  Status holdParent();

  // Closes every handle it holds.
  void release() {
    levels_.clear();
    firstOpen_ = 0;
  }

 private:
  struct Level {
    std::string name;
    base::fs::Fd fd;  // closed for levels below firstOpen_
    dev_t dev = 0;
    ino_t ino = 0;
  };

  Status reopen(std::size_t level);

  int root_;
  std::size_t open_;
  std::vector<Level> levels_;  // the root's children first
  std::size_t firstOpen_ = 0;  // levels [firstOpen_, size) hold open handles
};

}  // namespace archive_recipe

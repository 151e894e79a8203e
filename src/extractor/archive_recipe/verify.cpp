#include "extractor/archive_recipe/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/errno_names.h"
#include "base/fs.h"
#include "extractor/archive_recipe/path_tree.h"
#include "extractor/archive_recipe/paths.h"
#include "extractor/archive_recipe/reconstruct.h"

namespace archive_recipe {

namespace {

// A hard link is a second name of a regular file, so the file system reports it as a file and only
// the inode check in verifyImpl can tell the two apart.
bool kindMatches(Kind expected, base::fs::Kind found) {
  switch (expected) {
    case Kind::File:
    case Kind::Hardlink: return found == base::fs::Kind::File;
    case Kind::Directory: return found == base::fs::Kind::Directory;
    case Kind::Symlink: return found == base::fs::Kind::Symlink;
  }
  return false;
}

// A link's text read into one byte more than the longest valid target, so a
// longer text fills the buffer and can never compare equal.
Status checkLinkText(int dir, std::string_view name, std::string_view expected) {
  char buf[kMaxPathBytes + 1];
  std::string n(name);
  ssize_t len = ::readlinkat(dir, n.c_str(), buf, sizeof buf);
  if (len < 0) return extractor::fail(extractor::from(base::lastError()));
  // readlinkat adds no NUL, so the text's end comes from the returned length alone.
  if (static_cast<std::size_t>(len) == sizeof buf || std::string_view(buf, static_cast<std::size_t>(len)) != expected)
    return extractor::fail(Error::StagedLinkTargetMismatch);
  return {};
}

Status verifyImpl(const Recipe& r, int root) {
  {
    DiscardWriter sink;
    TRY_VOID(reconstruct(r, root, sink));
  }

  std::unordered_map<std::string_view, std::uint32_t> byPath;
  byPath.reserve(r.entries.size());
  // Every name the tree must hold, implied directories included, each once:
  // kindAt[node] is its entry's kind plus one, 0 for a directory only implied.
  PathTree expected(SIZE_MAX);
  std::vector<std::uint8_t> kindAt(1, 0);
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    byPath.emplace(r.entries[i].path, static_cast<std::uint32_t>(i));
    std::uint32_t node = expected.insert(r.entries[i].path);
    kindAt.resize(expected.size(), 0);
    kindAt[node] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(r.entries[i].kind) + 1);
  }

  ParentWalker parents(root);
  for (const Entry& e : r.entries) {
    int parent = TRY(parents.parentOf(e.path));
    std::string_view name = lastComponent(e.path);
    struct stat st = TRY(base::fs::statNoFollow(parent, name));
    if (!kindMatches(e.kind, base::fs::kindOf(st.st_mode))) return extractor::fail(Error::StagedEntryTypeMismatch);
    if (e.kind == Kind::Symlink) {
      TRY_VOID(checkLinkText(parent, name, *e.link_target));
    } else if (e.kind == Kind::Hardlink) {
      const Entry& target = r.entries[byPath.at(*e.link_target)];  // validation proved it is there
      {
        base::fs::Fd self = TRY(openRegularFileIn(parent, name));
        std::string digest = TRY(hashFile(self.get(), target.size));
        if (digest != *target.sha256) return extractor::fail(Error::FileHashMismatch);
      }
      base::fs::Fd other = TRY(openRegularFile(root, target.path));
      struct stat ts = TRY(base::fs::statFd(other.get()));
      if (ts.st_ino != st.st_ino || ts.st_dev != st.st_dev)
        return extractor::fail(Error::StagedHardlinkTargetMismatch);
    }
  }

  // Walk everything below the root with an explicit stack, so depth costs no
  // call stack; names outside the tree are extra, and the count finds missing ones.
  struct Frame {
    base::fs::Fd dir;
    std::vector<base::fs::DirEntry> names;
    std::size_t next = 0;
    std::uint32_t node;
  };
  std::vector<Frame> stack;
  stack.reserve(2);
  {
    base::fs::Fd top = TRY(base::fs::openDir(root, "."));
    auto names = TRY(base::fs::listDir(top.get()));
    stack.push_back(Frame{std::move(top), std::move(names), 0, PathTree::kTop});
  }
  std::size_t met = 0;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      stack.pop_back();
      continue;
    }
    const base::fs::DirEntry& d = f.names[f.next++];
    const std::uint32_t node = expected.child(f.node, d.name);
    if (node == PathTree::kNone) return extractor::fail(Error::UnexpectedStagedPath);
    const Kind kind = kindAt[node] == 0 ? Kind::Directory : static_cast<Kind>(kindAt[node] - 1);
    if (!kindMatches(kind, d.kind)) return extractor::fail(Error::StagedEntryTypeMismatch);
    ++met;
    if (d.kind == base::fs::Kind::Directory) {
      base::fs::Fd sub = TRY(base::fs::openDir(f.dir.get(), d.name));
      auto names = TRY(base::fs::listDir(sub.get()));
      stack.push_back(Frame{std::move(sub), std::move(names), 0, node});  // f is not used after this
    }
  }
  if (met != expected.size() - 1) return extractor::fail(Error::MissingStagedPath);
  return {};
}

}  // namespace

// The tables, strings and stack allocate freely, so running out of memory is turned into an
// ordinary error here. Other exceptions pass through.
Status verifyTree(const Recipe& recipe, int root) {
  try {
    return verifyImpl(recipe, root);
  } catch (const std::bad_alloc&) {
    return extractor::fail(Error::OutOfMemory);
  }
}

}  // namespace archive_recipe

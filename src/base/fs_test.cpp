/*
 * Runs the calls of base::fs against real files in a throwaway directory and checks both the
 * returned error and what is left on disk. Each test that touches the disk builds its scene
 * through TempDir, whose open handle is passed as the `dir` of the calls under test and whose
 * destructor deletes the scene with deleteTree. Cases that differ only in input sit in tables,
 * with a label or the input itself printed on failure. Permission tests run their bodies through
 * asOrdinaryUser, because root is exempt from the checks they depend on.
 */
#include "base/fs.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>

#include "support/bundle_builder.h"
#include "support/process_runner.h"
#include "support/stalling_files.h"

namespace base::fs {
namespace {

// A fresh directory under TMPDIR, open as a handle, removed afterwards.
struct TempDir {
  std::string path;
  Fd fd;
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string, and `path` is
    // taken from it only afterwards.
    std::string tmpl = test_support::tempParent() + "/fs_test.XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path = tmpl;
    // Links are followed here because the temporary parent is a path from outside the tests. The
    // dereference relies on the directory having just been made.
    fd = std::move(*openDirFollow(kCwd, path));
  }
  ~TempDir() {
    fd.reset();
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return from the function and cannot
    // be used in a constructor or destructor.
    EXPECT_TRUE(deleteTree(kCwd, path));
  }
  // Creates exclusively, so using one name twice in a test fails here. A failed ASSERT leaves only
  // this helper; the calling test carries on.
  void file(std::string_view name, std::string_view data = "x", mode_t mode = 0644) {
    auto f = createFile(fd.get(), name, mode);
    ASSERT_TRUE(f) << name;
    ASSERT_TRUE(writeAll(f->get(), data));
  }
  void dir(std::string_view name) { ASSERT_TRUE(makeDir(fd.get(), name, 0755)) << name; }
  void link(std::string_view target, std::string_view name) { ASSERT_TRUE(symLink(target, fd.get(), name)); }
  bool exists(std::string_view name) { return statNoFollow(fd.get(), name).has_value(); }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto listed = listDir(fd.get());
    EXPECT_TRUE(listed);
    if (listed)
      for (auto& e : *listed) out.push_back(e.name);
    // listDir gives the order of the operating system, which differs between file systems; sorting
    // makes the result comparable with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Reduces a result to one value for EXPECT_EQ. A success becomes Unexpected, so an open that
// wrongly succeeds shows up as a mismatch against, say, SymLinkLoop.
Error errorOf(const Result<Fd>& r) { return r ? Error::Unexpected : r.error(); }

TEST(Fs, OpeningNeverFollowsLinks) {
  TempDir t;
  t.dir("real");
  t.dir("real/sub");
  t.file("real/file");
  t.link("real", "dirlink");
  t.link("real/file", "filelink");
  t.link("missing", "dangling");

  struct Case {
    const char* what;
    // Holds the opened descriptor itself when a call succeeds, so it stays open until the table
    // goes out of scope.
    Result<Fd> got;
    Error want;
  };
  // The calls run while the table is being built, in the order written, so the scene above must be
  // complete by now and the side effects of the createFile rows are there to be checked after the
  // loop.
  Case cases[] = {
      {"openDir on a link", openDir(t.fd.get(), "dirlink"), Error::SymLinkLoop},
      {"openDir on a link with a trailing slash", openDir(t.fd.get(), "dirlink/"), Error::SymLinkLoop},
      {"openDir on a dangling link", openDir(t.fd.get(), "dangling"), Error::SymLinkLoop},
      {"openDir on a file", openDir(t.fd.get(), "real/file"), Error::NotDir},
      {"openDir on nothing", openDir(t.fd.get(), "nothing"), Error::FileNotFound},
      {"openDirPath through a linked component", openDirPath(t.fd.get(), "dirlink/sub"), Error::SymLinkLoop},
      {"openDirPath ending in a link", openDirPath(t.fd.get(), "./dirlink"), Error::SymLinkLoop},
      {"openDirPath climbing", openDirPath(t.fd.get(), "real/../real"), Error::AccessDenied},
      {"openDirAbsolute through a link", openDirAbsolute(t.path + "/dirlink/sub"), Error::SymLinkLoop},
      {"openDirAbsolute of a relative path", openDirAbsolute("real"), Error::Unexpected},
      {"openRegularRead on a link", openRegularRead(t.fd.get(), "filelink"), Error::SymLinkLoop},
      {"openRead on a link", openRead(t.fd.get(), "filelink"), Error::SymLinkLoop},
      {"openRegularRead on a directory", openRegularRead(t.fd.get(), "real"), Error::NotRegularFile},
      {"createFile through a link", createFile(t.fd.get(), "filelink", 0644, Create::Truncate), Error::SymLinkLoop},
      {"createFile exclusive over a dangling link", createFile(t.fd.get(), "dangling", 0644), Error::PathAlreadyExists},
  };
  // Iterates by reference because a row holds a move-only Fd and cannot be copied.
  for (auto& c : cases) EXPECT_EQ(errorOf(c.got), c.want) << c.what;

  // Empty components and "." are dropped, so this walks just "real" and then "sub".
  EXPECT_TRUE(openDirPath(t.fd.get(), "//real/./sub/"));
  // No component of t.path may itself be a link, or this open would be refused as well.
  EXPECT_TRUE(openDirAbsolute(t.path + "/real/sub"));
  // The same path that openDirPath refused above opens once following is allowed, so the refusal
  // was due to the link and not to a missing target.
  EXPECT_TRUE(openDirFollow(t.fd.get(), "dirlink/sub"));
  EXPECT_TRUE(openRegularRead(t.fd.get(), "filelink", /*noFollow=*/false));
  EXPECT_FALSE(t.exists("missing"));  // nothing was created through the dangling link
  EXPECT_EQ(*readDocument(t.fd.get(), "real/file", 10), "x");  // truncate through the link refused
}

TEST(Fs, FifoInPlaceOfADocumentNeverHangs) {
  TempDir t;
  ASSERT_EQ(::mkfifoat(t.fd.get(), "fifo", 0644), 0);

  // The FIFO has no writer, so a plain blocking open for reading would wait here forever.
  EXPECT_EQ(errorOf(openRegularRead(t.fd.get(), "fifo")), Error::NotRegularFile);
  auto doc = readDocument(t.fd.get(), "fifo", 100);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), Error::NotRegularFile);

  // Writing into a FIFO nobody reads fails at once instead of waiting for a reader.
  EXPECT_EQ(errorOf(createFile(t.fd.get(), "fifo", 0644, Create::Truncate)), Error::NoDevice);

  // openRead, unlike openRegularRead, accepts the FIFO; it is readAll that then turns it into an
  // empty result.
  auto fd = openRead(t.fd.get(), "fifo");
  ASSERT_TRUE(fd);
  auto data = readAll(fd->get(), 100);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "");
}

// Whatever stands in place of a document, a read of it never waits and never
// runs without end: it reads as no data, like an empty document.
TEST(Fs, NonRegularFilesReadAsNoData) {
  TempDir t;
  // Declared after `t`, so it is destroyed first, while the directory it put names into still
  // exists.
  test_support::StallingFiles stalling;
  stalling.fifoWithWriter(t.path + "/fifo with a writer");
  stalling.linkToTerminal(t.path + "/terminal");
  ASSERT_EQ(::symlinkat("/dev/zero", t.fd.get(), "endless device"), 0);
  for (const char* name : {"fifo with a writer", "terminal", "endless device"}) {
    SCOPED_TRACE(name);
    // Links must be followed here, since the device is reached through one; with the default this
    // open would be SymLinkLoop.
    auto fd = openRead(t.fd.get(), name, /*noFollow=*/false);
    ASSERT_TRUE(fd);
    // With this cap the size limit cannot end the read of the endless device; only the rule that
    // non-regular files hold no data does.
    auto data = readAll(fd->get(), SIZE_MAX);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, "");
    // Anything else that reads it finds no data instead of waiting for some.
    char byte;
    auto n = readSome(fd->get(), std::span<char>(&byte, 1));
    // Both an error and a count of 0 or 1 pass, because the three files answer differently:
    // /dev/zero really delivers a byte. What matters is that the call returns.
    EXPECT_TRUE(!n || *n <= 1);
    EXPECT_EQ(errorOf(openRegularRead(t.fd.get(), name, /*noFollow=*/false)), Error::NotRegularFile);
  }
}

TEST(Fs, ListingClassifiesUnknownEntriesWithoutFollowing) {
  TempDir t;
  t.file("file");
  t.dir("dir");
  t.link("dir", "link");
  ASSERT_EQ(::mkfifoat(t.fd.get(), "fifo", 0644), 0);

  struct Case {
    const char* name;
    // "link" points at a directory, so a stat that followed it would give Directory instead of
    // Symlink.
    Kind want;
  } cases[] = {{"file", Kind::File}, {"dir", Kind::Directory}, {"link", Kind::Symlink}, {"fifo", Kind::Other}};
  auto listed = listDir(t.fd.get());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 4u);  // no "." or ".."
  for (auto& c : cases) {
    // Passing DT_UNKNOWN forces the stat route even on a file system that reports types, while the
    // check of `it->kind` below covers whatever type the listing gave.
    auto k = entryKind(t.fd.get(), c.name, DT_UNKNOWN);
    ASSERT_TRUE(k) << c.name;
    EXPECT_EQ(*k, c.want) << c.name;
    auto it = std::find_if(listed->begin(), listed->end(), [&](const DirEntry& e) { return e.name == c.name; });
    ASSERT_NE(it, listed->end()) << c.name;
    EXPECT_EQ(it->kind, c.want) << c.name;
  }
  // Stands for an entry that disappears between being listed and being examined.
  auto gone = entryKind(t.fd.get(), "gone", DT_UNKNOWN);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), Error::FileNotFound);

  // A second listing of the same handle starts again from the beginning.
  EXPECT_EQ(listDir(t.fd.get())->size(), 4u);
}

TEST(Fs, RenamesAndLinks) {
  TempDir t;
  t.file("a", "A");
  t.file("b", "B");
  t.dir("d");

  // Both contents are read afterwards, since a refused rename must leave source and target as they
  // were.
  auto r = renameNoReplace(t.fd.get(), "a", t.fd.get(), "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::PathAlreadyExists);
  EXPECT_EQ(*readDocument(t.fd.get(), "a", 10), "A");
  EXPECT_EQ(*readDocument(t.fd.get(), "b", 10), "B");

  // "A" travels from "a" to "d/a" and then over "b", which leaves "d" empty and "b" holding "A".
  ASSERT_TRUE(renameNoReplace(t.fd.get(), "a", t.fd.get(), "d/a"));
  ASSERT_TRUE(renameReplace(t.fd.get(), "d/a", t.fd.get(), "b"));
  EXPECT_EQ(*readDocument(t.fd.get(), "b", 10), "A");

  // An exchange swaps a file and a directory in one step (tmpfs and ext4 offer it).
  auto swapped = renameExchange(t.fd.get(), "b", t.fd.get(), "d");
  // Tests only that the call did not fail. The bool inside says whether the file system offers an
  // exchange, and false is an accepted answer.
  ASSERT_TRUE(swapped);
  if (*swapped) {
    EXPECT_EQ(*readDocument(t.fd.get(), "d", 10), "A");
    // Swaps back so that "b" is a file again; the hard link below could not be made to a
    // directory.
    ASSERT_TRUE(renameExchange(t.fd.get(), "b", t.fd.get(), "d"));
  }
  auto missing = renameExchange(t.fd.get(), "b", t.fd.get(), "nothing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::FileNotFound);

  ASSERT_TRUE(hardLink(t.fd.get(), "b", t.fd.get(), "hard"));
  // Equal inode numbers show two names for one file rather than a copy.
  EXPECT_EQ(statNoFollow(t.fd.get(), "hard")->st_ino, statNoFollow(t.fd.get(), "b")->st_ino);

  // The text has ten bytes: a limit of 10 just admits it, while with a limit of 9 the tenth byte
  // read reveals that it is too long.
  t.link("0123456789", "ten");
  EXPECT_EQ(*readLink(t.fd.get(), "ten", 10), "0123456789");
  auto longer = readLink(t.fd.get(), "ten", 9);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), Error::NameTooLong);
}

TEST(Fs, DeleteTreeEmptiesReadOnlyDirectoriesAndLeavesLinkTargets) {
  TempDir outside;
  outside.file("keep", "K");
  TempDir t;
  // mkdtemp makes the directory with mode 0700, which would keep another user from creating
  // anything in it.
  ASSERT_EQ(::chmod(t.path.c_str(), 0777), 0);
  // Root empties a read-only directory without making it writable, which
  // would hide the fault.
  test_support::asOrdinaryUser([&] {
    int d = t.fd.get();
    auto file = [&](const char* name, mode_t mode) {
      auto f = createFile(d, name, mode);
      return f && writeAll(f->get(), "x");
    };
    ASSERT_TRUE(makeDir(d, "tree", 0755));
    ASSERT_TRUE(makeDir(d, "tree/ro", 0755));
    ASSERT_TRUE(makeDir(d, "tree/ro/inner", 0755));
    ASSERT_TRUE(file("tree/ro/inner/f", 0644));
    ASSERT_TRUE(file("tree/ro/g", 0444));
    ASSERT_TRUE(makeDir(d, "tree/locked", 0755));
    ASSERT_TRUE(file("tree/locked/h", 0644));
    ASSERT_TRUE(symLink(outside.path, d, "tree/ro/to-outside-dir"));
    ASSERT_TRUE(symLink(outside.path + "/keep", d, "tree/to-outside-file"));
    ASSERT_TRUE(::mkfifoat(d, "tree/fifo", 0644) == 0);
    // Modes are lowered only after the contents exist, as nothing can be created in a directory
    // without write permission.
    ASSERT_TRUE(changeModeAt(d, "tree/ro/inner", 0555));
    ASSERT_TRUE(changeModeAt(d, "tree/ro", 0555));
    // Mode 0 removes read and search permission too, so the directory can be neither listed nor
    // entered until its mode is changed.
    ASSERT_TRUE(changeModeAt(d, "tree/locked", 0));
    ASSERT_TRUE(symLink("tree", d, "treelink"));
    // A link to a tree is removed itself; the tree stays.
    ASSERT_TRUE(deleteTree(d, "treelink"));
    ASSERT_TRUE(statNoFollow(d, "tree/ro/g"));
    ASSERT_TRUE(deleteTree(d, "tree"));
  });
  EXPECT_TRUE(t.names().empty());
  // The tree held links to this directory and to its file; both must outlive the deletion.
  EXPECT_EQ(outside.names(), std::vector<std::string>{"keep"});
  EXPECT_EQ(*readDocument(outside.fd.get(), "keep", 10), "K");

  t.file("single");
  EXPECT_TRUE(deleteTree(t.fd.get(), "single"));
  auto missing = deleteTree(t.fd.get(), "single");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Error::FileNotFound);
}

// Moving a directory to another parent needs write permission on it; its
// owner moves a read-only one all the same, and its mode is back afterwards,
// after a failed move too.
TEST(Fs, ReadOnlyDirectoryMovesToAnotherParentAndKeepsItsMode) {
  TempDir t;
  ASSERT_EQ(::chmod(t.path.c_str(), 0777), 0);
  test_support::asOrdinaryUser([&] {
    int d = t.fd.get();
    auto modeIs = [&](const char* name, mode_t mode) {
      auto st = statNoFollow(d, name);
      // The mask drops the file type from st_mode and keeps the permission, set-id and sticky
      // bits.
      return st && (st->st_mode & 07777) == mode;
    };
    ASSERT_TRUE(makeDir(d, "from", 0755));
    ASSERT_TRUE(makeDir(d, "to", 0755));
    ASSERT_TRUE(makeDir(d, "to/full", 0755));
    // Makes "to/full" non-empty, which is what lets the replacing move below fail with
    // DirNotEmpty.
    ASSERT_TRUE(makeDir(d, "to/full/inner", 0755));
    ASSERT_TRUE(makeDir(d, "from/ro", 0755));
    ASSERT_TRUE(changeModeAt(d, "from/ro", 0555));
    // Shows that the plain rename really is refused, so the moves below prove something. Root
    // would pass the permission check, hence the condition.
    if (::geteuid() != 0) {
      auto plain = renameNoReplace(d, "from/ro", d, "to/ro");
      ASSERT_TRUE(!plain && plain.error() == Error::AccessDenied);
    }

    auto taken = moveDirNoReplace(d, "from/ro", d, "to/full");
    ASSERT_TRUE(!taken && taken.error() == Error::PathAlreadyExists);
    ASSERT_TRUE(modeIs("from/ro", 0555));
    auto full = moveDirReplace(d, "from/ro", d, "to/full");
    ASSERT_TRUE(!full && full.error() == Error::DirNotEmpty);
    ASSERT_TRUE(modeIs("from/ro", 0555));

    ASSERT_TRUE(moveDirNoReplace(d, "from/ro", d, "to/ro"));
    ASSERT_TRUE(modeIs("to/ro", 0555));
    // "from/ro" became free with the move before, so the replacing variant is used here without
    // anything to replace.
    ASSERT_TRUE(moveDirReplace(d, "to/ro", d, "from/ro"));
    ASSERT_TRUE(modeIs("from/ro", 0555));
    // A writable directory is moved as it is.
    ASSERT_TRUE(moveDirNoReplace(d, "to/full", d, "from/full"));
    ASSERT_TRUE(modeIs("from/full", 0755));
  });
}

TEST(Fs, DeleteTreeDeeperThanPathsAndDescriptorsReach) {
  // Deeper than PATH_MAX as a path and than a small descriptor limit (macOS
  // starts processes with 256) as open handles.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Restore {
    struct rlimit r;
    // Restores the limit even when an ASSERT returns early. As `t` is declared later, its cleanup
    // still runs under the low limit.
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &r); }
  } restore{saved};
  struct rlimit low = saved;
  // Takes the smaller value so that the limit is never raised, which could exceed the hard limit
  // and fail.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  TempDir t;
  // 2100 levels of two bytes make 4200 bytes, more than the 4096 of PATH_MAX.
  constexpr int kDepth = 2100;  // "d/" each: beyond PATH_MAX (4096)
  t.dir("deep");
  Fd cur = std::move(*openDir(t.fd.get(), "deep"));
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_TRUE(makeDir(cur.get(), "d", 0755));
    // True for i = 0, 1000 and 2000, so three levels hold a second directory beside "d" and the
    // deletion must come back to them or take them on the way.
    if (i % 1000 == 0) {
      ASSERT_TRUE(makeDir(cur.get(), "side", 0755));
    }
    // The child is opened through the old handle before the assignment replaces it, so the loop
    // does not pile up descriptors on the way down.
    cur = std::move(*openDir(cur.get(), "d"));
  }
  ASSERT_TRUE(writeFileAtomic(cur.get(), "leaf", "x", 0644));
  cur.reset();

  ASSERT_TRUE(deleteTree(t.fd.get(), "deep"));
  EXPECT_TRUE(t.names().empty());
}

TEST(Fs, WriteFileAtomicReplacesAndLeavesNothingBehind) {
  TempDir outside;
  outside.file("target", "outside");
  TempDir t;
  t.file("doc", "old");
  t.link(outside.path + "/target", "linked");

  ASSERT_TRUE(writeFileAtomic(t.fd.get(), "doc", "new", 0600));
  ASSERT_TRUE(writeFileAtomic(t.fd.get(), "fresh", "first", 0600));
  // A link at the name is replaced, never written through.
  ASSERT_TRUE(writeFileAtomic(t.fd.get(), "linked", "mine", 0600));
  EXPECT_EQ(*readDocument(t.fd.get(), "doc", 10), "new");
  EXPECT_EQ(*readDocument(t.fd.get(), "fresh", 10), "first");
  EXPECT_EQ(*readDocument(t.fd.get(), "linked", 10), "mine");
  EXPECT_EQ(*readDocument(outside.fd.get(), "target", 10), "outside");
  // "doc" was created with 0644, so the replacement carries the mode passed to the write and not
  // that of the old file.
  EXPECT_EQ(statNoFollow(t.fd.get(), "doc")->st_mode & 0777, 0600u);

  // A failed rename (a directory in the way) removes the temporary file.
  t.dir("busy");
  t.file("busy/x");
  // A file cannot be renamed over a directory, so the write gets as far as the commit and fails
  // there. The list of names checked further down shows that no temporary file stayed.
  auto r = writeFileAtomic(t.fd.get(), "busy", "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::IsDir);

  // An abandoned atomic file leaves nothing either.
  {
    auto f = AtomicFile::create(t.fd.get(), "never", 0600);
    ASSERT_TRUE(f);
    EXPECT_TRUE(isTempName(f->tempName())) << f->tempName();
    ASSERT_TRUE(writeAll(f->fd(), "partial"));
  }
  // Compares the whole directory, so a leftover under any name would show.
  EXPECT_EQ(t.names(), (std::vector<std::string>{"busy", "doc", "fresh", "linked"}));

  // Leftovers of killed writers go; links and directories with such names, and
  // other names, stay.
  t.file(".velmora-tmp-0123456789abcdef", "left over");
  t.link("doc", ".velmora-tmp-aaaaaaaaaaaaaaaa");
  t.dir(".velmora-tmp-bbbbbbbbbbbbbbbb");
  t.file(".velmora-tmp-notatempname", "kept");
  ASSERT_TRUE(removeTempFiles(t.fd.get()));
  EXPECT_EQ(t.names(), (std::vector<std::string>{".velmora-tmp-aaaaaaaaaaaaaaaa", ".velmora-tmp-bbbbbbbbbbbbbbbb",
                                                 ".velmora-tmp-notatempname", "busy", "doc", "fresh", "linked"}));

  // One whose writer is still at work stays, up to its commit.
  auto writing = AtomicFile::create(t.fd.get(), "doc", 0600);
  ASSERT_TRUE(writing);
  ASSERT_TRUE(writeAll(writing->fd(), "newest"));
  // The sweep runs in the same process as the writer. The lock still protects the file, because
  // flock belongs to an open file and not to a process.
  ASSERT_TRUE(removeTempFiles(t.fd.get()));
  EXPECT_TRUE(statNoFollow(t.fd.get(), writing->tempName()));
  ASSERT_TRUE(writing->commit());
  EXPECT_EQ(*readDocument(t.fd.get(), "doc", 10), "newest");
}

TEST(Fs, ReadAllCap) {
  TempDir t;
  t.file("five", "12345");
  // The cap is inclusive: five bytes pass with 5 and fail with 4. SIZE_MAX covers the cap at which
  // adding one would wrap round to 0.
  struct Case {
    std::size_t cap;
    bool ok;
  } cases[] = {{5, true}, {4, false}, {0, false}, {SIZE_MAX, true}};
  for (auto& c : cases) {
    auto fd = openRegularRead(t.fd.get(), "five");
    auto got = readAll(fd->get(), c.cap);
    EXPECT_EQ(got.has_value(), c.ok) << "file, cap " << c.cap;
    if (!c.ok) {
      EXPECT_EQ(got.error(), Error::StreamTooLong);
    }

    // A pipe is no document, whatever it holds: it reads as no data.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Five bytes fit into the pipe's buffer, so the write finishes although nobody is reading yet.
    ASSERT_TRUE(writeAll(p[1], "12345"));
    ::close(p[1]);
    Fd in(p[0]);
    got = readAll(in.get(), c.cap);
    // Succeeds even with a cap of 0, since no data can never exceed a cap.
    ASSERT_TRUE(got.has_value()) << "pipe, cap " << c.cap;
    EXPECT_EQ(*got, "") << "pipe, cap " << c.cap;
  }
}

TEST(Fs, CopyLockAndCreate) {
  TempDir t;
  std::string big(300000, 'z');
  // One odd byte in the middle makes a copy with misplaced blocks differ from the source.
  big[12345] = 'q';
  t.file("src", big);
  auto src = openRegularRead(t.fd.get(), "src");
  ASSERT_TRUE(copyFile(src->get(), t.fd.get(), "dst", 0755));
  EXPECT_EQ(*readDocument(t.fd.get(), "dst", big.size()), big);
  EXPECT_EQ(errorOf(createFile(t.fd.get(), "dst", 0644)), Error::PathAlreadyExists);

  // Two separate opens are needed: flock treats them as rivals even within one process, whereas a
  // duplicated descriptor would share the lock.
  auto a = openRead(t.fd.get(), "dst");
  auto b = openRead(t.fd.get(), "dst");
  ASSERT_TRUE(lockExclusiveNoWait(a->get()));
  auto second = lockExclusiveNoWait(b->get());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::WouldBlock);
}

TEST(Fs, PathText) {
  // Repeated slashes count as one, so "a//b" has the directory "a" and "//a" has "/". For "/"
  // alone there is no component, and both parts are empty.
  struct Case {
    std::string_view path, base, dir;
  } cases[] = {
      {"a/b/", "b", "a"}, {"/a", "a", "/"},   {"a", "a", ""},     {"/", "", ""},
      {"", "", ""},       {"a//b", "b", "a"}, {"//a", "a", "/"}, {"/x/y.app/", "y.app", "/x"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
  }
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  // Slashes on both sides of the seam collapse into one.
  EXPECT_EQ(joinPath("a/", "/b"), "a/b");
  // An empty first part adds no slash, which would turn a relative path into an absolute one.
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("/", "b"), "/b");

  for (auto name : {".velmora-tmp-0123456789abcdef", ".velmora-tmp-ffffffffffffffff"})
    EXPECT_TRUE(isTempName(name)) << name;
  // In order: 15 digits, 17 digits, upper-case digits, no prefix, a last character that is not
  // hexadecimal, and text before the prefix.
  for (auto name : {".velmora-tmp-0123456789abcde", ".velmora-tmp-0123456789abcdef0", ".velmora-tmp-0123456789ABCDEF",
                    "0123456789abcdef", ".velmora-tmp-0123456789abcdeg", "x.velmora-tmp-0123456789abcdef"})
    EXPECT_FALSE(isTempName(name)) << name;
}

}  // namespace
}  // namespace base::fs

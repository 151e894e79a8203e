/*
 * Rebuilds archives from extracted trees and compares them byte for byte, then damages such trees
 * and checks which error comes back and how many bytes reached the writer. A Breakage couples a
 * change with its expected error and stopping point. The table from breakages() runs through a
 * StringWriter first, then, joined by cases with two faults, through the discarding and memory
 * writers under several worker counts, with the StringWriter result as the reference. Each case
 * builds its own tree, since a change damages it for good. The last test feeds hashFile open
 * descriptors without a recipe.
 */
#include "extractor/archive_recipe/reconstruct.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/digest.h"
#include "extractor/archive_recipe/extracted_tree_fixture.h"
#include "tests/support/bundle_builder.h"
#include "tests/support/outcome.h"
#include "tests/support/workers.h"

namespace archive_recipe {
namespace {

using test_support::TempDir;

// The standard fixes the sequence of mt19937, so a seed gives the same bytes in every run. Each
// draw is 32 bits wide and the cast keeps the low 8. Files get different seeds so that mixed-up
// contents would change a digest.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A bundle with every kind of member, files around the read-buffer sizes, a
// name too long for a plain ustar header and a non-ASCII one.
void makeSourceTree(const std::string& app) {
  using test_support::writeFile;
  writeFile(app + "/Contents/Info.plist", "<plist>info</plist>\n");
  // 200000 is 390 blocks of 512 bytes plus 320, so the archive holds 192 bytes of padding after
  // the data.
  writeFile(app + "/Contents/MacOS/launcher", randomBytes(200000, 1), 0755);
  writeFile(app + "/Contents/Resources/empty", "");
  // 65536 is exactly 128 tar blocks, so no padding follows this file or the next one of twice the
  // size.
  writeFile(app + "/Contents/Resources/exact", randomBytes(65536, 2));
  writeFile(app + "/Contents/Resources/double", randomBytes(131072, 3));
  // The last byte sits at offset 3 * 1024 * 1024 + 4; the breakages below rely on that size.
  writeFile(app + "/Contents/Resources/large", randomBytes(3 * 1024 * 1024 + 5, 4));
  writeFile(app + "/Contents/Resources/caf\xC3\xA9.txt", "accent");
  // One component of 120 bytes exceeds the 100-byte name field by itself, so splitting the path at
  // a slash cannot make the directory's own entry fit.
  writeFile(app + "/Contents/Resources/" + std::string(120, 'n') + "/deep/file", "long name");
  test_support::makeDirs(app + "/Contents/Frameworks/F.framework/Versions/A");
  writeFile(app + "/Contents/Frameworks/F.framework/Versions/A/F", "framework");
  ASSERT_EQ(::symlink("A", (app + "/Contents/Frameworks/F.framework/Versions/Current").c_str()), 0);
  ASSERT_EQ(::symlink("Versions/Current/F", (app + "/Contents/Frameworks/F.framework/F").c_str()), 0);
  // Both names share one inode, so tar stores the data once and records the other name as a hard
  // link.
  ASSERT_EQ(::link((app + "/Contents/Info.plist").c_str(), (app + "/Contents/Resources/Info-copy.plist").c_str()), 0);
  test_support::makeDirs(app + "/Contents/Empty Dir");
}

// The file of the first path span at or below `prefix`.
const Entry& firstFileUnder(const ExtractedTree& t, std::string_view prefix) {
  // Spans are searched first because they follow archive order and name just the files whose data
  // is stored. The match is on plain text, so a prefix need not end at a slash.
  for (const Span& s : t.recipe.recipe.spans)
    if (s.path && s.path->starts_with(prefix))
      for (const Entry& e : t.recipe.recipe.entries)
        if (e.path == *s.path) return e;
  // FAIL() would not compile in a function that returns a value. The failure is recorded and the
  // first entry keeps the returned reference valid.
  ADD_FAILURE() << "no file under " << prefix;
  return t.recipe.recipe.entries.front();
}

TEST(Reconstruct, RebuildsGnuTarArchivesByteForByte) {
  const char* formats[][2] = {
      {"--format=gnu", "App.app"},
      {"--format=pax", "App.app"},
      {"--format=gnu", "./App.app"},  // members and hard-link targets start with "./"
  };
  for (auto& f : formats) {
    ExtractedTree t;
    t.build(makeSourceTree, f[0], f[1]);
    if (::testing::Test::HasFatalFailure()) return;
    StringWriter w;
    auto st = reconstruct(t.recipe.recipe, t.root, w);
    ASSERT_TRUE(st) << f[0] << " " << f[1] << ": " << extractor::errorName(st.error());
    // A plain comparison inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary
    // data.
    EXPECT_TRUE(w.out == t.archive) << f[0] << " " << f[1];
    DiscardWriter d;
    ASSERT_TRUE(reconstruct(t.recipe.recipe, t.root, d));
    EXPECT_EQ(d.count, t.archive.size());
  }
}

TEST(Reconstruct, LongLiteralSpanWithoutEntries) {
  // 200704 is 392 blocks of 512 bytes. No span names a file, so the working directory passed as
  // root supplies no contents.
  const std::string bytes = randomBytes(200704, 9);
  const std::string digest = base::toHex(base::Sha256::of(bytes));
  Recipe r;
  r.root = "A.app";
  r.archive_size = bytes.size();
  r.archive_sha256 = digest;
  r.spans = {{bytes, {}, bytes.size()}};
  StringWriter w;
  ASSERT_TRUE(reconstruct(r, base::fs::kCwd, w));
  EXPECT_TRUE(w.out == bytes);
}

// One way to damage a tree or its recipe. The change is applied after a successful build, and
// reconstruct must then return `error`.
struct Breakage {
  const char* name;
  std::function<void(ExtractedTree&)> change;
  Error error;
  // What the writer holds at the failure: everything before the file (none of
  // it written), everything up to its end, nothing, or the whole archive.
  enum { AtFileStart, AtFileEnd, Nothing, Everything } written;
  std::string file;  // the first file spanned at or below this path
};

// The lambdas capture by copy because the path strings here are gone by the time a test calls
// them.
std::vector<Breakage> breakages() {
  const std::string plist = "Contents/Info.plist";
  const std::string large = "Contents/Resources/large";
  return {
      {"one byte longer", [=](ExtractedTree& t) { test_support::writeFile(t.out(plist), "<plist>info</plist>\n!"); },
       Error::FileSizeMismatch, Breakage::AtFileStart, plist},
      {"one byte shorter",
       [=](ExtractedTree& t) { ASSERT_EQ(::truncate(t.out(large).c_str(), 3 * 1024 * 1024 + 4), 0); },
       Error::FileSizeMismatch, Breakage::AtFileStart, large},
      {"one byte changed", [=](ExtractedTree& t) { test_support::writeFile(t.out(plist), "<plist>info</plisT>\n"); },
       Error::FileHashMismatch, Breakage::AtFileEnd, plist},
      {"last byte of a large file changed",
       [=](ExtractedTree& t) {
         // Overwriting in place keeps the size, so the size check passes and the digest has to
         // catch it. The case needs the old byte to differ from 0x01.
         int fd = ::open(t.out(large).c_str(), O_WRONLY);
         ASSERT_EQ(::pwrite(fd, "\x01", 1, 3 * 1024 * 1024 + 4), 1);
         ::close(fd);
       },
       Error::FileHashMismatch, Breakage::AtFileEnd, large},
      {"missing file", [=](ExtractedTree& t) { ::unlink(t.out(plist).c_str()); }, Error::FileNotFound,
       Breakage::AtFileStart, plist},
      {"directory in its place",
       [=](ExtractedTree& t) {
         ::unlink(t.out(plist).c_str());
         ::mkdir(t.out(plist).c_str(), 0755);
       },
       Error::NotRegularFile, Breakage::AtFileStart, plist},
      {"symbolic link in its place",
       [=](ExtractedTree& t) {
         ::unlink(t.out(plist).c_str());
         // The link leads to the same contents through the other hard-link name, so following it
         // would rebuild the archive without an error.
         ASSERT_EQ(::symlink("Resources/Info-copy.plist", t.out(plist).c_str()), 0);
       },
       Error::SymLinkLoop, Breakage::AtFileStart, plist},
      {"fifo in its place",
       [=](ExtractedTree& t) {
         ::unlink(t.out(plist).c_str());
         // Opening a fifo for reading normally blocks until a writer appears, so a plain blocking
         // open would hang here.
         ASSERT_EQ(::mkfifo(t.out(plist).c_str(), 0644), 0);
       },
       Error::NotRegularFile, Breakage::AtFileStart, plist},
      {"linked directory on the way",
       [=](ExtractedTree& t) {
         // The moved files are intact and reachable through the link, so the refusal to pass a
         // linked directory is the sole cause of failure.
         sh("cp -a '" + t.out("Contents/Resources") + "' '" + t.out("Contents/R2") + "' && rm -rf '" +
            t.out("Contents/Resources") + "' && ln -s R2 '" + t.out("Contents/Resources") + "'");
       },
       Error::SymLinkLoop, Breakage::AtFileStart, "Contents/Resources/"},
      {"literal bytes differ from the archive's",
       [](ExtractedTree& t) {
         // Static, so the changed bytes outlive the lambda and are still there when reconstruct
         // reads the span. Flipping one bit keeps the length, which leaves the recipe valid and
         // just the whole digest wrong.
         static std::string copy;
         Span& s = t.recipe.recipe.spans.front();
         copy = std::string(*s.literal);
         copy[0] ^= 1;
         s.literal = copy;
       },
       Error::ArchiveHashMismatch, Breakage::Everything, ""},
      {"invalid recipe", [](ExtractedTree& t) { t.recipe.recipe.spans.pop_back(); }, Error::InvalidRecipe,
       Breakage::Nothing, ""},
  };
}

TEST(Reconstruct, ChecksSizesBeforeWritingAndDigestsAfter) {
  for (const auto& c : breakages()) {
    ExtractedTree t;
    t.build(makeSourceTree, "--format=gnu");
    if (::testing::Test::HasFatalFailure()) return;
    c.change(t);
    StringWriter w;
    auto st = reconstruct(t.recipe.recipe, t.root, w);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error(), c.error) << c.name << ": " << extractor::errorName(st.error());
    std::size_t expected = 0, intact = 0;  // bytes written, and how many of them must match the archive
    switch (c.written) {
      // tar_offset is where the file's data begins, so its header has already been written.
      case Breakage::AtFileStart: expected = intact = firstFileUnder(t, c.file).tar_offset; break;
      // A digest is known only after the last byte, so the damaged file is out in full but its
      // padding is not. For the 20-byte plist, expected is tar_offset + 20 and intact is
      // tar_offset.
      case Breakage::AtFileEnd:
        intact = firstFileUnder(t, c.file).tar_offset;
        expected = intact + firstFileUnder(t, c.file).size;
        break;
      case Breakage::Nothing: break;
      // intact stays 0 because the very first byte of the output differs from the archive.
      case Breakage::Everything: expected = t.archive.size(); break;
    }
    EXPECT_EQ(w.out.size(), expected) << c.name;
    EXPECT_TRUE(w.out.compare(0, intact, t.archive, 0, intact) == 0) << c.name;
  }
}

// Into memory and into nothing the files are read on worker threads; the
// first failure in span order is still the one the plain rebuild meets.
TEST(Reconstruct, ThreadedRebuildsFailLikeThePlainOne) {
  // Replaces the byte at offset 7 and keeps the size; in Info.plist that is the "i" of "info".
  auto changeByte = [](ExtractedTree& t, const std::string& rel) {
    int fd = ::open(t.out(rel).c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "\x01", 1, 7), 1);
    ::close(fd);
  };
  std::vector<Breakage> cases = breakages();
  // Error::Unexpected marks the case that must succeed. This test reads just the name, change and
  // error of a case.
  cases.push_back({"intact", [](ExtractedTree&) {}, Error::Unexpected, Breakage::Everything, ""});
  // Two faults: the one earlier in the archive counts.
  cases.push_back({"changed file before a missing one",
                   [&](ExtractedTree& t) {
                     // A missing file shows at the open, a changed one only after it has been
                     // read, so a worker may meet the later fault first.
                     changeByte(t, "Contents/Info.plist");
                     ::unlink(t.out("Contents/Resources/large").c_str());
                   },
                   Error::FileHashMismatch, Breakage::AtFileEnd, "Contents/Info.plist"});
  cases.push_back({"missing file before a changed one",
                   [&](ExtractedTree& t) {
                     ::unlink(t.out("Contents/Info.plist").c_str());
                     changeByte(t, "Contents/MacOS/launcher");
                   },
                   Error::FileNotFound, Breakage::AtFileStart, "Contents/Info.plist"});
  cases.push_back({"shorter file before a changed one",
                   [&](ExtractedTree& t) {
                     // Cut from 200000 to 100 bytes, the file fails on its size, before any
                     // digest.
                     ASSERT_EQ(::truncate(t.out("Contents/MacOS/launcher").c_str(), 100), 0);
                     changeByte(t, "Contents/Resources/large");
                   },
                   Error::FileSizeMismatch, Breakage::AtFileStart, "Contents/MacOS/launcher"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExtractedTree t;
    t.build(makeSourceTree, "--format=gnu");
    if (::testing::Test::HasFatalFailure()) return;
    c.change(t);
    StringWriter plain;
    std::string expected = test_support::outcome(reconstruct(t.recipe.recipe, t.root, plain));
    if (c.error != Error::Unexpected) {
      EXPECT_EQ(expected, extractor::errorName(c.error));
    }
    for (unsigned w : {1u, 2u, 8u}) {
      test_support::ScopedWorkers scoped(w);
      // Both writers are made anew for each worker count because their byte counts accumulate.
      DiscardWriter nothing;
      EXPECT_EQ(test_support::outcome(reconstruct(t.recipe.recipe, t.root, nothing)), expected) << w;
      // The buffer must have the full archive size, or the memory writer would report WriteFailed
      // in place of the expected outcome.
      std::string image(t.archive.size(), '\0');
      MemoryWriter memory(image.data(), image.size());
      auto r = reconstruct(t.recipe.recipe, t.root, memory);
      EXPECT_EQ(test_support::outcome(r), expected) << w;
      // A failed run leaves just a prefix, so contents and counts are compared after success
      // alone.
      if (r) {
        EXPECT_TRUE(image == t.archive) << w;
        EXPECT_EQ(memory.used(), t.archive.size());
        EXPECT_EQ(nothing.count, t.archive.size());
      }
    }
  }
}

TEST(HashFile, DigestsFromTheStartAndLeavesTheHandle) {
  TempDir tmp;
  // 1500000 is 32 times an odd number, so a read buffer of any larger power of two ends with a
  // partial read.
  const std::string data = randomBytes(1500000, 5);
  test_support::writeFile(tmp / "f", data);
  test_support::writeFile(tmp / "empty", "");
  int fd = ::open((tmp / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A reader that used the handle's own position would miss the first 1000 bytes.
  ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
  auto h = hashFile(fd, data.size());
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, base::toHex(base::Sha256::of(data)));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1000);  // position untouched, handle still open

  // The typed zero keeps the list to one element type; a bare 0 would be an int. It also shows
  // that 0 is no wildcard for an unknown size.
  for (std::uint64_t wrong : {data.size() + 1, data.size() - 1, std::uint64_t{0}}) {
    auto r = hashFile(fd, wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::FileSizeMismatch);
  }
  ::close(fd);

  int e = ::open((tmp / "empty").c_str(), O_RDONLY);
  auto he = hashFile(e, 0);
  // With size 0 there is nothing to read, and the result is the digest of no bytes.
  ASSERT_TRUE(he);
  EXPECT_EQ(*he, base::toHex(base::Sha256::of("")));
  ::close(e);

  int d = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY);
  auto hd = hashFile(d, 0);
  ASSERT_FALSE(hd);
  EXPECT_EQ(hd.error(), Error::FileSizeMismatch);
  // F_GETFD fails on a closed descriptor, so this proves that the error path also leaves the
  // handle to the caller.
  EXPECT_NE(::fcntl(d, F_GETFD), -1);
  ::close(d);
}

}  // namespace
}  // namespace archive_recipe

/*
 * Checks verifyTree against real trees on disk, each built from the same small bundle by the
 * fixture. The main test damages a fresh tree in one way per row and expects one exact error,
 * which also pins the order of the checks, as many changes break more than one rule. The other
 * tests cover directories the recipe only implies and a recipe that is itself invalid.
 */
#include "extractor/archive_recipe/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "extractor/archive_recipe/extracted_tree_fixture.h"
#include "tests/support/bundle_builder.h"

namespace archive_recipe {
namespace {

using test_support::writeFile;

// A small bundle with each kind of entry; "same" and "other" hold equal bytes.
void makeBundle(const std::string& app) {
  writeFile(app + "/Contents/Info.plist", "<plist/>\n");
  // 70000 bytes fill 136 tar blocks of 512 and 368 bytes of another, so a file of many blocks with
  // a padded end is covered.
  writeFile(app + "/Contents/MacOS/main", std::string(70000, 'm'), 0755);
  writeFile(app + "/Contents/Resources/a/b/c/deep", "deep");
  writeFile(app + "/Contents/Resources/same", "12345");
  writeFile(app + "/Contents/Resources/other", "12345");
  test_support::makeDirs(app + "/Contents/Empty");
  ASSERT_EQ(::symlink("MacOS/main", (app + "/Contents/current").c_str()), 0);
  ASSERT_EQ(::link((app + "/Contents/Info.plist").c_str(), (app + "/Contents/Resources/Info.plist").c_str()), 0);
}

// The zero value marks rows that must succeed, so no row can expect the error that has that
// number.
constexpr Error kPasses = Error{};

// One row: the name is printed when the row fails, and the change is applied to the extracted tree
// before it is verified.
struct Change {
  const char* name;
  std::function<void(ExtractedTree&)> change;
  Error error;
};

TEST(VerifyTree, FindsEveryDifference) {
  const Change cases[] = {
      {"untouched", [](ExtractedTree&) {}, kPasses},
      {"modes and times changed",
       [](ExtractedTree& t) {
         // The owner keeps read access, and search access to the directory, so only the comparison
         // of modes could fail here, and there is none.
         ASSERT_EQ(::chmod(t.out("Contents/MacOS/main").c_str(), 0600), 0);
         ASSERT_EQ(::chmod(t.out("Contents/Empty").c_str(), 0700), 0);
         sh("touch -d 2001-01-01 '" + t.out("Contents/Info.plist") + "' '" + t.out("Contents") + "'");
       },
       kPasses},
      {"extra file at the top", [](ExtractedTree& t) { writeFile(t.out("extra"), "x"); }, Error::UnexpectedStagedPath},
      {"extra file deep down", [](ExtractedTree& t) { writeFile(t.out("Contents/Resources/a/b/c/x"), ""); },
       Error::UnexpectedStagedPath},
      {"extra directory", [](ExtractedTree& t) { test_support::makeDirs(t.out("Contents/Empty/sub")); },
       Error::UnexpectedStagedPath},
      {"extra fifo", [](ExtractedTree& t) { ASSERT_EQ(::mkfifo(t.out("Contents/fifo").c_str(), 0644), 0); },
       Error::UnexpectedStagedPath},
      {"name in another case",
       [](ExtractedTree& t) {
         // On a case-sensitive file system this is both a missing and an extra path. Entries are
         // looked up before the tree is walked, so the missing one is reported.
         ASSERT_EQ(::rename(t.out("Contents/Empty").c_str(), t.out("Contents/empty").c_str()), 0);
       },
       Error::FileNotFound},
      {"missing file", [](ExtractedTree& t) { ASSERT_EQ(::unlink(t.out("Contents/Resources/same").c_str()), 0); },
       Error::FileNotFound},
      {"missing empty directory", [](ExtractedTree& t) { ASSERT_EQ(::rmdir(t.out("Contents/Empty").c_str()), 0); },
       Error::FileNotFound},
      {"changed byte", [](ExtractedTree& t) { writeFile(t.out("Contents/Resources/same"), "12346"); },
       Error::FileHashMismatch},
      {"changed link text",
       [](ExtractedTree& t) {
         // The new text is the right one less its last letter, so comparing only the bytes that
         // were read would let it pass.
         ASSERT_EQ(::unlink(t.out("Contents/current").c_str()), 0);
         ASSERT_EQ(::symlink("MacOS/mai", t.out("Contents/current").c_str()), 0);
       },
       Error::StagedLinkTargetMismatch},
      {"hard link replaced by a copy",
       [](ExtractedTree& t) {
         // The bytes equal the target's, so size and digest pass and only the inode differs.
         ASSERT_EQ(::unlink(t.out("Contents/Resources/Info.plist").c_str()), 0);
         writeFile(t.out("Contents/Resources/Info.plist"), "<plist/>\n");
       },
       Error::StagedHardlinkTargetMismatch},
      {"hard link replaced by other contents",
       [](ExtractedTree& t) {
         // Nine bytes, as many as the original, so the size check passes and the digest has to
         // find the change.
         ASSERT_EQ(::unlink(t.out("Contents/Resources/Info.plist").c_str()), 0);
         writeFile(t.out("Contents/Resources/Info.plist"), "<plisT>\n\n");
       },
       Error::FileHashMismatch},
      {"hard link to another file",
       [](ExtractedTree& t) {
         // "same" holds 5 bytes where the target has 9, so the size fails before the inodes are
         // compared.
         ASSERT_EQ(::unlink(t.out("Contents/Resources/Info.plist").c_str()), 0);
         ASSERT_EQ(::link(t.out("Contents/Resources/same").c_str(), t.out("Contents/Resources/Info.plist").c_str()), 0);
       },
       Error::FileSizeMismatch},
      {"symbolic link replaced by a directory",
       [](ExtractedTree& t) {
         ASSERT_EQ(::unlink(t.out("Contents/current").c_str()), 0);
         ASSERT_EQ(::mkdir(t.out("Contents/current").c_str(), 0755), 0);
       },
       Error::StagedEntryTypeMismatch},
      {"directory replaced by a file",
       [](ExtractedTree& t) {
         ASSERT_EQ(::rmdir(t.out("Contents/Empty").c_str()), 0);
         writeFile(t.out("Contents/Empty"), "");
       },
       Error::StagedEntryTypeMismatch},
      {"directory replaced by a link to one",
       [](ExtractedTree& t) {
         // The link leads to a real directory, so this row fails only if the entry is examined
         // without following it.
         ASSERT_EQ(::rmdir(t.out("Contents/Empty").c_str()), 0);
         ASSERT_EQ(::symlink("MacOS", t.out("Contents/Empty").c_str()), 0);
       },
       Error::StagedEntryTypeMismatch},
      {"file replaced by a directory",
       [](ExtractedTree& t) {
         // Rebuilding the archive has to open this file for its contents, so the error comes from
         // there and not from the later comparison of kinds.
         ASSERT_EQ(::unlink(t.out("Contents/Resources/same").c_str()), 0);
         ASSERT_EQ(::mkdir(t.out("Contents/Resources/same").c_str(), 0755), 0);
       },
       Error::NotRegularFile},
      {"directory on the way is a link",
       [](ExtractedTree& t) {
         // Every path still resolves through the link to the right contents. The tree is refused
         // only because links on the way are not followed.
         sh("mv '" + t.out("Contents") + "' '" + t.out("Real") + "' && ln -s Real '" + t.out("Contents") + "'");
       },
       Error::SymLinkLoop},
  };
  // Each row gets its own tree, so a change cannot leak into the next one.
  for (const auto& c : cases) {
    ExtractedTree t;
    t.build(makeBundle, "");
    // A fatal assertion inside build or makeBundle leaves only that function, so the test has to
    // stop itself.
    if (::testing::Test::HasFatalFailure()) return;
    c.change(t);
    auto st = verifyTree(t.recipe.recipe, t.root);
    if (c.error == kPasses) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(st) << c.name << ": " << extractor::errorName(st.error());
    } else {
      // Fatal, since error() below needs a failed status; a row that wrongly passes therefore ends
      // the whole table.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), c.error) << c.name << ": " << extractor::errorName(st.error());
    }
  }
}

// The recipe lists one deep file, and "Contents", "Contents/Resources", "a", "b" and "c" above it
// follow from its path. They must be accepted when present, yet another file inside one of them is
// still extra.
TEST(VerifyTree, UnlistedAncestorsAreDirectories) {
  ExtractedTree t;
  t.build(makeBundle, "--no-recursion", "App.app App.app/Contents/Resources/a/b/c/deep");
  if (::testing::Test::HasFatalFailure()) return;
  // The root directory was packed too but is not counted as an entry.
  ASSERT_EQ(t.recipe.recipe.entries.size(), 1u);
  EXPECT_TRUE(verifyTree(t.recipe.recipe, t.root));
  writeFile(t.out("Contents/Resources/x"), "");
  auto st = verifyTree(t.recipe.recipe, t.root);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::UnexpectedStagedPath);
}

// The tree has an extra file as well, so getting InvalidRecipe shows that the recipe is judged
// before the walk.
TEST(VerifyTree, ValidatesTheRecipeFirst) {
  ExtractedTree t;
  t.build(makeBundle, "");
  if (::testing::Test::HasFatalFailure()) return;
  t.recipe.recipe.schema_version = 2;
  writeFile(t.out("extra"), "x");
  auto st = verifyTree(t.recipe.recipe, t.root);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::InvalidRecipe);
}

}  // namespace
}  // namespace archive_recipe

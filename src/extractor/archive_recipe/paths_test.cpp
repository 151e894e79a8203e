/*
 * Exercises the text rules with tables of accepted and refused strings, and the openers against a
 * real temporary tree. That tree holds plain files, a FIFO and links, one of them leading outside
 * the root to a directory laid out so that following it would succeed. Handle counts taken before
 * and after calls show leaks, and inode numbers show whether two handles reach the same directory.
 * The walker tests use openParent as the reference for each answer.
 */
#include "extractor/archive_recipe/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/bundle_builder.h"

namespace archive_recipe {
namespace {

using test_support::TempDir;

struct PathCase {
  std::string path;
  bool ok;
};

TEST(ValidatePathFor, AcceptsOnlyArchivePaths) {
  std::string longest(4096, 'a');
  // Slashes land at 100, 200 and so on up to 4000, which leaves 95 bytes after the last one. The
  // path is thus exactly at the size limit with no empty component.
  for (std::size_t i = 100; i < longest.size(); i += 100) longest[i] = '/';
  // Only whole components "." and ".." are refused, so "..x" and ".hidden" pass. The case with an
  // embedded NUL gives its length explicitly, or the string would end at "a".
  const PathCase cases[] = {
      {"a", true},
      {"a/b", true},
      {"Contents/Info.plist", true},
      {longest, true},
      {"caf\xC3\xA9/x", true},           // two-byte UTF-8
      {"\xF0\x9F\x98\x80", true},        // four-byte UTF-8
      {"a b/.hidden/..x", true},
      {"", false},
      {std::string(4097, 'a'), false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {".", false},
      {"..", false},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x7F", false},
      {std::string("a\0b", 3), false},
      {"caf\xC3", false},                // truncated sequence
      {"\xC3(", false},                  // bad continuation
      {"\xC0\xAF", false},               // overlong "/"
      {"\xE0\x80\xAF", false},           // overlong, three bytes
      {"\xED\xA0\x80", false},           // surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xFF", false},
  };
  for (const auto& c : cases) {
    auto r = validatePathFor(c.path);
    EXPECT_EQ(r.has_value(), c.ok) << "path: " << c.path;
    // error() may be read only when the result holds no value, hence the second condition; a wrong
    // acceptance has already been reported above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), Error::InvalidArchivePath) << c.path;
    }
  }
}

struct LinkCase {
  std::string link;
  std::string target;
  bool ok;
};

TEST(ValidateLinkTargetFor, StaysWithinTheRoot) {
  // The link's own directory sets the starting depth: 1 for dir/link, 0 for link, 3 for
  // a/b/c/link. So ".." passes for the first and fails for the second, and the third may climb
  // three times but not four.
  const LinkCase cases[] = {
      {"dir/link", "x", true},
      {"dir/link", "./x", true},
      {"dir/link", "..", true},
      {"dir/link", "../x", true},
      {"dir/link", "a/../../b", true},
      {"dir/link", "../..", false},
      {"dir/link", "../../x", false},
      {"dir/link", "/x", false},
      {"dir/link", "x/", false},
      {"dir/link", "a//b", false},
      {"dir/link", "", false},
      {"dir/link", "a\\b", false},
      {"dir/link", "x\xC3", false},
      {"dir/link", std::string(4097, 'x'), false},
      {"link", ".", true},
      {"link", "a/b/../..", true},
      {"link", "..", false},
      {"link", "../x", false},
      {"link", "a/../..", false},
      {"a/b/c/link", "../../../x", true},
      {"a/b/c/link", "../../../../x", false},
      // Depth climbs again after a descent: ../x/../.. leaves depth 0 at its end.
      {"dir/link", "../x/../..", false},
      {"Versions/Current", "A", true},
  };
  for (const auto& c : cases) {
    auto r = validateLinkTargetFor(c.link, c.target);
    EXPECT_EQ(r.has_value(), c.ok) << c.link << " -> " << c.target;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), Error::InvalidLinkTarget) << c.link << " -> " << c.target;
    }
  }
}

// The listing includes the handle that opendir itself holds, so the number means something only as
// a difference between two calls.
int openFds() {
  int n = 0;
  DIR* d = ::opendir("/dev/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

struct stat statOf(int fd) {
  struct stat st{};
  ::fstat(fd, &st);
  return st;
}

class OpenTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // outside/b/file mirrors part of root/a/b/file, so link/b/file names a real file once the link
    // is followed. A refusal in the tests therefore comes from the link and not from a missing
    // name.
    test_support::makeDirs(tmp / "root/a/b");
    test_support::writeFile(tmp / "root/a/b/file", "contents");
    test_support::writeFile(tmp / "root/plain", "x");
    test_support::makeDirs(tmp / "outside/b");
    test_support::writeFile(tmp / "outside/b/file", "outside");
    ASSERT_EQ(::symlink((tmp / "outside").c_str(), (tmp / "root/link").c_str()), 0);
    ASSERT_EQ(::symlink("plain", (tmp / "root/filelink").c_str()), 0);
    // Opening a FIFO for reading normally blocks until a writer appears; none ever does here, so
    // an open without O_NONBLOCK would hang the test.
    ASSERT_EQ(::mkfifo((tmp / "root/fifo").c_str(), 0644), 0);
    root = ::open((tmp / "root").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
  }
  void TearDown() override { ::close(root); }

  TempDir tmp;
  // If an assertion stops SetUp early, TearDown still runs, and closing -1 merely fails with
  // EBADF.
  int root = -1;
};

TEST_F(OpenTree, ParentOfTopLevelNameIsANewHandleOfTheRoot) {
  auto fd = openParent(root, "x", false);
  ASSERT_TRUE(fd);
  // A distinct descriptor matters because the result closes its own when destroyed, and the
  // fixture still needs `root`.
  EXPECT_NE(fd->get(), root);
  EXPECT_EQ(statOf(fd->get()).st_ino, statOf(root).st_ino);
}

TEST_F(OpenTree, CreateMakesMissingDirectoriesAndToleratesExistingOnes) {
  // The first round makes both directories; the second finds them and goes through the branch that
  // tolerates PathAlreadyExists.
  for (int round = 0; round < 2; ++round) {
    auto fd = openParent(root, "new/deeper/leaf", true);
    ASSERT_TRUE(fd) << extractor::errorName(fd.error());
    struct stat st{};
    ASSERT_EQ(::stat((tmp / "root/new/deeper").c_str(), &st), 0);
    EXPECT_EQ(statOf(fd->get()).st_ino, st.st_ino);
  }
  // The last component is only a name to openParent, which makes the directories above it and
  // nothing else.
  EXPECT_FALSE(test_support::exists(tmp / "root/new/deeper/leaf"));
}

// Shared by three tests. `create` is read only by the parent-failure test, and `error` is compared
// only when the call fails, so rows that succeed carry Error{}.
struct OpenCase {
  const char* name;
  std::string path;
  bool create;
  Error error;
};

TEST_F(OpenTree, ParentFailuresCloseEverything) {
  // With create, plain/x and link/b/file both get past makeDir, because the name exists, and are
  // refused by the no-follow directory open instead. The invalid path is turned away before any
  // handle is opened.
  const OpenCase cases[] = {
      {"missing", "nope/x", false, Error::FileNotFound},
      {"file as directory", "plain/x", false, Error::NotDir},
      {"file as directory, create", "plain/x", true, Error::NotDir},
      {"linked component", "link/b/file", false, Error::SymLinkLoop},
      {"linked component, create", "link/b/file", true, Error::SymLinkLoop},
      {"invalid path", "a/../x", false, Error::InvalidArchivePath},
  };
  for (const auto& c : cases) {
    int before = openFds();
    auto r = openParent(root, c.path, c.create);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << extractor::errorName(r.error());
    // The failing rows stop at different depths, some after handles were opened, so an equal count
    // shows that the early returns release them.
    EXPECT_EQ(openFds(), before) << c.name;
  }
  EXPECT_FALSE(test_support::exists(tmp / "outside/b/x"));
}

TEST_F(OpenTree, RegularFileOnly) {
  auto ok = openRegularFile(root, "a/b/file");
  ASSERT_TRUE(ok);
  char buf[16];
  // "contents" is 8 bytes long, so a full read also confirms that the file inside the root was
  // opened.
  EXPECT_EQ(::read(ok->get(), buf, sizeof buf), 8);

  const OpenCase cases[] = {
      {"directory", "a/b", false, Error::NotRegularFile},
      {"fifo", "fifo", false, Error::NotRegularFile},
      {"device", "null", false, Error::NotRegularFile},
      {"symbolic link at the end", "filelink", false, Error::SymLinkLoop},
      {"symbolic link inside", "link/b/file", false, Error::SymLinkLoop},
      {"missing", "a/b/none", false, Error::FileNotFound},
  };
  // Device nodes can't be made in the temporary tree without privileges, so that row borrows
  // "null" from /dev, with this handle as its root.
  int dev = ::open("/dev", O_RDONLY | O_DIRECTORY);
  for (const auto& c : cases) {
    int before = openFds();
    // The view compares characters; comparing the two `const char*` values directly would compare
    // addresses.
    auto r = openRegularFile(std::string_view(c.name) == "device" ? dev : root, c.path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << extractor::errorName(r.error());
    EXPECT_EQ(openFds(), before) << c.name;
  }
  ::close(dev);
}

TEST_F(OpenTree, WalkerReusesSharedDirectoriesAndRefusesLinks) {
  ParentWalker w(root);
  // The order matters, since one walker serves all rows and carries its handles along: it stays in
  // a directory, moves up, returns to the root, meets a refused link, then must still find the
  // deep directory after that failure.
  const OpenCase cases[] = {
      {"deep", "a/b/file", false, Error{}},
      {"sibling", "a/b/other", false, Error{}},
      {"shallower", "a/x", false, Error{}},
      {"top", "plain", false, Error{}},
      {"linked component", "link/b/file", false, Error::SymLinkLoop},
      {"deep again", "a/b/file", false, Error{}},
  };
  for (const auto& c : cases) {
    auto r = w.parentOf(c.path);
    auto expected = openParent(root, c.path, false);
    ASSERT_EQ(r.has_value(), expected.has_value()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    EXPECT_EQ(statOf(*r).st_ino, statOf(expected->get()).st_ino) << c.name;
  }
}

// However deep the tree, a walker holds a few handles, and moving between
// far parts of it still finds the right directories.
TEST_F(OpenTree, WalkerHoldsFewHandlesOnADeepTree) {
  std::string deep;
  // Builds d0/d1/.../d29/, thirty nested directories against the four handles a walker may hold.
  for (int d = 0; d < 30; ++d) deep += "d" + std::to_string(d) + "/";
  test_support::makeDirs(tmp / ("root/" + deep));
  test_support::makeDirs(tmp / "root/a/x");
  // Taken before the walker exists, so every handle it keeps counts towards the limit below.
  int before = openFds();
  ParentWalker w(root);
  // A file name below the first `depth` directories of the chain.
  auto at = [](int depth) {
    std::string p;
    for (int d = 0; d < depth; ++d) p += "d" + std::to_string(d) + "/";
    return p + "f";
  };
  // From at(25) to at(2) the parent moves up 23 levels, far more than kHeld, so ancestors whose
  // handles were closed are needed again. The second at(30) comes after a visit to a/x and must
  // descend the whole chain anew.
  const std::string sub[] = {at(30), at(29), at(25), at(2), "a/x/f", at(30), "a/b/file", "plain"};
  for (const std::string& p : sub) {
    auto r = w.parentOf(p);
    ASSERT_TRUE(r) << p;
    auto expected = openParent(root, p, false);
    ASSERT_TRUE(expected) << p;
    EXPECT_EQ(statOf(*r).st_ino, statOf(expected->get()).st_ino) << p;
    // The reference handle is closed before counting, or it would be charged to the walker. `r` is
    // a borrowed descriptor that the walker already owns.
    expected->reset();
    EXPECT_LE(openFds() - before, static_cast<int>(ParentWalker::kHeld)) << p;
  }
}

}  // namespace
}  // namespace archive_recipe

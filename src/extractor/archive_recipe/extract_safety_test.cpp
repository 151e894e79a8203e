// Extraction never writes outside its destination: hostile archives against a
// sandbox that holds the destination and a victim directory beside it.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "extractor/archive_recipe/indexer.h"
#include "support/bundle_builder.h"
#include "support/outcome.h"
#include "support/tar_builder.h"

namespace archive_recipe {
namespace {

using test_support::TarBuilder;
using test_support::TempDir;

// The entry names of a directory as a set, so that order does not matter. A directory that cannot
// be opened or listed fails the test and gives an empty set.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  auto fd = base::fs::openDirFollow(base::fs::kCwd, dir);
  EXPECT_TRUE(fd) << dir;
  if (!fd) return out;
  auto list = base::fs::listDir(fd->get());
  EXPECT_TRUE(list) << dir;
  if (list)
    for (const auto& e : *list) out.insert(e.name);
  return out;
}

// Every symbolic link below `dir` whose target, followed, ends outside `dir`.
std::vector<std::string> escapingLinks(const std::string& dir) {
  // `nftw` takes a plain function pointer and no user data, so the callback cannot capture and
  // reaches its result through these statics. They point at locals of the current call, so calls
  // must not overlap.
  static std::vector<std::string>* found;
  static const std::string* inside;
  std::vector<std::string> result;
  found = &result;
  inside = &dir;
  ::nftw(
      dir.c_str(),
      [](const char* path, const struct stat*, int type, struct FTW*) {
        if (type != FTW_SL && type != FTW_SLN) return 0;
        char real[PATH_MAX];
        // The slash keeps a sibling such as "dest2" from passing as inside "dest", and the second
        // comparison admits a link to the directory itself. Dangling links have no real path and
        // are not counted. `dir` must itself be free of links, or inner targets would not match
        // it.
        if (::realpath(path, real) != nullptr && std::string(real).rfind(*inside + "/", 0) != 0 && real != *inside)
          found->push_back(path);
        return 0;
      },
      16, FTW_PHYS);
  return result;
}

// The destination and the victim are siblings, so one ".." too many from the destination is enough
// to reach the victim.
class ExtractSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::makeDirs(sandbox / "dest");
    test_support::writeFile(sandbox / "victim/secret", "secret");
  }

  // Extracts an archive held in memory into the destination and gives "ok" or the name of the
  // error, which the tables compare as text.
  std::string extract(const std::string& tar) {
    int dir = ::open((sandbox / "dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Destination dest;
    dest.dir = dir;
    MemoryReader reader(tar);
    auto r = indexStream(reader, std::nullopt, &dest);
    dest.root.reset();
    ::close(dir);
    return test_support::outcome(r);
  }

  // Nothing beside the destination changed, and no link leads out of it.
  void expectNothingOutside() {
    EXPECT_EQ(names(sandbox.path()), (std::set<std::string>{"dest", "victim"}));
    EXPECT_EQ(names(sandbox / "victim"), std::set<std::string>{"secret"});
    EXPECT_EQ(test_support::readFile(sandbox / "victim/secret"), "secret");
    struct stat st {};
    ASSERT_EQ(::stat((sandbox / "victim/secret").c_str(), &st), 0);
    // A hard link made inside the destination would leave the victim's names and content as they
    // were; only the link count, 2 instead of 1, would give it away.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(escapingLinks(sandbox / "dest"), std::vector<std::string>{});
  }

  TempDir sandbox;
};

// Each archive must fail with its own error, and the sandbox is checked even so, because entries
// before the bad one may already have been extracted.
TEST_F(ExtractSafety, HostileArchivesStayInside) {
  const std::string abs = sandbox / "victim/pwned";
  // Returns a new builder on each call, so no case inherits entries from another.
  auto app = [] { return TarBuilder().dir("App"); };
  // A link that climbs two levels while it names the root itself.
  auto upLink = [&] { return app().dir("App/x").dir("App/x/y").symlink("App/x/y/up", "../.."); };
  // Read as text, "x/y/up/../../victim" is "x/victim" and stays inside. Followed on disk, `up` is
  // App itself, the first ".." leads to the destination, the second to the sandbox, and the rest
  // names the victim. Link targets therefore have to be resolved through the links already in the
  // archive.
  struct Case {
    const char* name;
    std::string tar;
    const char* error;
  } cases[] = {
      {"parent path", TarBuilder().file("../victim/pwned", "x").end().bytes(), "InvalidArchivePath"},
      {"parent inside the root", app().file("App/../victim/pwned", "x").end().bytes(), "InvalidArchivePath"},
      {"deep parent", app().file("App/a/../../../victim/pwned", "x").end().bytes(), "InvalidArchivePath"},
      {"pax path climbing out", app().pax({{"path", "App/../../victim/pwned"}}).file("App/f", "x").end().bytes(),
       "InvalidArchivePath"},
      {"long name climbing out", app().longName("../victim/pwned").file("App/f", "x").end().bytes(),
       "InvalidArchivePath"},
      {"absolute path into the sandbox", TarBuilder().pax({{"path", abs}}).file("App/f", "x").end().bytes(),
       "InvalidArchivePath"},
      {"absolute path after the root", app().file("/App/f", "x").end().bytes(), "InvalidArchivePath"},
      {"link above the root, then a file through it",
       app().symlink("App/l", "../../victim").file("App/l/pwned", "x").end().bytes(), "InvalidLinkTarget"},
      {"absolute link", app().symlink("App/l", sandbox / "victim").end().bytes(), "InvalidLinkTarget"},
      {"climb through another link", upLink().symlink("App/esc", "x/y/up/../../victim").end().bytes(),
       "InvalidLinkTarget"},
      {"climb through a chain of links",
       upLink().symlink("App/x/y/hop", "up").symlink("App/esc", "x/y/hop/../../victim").end().bytes(),
       "InvalidLinkTarget"},
      {"file through an earlier escaping link",
       upLink().symlink("App/esc", "x/y/up/../../victim").file("App/esc/pwned", "x").end().bytes(),
       "NonDirectoryArchiveAncestor"},
      {"file through an earlier link", app().symlink("App/l", ".").file("App/l/f", "x").end().bytes(),
       "NonDirectoryArchiveAncestor"},
      {"hard link to another top-level name", app().hardlink("App/h", "victim/secret").end().bytes(),
       "InvalidLinkTarget"},
      {"hard link climbing out", app().hardlink("App/h", "App/../victim/secret").end().bytes(),
       "InvalidArchivePath"},
      {"hard link to an absolute path", app().hardlink("App/h", sandbox / "victim/secret").end().bytes(),
       "InvalidLinkTarget"},
      {"hard link to a parent path", app().hardlink("App/h", "./../victim/secret").end().bytes(),
       "InvalidLinkTarget"},
      {"hard link through an escaping link",
       upLink().symlink("App/esc", "x/y/up/../../victim").hardlink("App/h", "App/esc/secret").end().bytes(),
       "InvalidLinkTarget"},
      // On a volume that folds case or normalises names, contents/l is
      // Contents/l, a link to the root, and the last ".." climbs out of it.
      {"climb through a link named in another case",
       app().dir("App/Contents").symlink("App/Contents/l", "..").symlink("App/m", "contents/l/..").end().bytes(),
       "InvalidLinkTarget"},
      {"climb through a link named in another normal form",
       app().dir("App/Caf\xc3\xa9").symlink("App/Caf\xc3\xa9/l", "..").symlink("App/m", "Cafe\xcc\x81/l/..")
           .end().bytes(),
       "InvalidLinkTarget"},
      {"parent of a name the archive does not hold", app().symlink("App/m", "missing/..").end().bytes(),
       "InvalidLinkTarget"},
      {"parent of a file", app().file("App/f", "x").symlink("App/m", "f/..").end().bytes(), "InvalidLinkTarget"},
      {"parent of a link to a file",
       app().file("App/f", "x").symlink("App/lf", "f").symlink("App/m", "lf/..").end().bytes(), "InvalidLinkTarget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract(c.tar), c.error);
    expectNothingOutside();
    // A case that failed late may leave its App directory behind, and the next archive would then
    // be refused for the existing root instead of for its own fault.
    test_support::removeTree(sandbox / "dest");
    test_support::makeDirs(sandbox / "dest");
  }
}

// The root has to be created anew by the extraction, so whatever already has its name is an error,
// whether directory or link.
TEST_F(ExtractSafety, ExistingRootIsRefusedBeforeAnythingIsWritten) {
  std::string tar = TarBuilder().dir("App").file("App/f", "new").end().bytes();
  // A directory of the root's name, and a link of that name to the victim.
  test_support::writeFile(sandbox / "dest/App/f", "old");
  EXPECT_EQ(extract(tar), "PathAlreadyExists");
  EXPECT_EQ(test_support::readFile(sandbox / "dest/App/f"), "old");
  test_support::removeTree(sandbox / "dest/App");
  // Read from the destination, "../victim" is the victim directory. If the link were accepted as
  // the root, App/f would be written as victim/f, which the final check would find.
  ASSERT_EQ(::symlink("../victim", (sandbox / "dest/App").c_str()), 0);
  EXPECT_EQ(extract(tar), "PathAlreadyExists");
  ::unlink((sandbox / "dest/App").c_str());
  expectNothingOutside();
}

// The counterpart to the hostile cases: links through links and targets with ".." are accepted as
// long as they end inside the root.
TEST_F(ExtractSafety, LinksThatStayInsidePass) {
  // The framework layout of an app bundle: links through other links.
  std::string tar = TarBuilder()
                        .dir("App.app")
                        .dir("App.app/F.framework/Versions/A/Resources")
                        .file("App.app/F.framework/Versions/A/F", "binary", 0755)
                        .symlink("App.app/F.framework/Versions/Current", "A")
                        .symlink("App.app/F.framework/F", "Versions/Current/F")
                        .symlink("App.app/F.framework/Resources", "Versions/Current/Resources")
                        .symlink("App.app/up", "F.framework/Versions/Current/../../..")
                        .end()
                        .bytes();
  EXPECT_EQ(extract(tar), "ok");
  // Reads through two links: F leads to Versions/Current/F, and Current leads to A, where the file
  // lies.
  EXPECT_EQ(test_support::readFile(sandbox / "dest/App.app/F.framework/F"), "binary");
  char real[PATH_MAX];
  ASSERT_NE(::realpath((sandbox / "dest/App.app/up").c_str(), real), nullptr);
  // Current is Versions/A, so the three ".." of `up` go to Versions, F.framework and App.app. It
  // ends exactly at the root, the highest place a link may lead to.
  EXPECT_EQ(real, sandbox / "dest/App.app");
  expectNothingOutside();
}

}  // namespace
}  // namespace archive_recipe

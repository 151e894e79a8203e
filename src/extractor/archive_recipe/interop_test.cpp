// Archives written by GNU tar in each of its formats index to one recipe with
// and without extraction, and the extracted tree rebuilds the archive exactly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/digest.h"
#include "extractor/archive_recipe/indexer.h"
#include "extractor/archive_recipe/reconstruct.h"
#include "extractor/archive_recipe/verify.h"
#include "support/bundle_builder.h"

namespace archive_recipe {
namespace {

using test_support::makeDirs;
using test_support::TempDir;
using test_support::writeFile;

const auto pattern = test_support::pseudoRandomBytes;

// An app bundle with files around the block size, UTF-8 names, symbolic and
// hard links and a read-only directory; `longNames` adds a path longer than a
// ustar header can hold and a link target longer than its field.
void makeTree(const std::string& app, bool longNames) {
  writeFile(app + "/Contents/Info.plist", "<plist/>\n");
  writeFile(app + "/Contents/MacOS/launcher", pattern(70000, 1), 0755);
  // Seeds run from 2 to 8, so every size is generated from its own seed and none shares the
  // launcher's seed of 1.
  unsigned seed = 2;
  // Tar pads file data to 512-byte blocks. 511 bytes need 1 byte of padding, 512 need none and 513
  // need 511 more, while an empty file has a header and no data.
  for (std::size_t size : {0, 1, 511, 512, 513, 65536, 65537}) {
    writeFile(app + "/Contents/Resources/size-" + std::to_string(size), pattern(size, seed++));
  }
  // The literal is split before c and d because both are hex digits: unsplit, they would be read
  // as part of the preceding \x escape.
  writeFile(app + "/Contents/Resources/\xC3\xBCn\xC3\xAF" "c\xC3\xB6" "d\xC3\xA9 \xE5\x90\x8D\xE5\x89\x8D.txt", "utf-8");
  // Fits a ustar header only through its prefix field.
  writeFile(app + "/Contents/Resources/" + std::string(90, 'p') + "/" + std::string(95, 'n'), "prefixed");
  makeDirs(app + "/Contents/Frameworks/F.framework/Versions/A/Resources");
  writeFile(app + "/Contents/Frameworks/F.framework/Versions/A/F", "framework", 0755);
  // ASSERT_ macros return from the enclosing function without a value, so makeTree has to stay
  // void.
  ASSERT_EQ(::symlink("A", (app + "/Contents/Frameworks/F.framework/Versions/Current").c_str()), 0);
  ASSERT_EQ(::symlink("Versions/Current/F", (app + "/Contents/Frameworks/F.framework/F").c_str()), 0);
  ASSERT_EQ(::symlink("Versions/Current/Resources", (app + "/Contents/Frameworks/F.framework/Resources").c_str()), 0);
  // Both names share one inode, so tar stores the data under the name it meets first and a link
  // entry for the other.
  ASSERT_EQ(::link((app + "/Contents/Resources/size-513").c_str(), (app + "/Contents/Resources/hard").c_str()), 0);
  makeDirs(app + "/Contents/Empty");
  writeFile(app + "/Contents/ReadOnly/inside", "ro");
  // The mode is dropped only after the file inside exists, since an ordinary user cannot create
  // entries in a 0555 directory.
  ASSERT_EQ(::chmod((app + "/Contents/ReadOnly").c_str(), 0555), 0);
  if (longNames) {
    // From App.app down this path is 27+100+1+100+1+150 = 379 bytes, against at most 256 in a
    // ustar header. The link target below is 201 bytes, against a field of 100.
    std::string deep = app + "/Contents/Resources/" + std::string(100, 'a') + "/" + std::string(100, 'b');
    writeFile(deep + "/" + std::string(150, 'c'), "long");
    ASSERT_EQ(::symlink((std::string(100, 'a') + "/" + std::string(100, 'b')).c_str(),
                        (app + "/Contents/Resources/long-link").c_str()),
              0);
  }
}

// Uses lstat, so a symbolic link would report its own mode. The mask keeps the permission, setuid,
// setgid and sticky bits and drops the file type.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Opens the archive anew on every call, so each pass starts at byte 0. The descriptor is declared
// before the reader that uses it and therefore outlives it.
Result<Owned> indexFile(const std::string& path, std::optional<std::uint64_t> expected, Destination* dest) {
  base::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd.valid()) << path;
  FdReader reader(fd.get());
  return indexStream(reader, expected, dest);
}

struct Format {
  // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* flags;
  const char* member;  // as named on the tar command line
  // False for ustar, where tar cannot store the overlong names and would exit with an error.
  bool longNames;
};

class GnuTarInterop : public ::testing::TestWithParam<Format> {};

TEST_P(GnuTarInterop, IndexExtractRebuildVerify) {
  const Format& f = GetParam();
  TempDir tmp;
  makeTree(tmp / "src/App.app", f.longNames);
  const std::string archive = tmp / "app.tar";
  // -C makes the member relative to src, so no temporary path enters the archive. The single
  // quotes hold as long as the temporary path contains none itself.
  std::string cmd = std::string("tar ") + f.flags + " -cf '" + archive + "' -C '" + (tmp / "src") + "' " + f.member;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const std::string bytes = test_support::readFile(archive);

  auto indexed = indexFile(archive, std::nullopt, nullptr);
  ASSERT_TRUE(indexed) << extractor::errorName(indexed.error());
  auto bounded = indexFile(archive, bytes.size(), nullptr);
  ASSERT_TRUE(bounded) << extractor::errorName(bounded.error());
  makeDirs(tmp / "out");
  base::fs::Fd out(::open((tmp / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Destination dest;
  // Only dir is set here. The extracting pass supplies root, which the rebuild and the
  // verification below read from, so it has to run before them.
  dest.dir = out.get();
  auto extracted = indexFile(archive, std::nullopt, &dest);
  ASSERT_TRUE(extracted) << extractor::errorName(extracted.error());

  const Recipe& r = extracted->recipe;
  EXPECT_EQ(r, indexed->recipe);
  EXPECT_EQ(r, bounded->recipe);
  // The root is the same when the member was given as ./App.app: the leading ./ is not part of it.
  EXPECT_EQ(r.root, "App.app");
  EXPECT_EQ(r.archive_size, bytes.size());
  EXPECT_EQ(r.archive_sha256, base::toHex(base::Sha256::of(bytes)));

  StringWriter rebuilt;
  auto st = reconstruct(r, dest.root.get(), rebuilt);
  ASSERT_TRUE(st) << extractor::errorName(st.error());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both binary archives.
  EXPECT_TRUE(rebuilt.out == bytes);
  auto verified = verifyTree(r, dest.root.get());
  EXPECT_TRUE(verified) << extractor::errorName(verified.error());

  // The recipe must also survive being written as text and parsed back, with no field changed.
  auto reread = parse(stringifyToString(r));
  ASSERT_TRUE(reread) << extractor::errorName(reread.error());
  EXPECT_EQ(reread->recipe, r);

  // The empty string stands for the bundle directory itself, because rel is appended directly to
  // the App.app path.
  for (const char* rel : {"", "/Contents/ReadOnly", "/Contents/MacOS/launcher", "/Contents/Resources/size-1",
                          "/Contents/Frameworks/F.framework/Versions/A/F"}) {
    EXPECT_EQ(modeOf(tmp / "out/App.app" + rel), modeOf(tmp / "src/App.app" + rel)) << rel;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, GnuTarInterop,
                         ::testing::Values(Format{"gnu", "--format=gnu", "App.app", true},
                                           Format{"gnu_from_inside", "--format=gnu", "./App.app", true},
                                           Format{"ustar", "--format=ustar", "App.app", false},
                                           Format{"pax", "--format=pax", "App.app", true},
                                           Format{"pax_from_inside", "--format=pax", "./App.app", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace archive_recipe

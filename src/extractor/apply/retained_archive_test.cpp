// The retained-archive reader on hand-made and GNU tar archives.
#include "extractor/apply/retained_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/bundle_builder.h"
#include "support/installer_builder.h"
#include "support/tar_builder.h"

namespace extractor {
namespace {

using namespace test_support;

// What one run left behind, copied into strings so that it can be compared after the directories
// are gone.
struct Extracted {
  std::string outcome;
  std::vector<std::string> tree;
  std::string err;
  std::vector<std::pair<std::string, std::string>> contents;  // every regular file
  std::vector<std::pair<std::string, mode_t>> modes;
};

// Unpacks `bytes` into "stage" inside a directory owned by the caller, which lets a test place
// other things beside the staging directory and look at them afterwards.
Extracted extractIn(const TempDir& dir, const std::string& bytes) {
  writeFile(dir / "a.tar", bytes);
  makeDirs(dir / "stage");
  int archive = ::open((dir / "a.tar").c_str(), O_RDONLY | O_CLOEXEC);
  int stage = ::open((dir / "stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(archive, 0);
  EXPECT_GE(stage, 0);
  Extracted e;
  ::testing::internal::CaptureStderr();
  auto r = extractRetainedUpdateTar(archive, stage);
  e.err = ::testing::internal::GetCapturedStderr();
  ::close(archive);
  ::close(stage);
  e.outcome = r ? "ok" : std::string(errorName(r.error()));
  e.tree = listTree(dir / "stage");
  // Links are listed as "name -> target", a path that lstat() does not find, and directories fail
  // the S_ISREG test, so regular files alone get contents and modes.
  for (const std::string& p : e.tree) {
    struct stat st {};
    if (::lstat((dir / "stage/" + p).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      e.contents.emplace_back(p, readFile(dir / "stage/" + p));
      // Keeps the set-id and sticky bits in view, so a test would notice if the reader had applied
      // them.
      e.modes.emplace_back(p, st.st_mode & 07777);
    }
  }
  return e;
}

Extracted extract(const std::string& bytes) {
  TempDir dir;
  return extractIn(dir, bytes);
}

// Changes the size field and nothing else, so that a link or directory header can claim data, or a
// claim can differ from what follows.
TarHeader withSize(TarHeader h, std::uint64_t size) {
  h.size = tarOctal(size, 12);
  return h;
}

// One archive and its expected outcome, "ok" or an error name. `tree` must be the complete
// listing, while `contents` may name just the files worth comparing.
struct Case {
  const char* label;
  std::string archive;
  const char* expected;
  std::vector<std::string> tree = {};
  std::vector<std::pair<std::string, std::string>> contents = {};
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class RetainedArchive : public ::testing::TestWithParam<Case> {};

TEST_P(RetainedArchive, Extracts) {
  const Case& c = GetParam();
  Extracted e = extract(c.archive);
  EXPECT_EQ(e.outcome, c.expected);
  // On failure the tree is not compared: the reader leaves behind whatever it had written before
  // the error.
  if (std::string(c.expected) == "ok") {
    EXPECT_EQ(e.tree, c.tree);
    for (const auto& want : c.contents) {
      auto it = std::find_if(e.contents.begin(), e.contents.end(), [&](auto& kv) { return kv.first == want.first; });
      ASSERT_NE(it, e.contents.end()) << want.first;
      EXPECT_EQ(it->second, want.second) << want.first;
    }
  }
}

// Letters that depend on their position: index 0 gives 'a', 1 gives 'h', and 13 gives (91 + 1) %
// 26 = 14, 'o'. The i / 13 term stretches the pattern to 338 bytes, so data shifted by a 512-byte
// block or a 4096-byte window does not look the same.
std::string big(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// The sixth byte of the magic is a space where the reader wants a NUL, so the prefix must be
// ignored and the file be called "name".
TarHeader gnuHeaderWithPrefix() {
  TarHeader h = TarHeader::file("name", 1);
  h.magic = "ustar ";
  h.version = " ";
  h.prefix = "pre";
  return h;
}

// Has the magic with the NUL, so the prefix is joined on with a slash to give "pre/dir/file", and
// both parents have to be made.
TarHeader posixHeaderWithPrefix() {
  TarHeader h = TarHeader::file("file", 1);
  h.prefix = "pre/dir";
  return h;
}

// The name serves as the row's label too. Its check comes before anything is created for the
// entry.
Case traversal(const char* name) {
  return {name, TarBuilder().file(name, "x").end().bytes(), "PathTraversal"};
}

// The extended-header rows sit on either side of the limit: 3584 bytes of data fill the window
// exactly with their header, and 3585 are padded to 4096 and refused. In the first of them the
// 2000-byte file ends at offset 512 + 2048 = 2560, below the point where the window compacts by
// itself, so the row passes only through the forced refill.
INSTANTIATE_TEST_SUITE_P(
    Table, RetainedArchive,
    ::testing::Values(
        Case{"bundle_tree",
             TarBuilder()
                 .dir("App.app/")
                 .dir("App.app/Contents/")
                 .file("App.app/Contents/a", "hello")
                 .file("App.app/Contents/empty", "")
                 .symlink("App.app/Contents/Current", "A")
                 .end()
                 .bytes(),
             "ok",
             {"App.app/", "App.app/Contents/", "App.app/Contents/Current -> A", "App.app/Contents/a",
              "App.app/Contents/empty"},
             {{"App.app/Contents/a", "hello"}, {"App.app/Contents/empty", ""}}},
        Case{"parents_made_for_files", TarBuilder().file("a/b/c", "x").end().bytes(), "ok", {"a/", "a/b/", "a/b/c"}},
        Case{"large_file_streams_through_the_window", TarBuilder().file("f", big(300000)).file("g", "tail").end().bytes(),
             "ok", {"f", "g"}, {{"f", big(300000)}, {"g", "tail"}}},
        Case{"ends_after_directory_header", TarBuilder().file("f", "x").dir("d/").bytes(), "ok", {"d/", "f"}},
        Case{"ends_after_symlink_header", TarBuilder().symlink("l", "t").bytes(), "ok", {"l -> t"}},
        Case{"ends_after_file_padding", TarBuilder().file("f", big(5000)).bytes(), "ok", {"f"}, {{"f", big(5000)}}},
        Case{"bytes_after_end_marker_ignored", TarBuilder().file("f", "x").end(1).raw(big(700)).bytes(), "ok", {"f"}},
        Case{"empty_archive", "", "ok", {}},
        Case{"stream_of_100_bytes", std::string(100, 'x'), "UnexpectedEndOfStream"},
        Case{"file_data_cut", TarBuilder().header(TarHeader::file("f", 1000)).raw(big(600)).bytes(), "UnexpectedEndOfStream"},
        Case{"file_padding_cut", TarBuilder().header(TarHeader::file("f", 5)).raw("hello").bytes(), "UnexpectedEndOfStream"},
        Case{"symlink_data_cut", TarBuilder().header(withSize(TarHeader::symlink("l", "t"), 3)).raw("abc").bytes(),
             "UnexpectedEndOfStream"},
        traversal("../x"), traversal("a/../../x"), traversal("a\\..\\x"), traversal("/etc/x"), traversal("\\x"),
        traversal("C:x"), traversal("a/.."),
        Case{"dot_and_doubled_separators", TarBuilder().file("a/./b", "1").file("a//c", "2").end().bytes(), "ok",
             {"a/", "a/b", "a/c"}},
        Case{"backslash_is_part_of_a_name", TarBuilder().file("a\\b", "1").end().bytes(), "ok", {"a\\b"}},
        Case{"gnu_magic_ignores_prefix", TarBuilder().header(gnuHeaderWithPrefix()).data("x").end().bytes(), "ok", {"name"}},
        Case{"posix_prefix_joins_name", TarBuilder().header(posixHeaderWithPrefix()).data("x").end().bytes(), "ok",
             {"pre/", "pre/dir/", "pre/dir/file"}},
        Case{"pax_records_have_no_effect",
             TarBuilder().pax({{"path", "other"}, {"size", "999"}, {"linkpath", "z"}}).file("f", "abc").end().bytes(), "ok",
             {"f"}, {{"f", "abc"}}},
        Case{"global_pax_skipped", TarBuilder().pax({{"comment", "c"}}, 'g').file("f", "abc").end().bytes(), "ok", {"f"}},
        Case{"extended_header_filling_the_look_ahead_anywhere",
             TarBuilder().file("f", big(2000)).paxData(std::string(3584, 'p')).file("g", "z").end().bytes(), "ok",
             {"f", "g"}, {{"g", "z"}}},
        Case{"extended_header_too_big", TarBuilder().paxData(std::string(3585, 'p')).file("g", "z").end().bytes(),
             "TarHeadersTooBig"},
        Case{"extended_header_data_cut", TarBuilder().header(TarHeader::extension('x', 100)).bytes(), "UnexpectedEndOfStream"},
        Case{"hard_link_unsupported", TarBuilder().file("f", "x").hardlink("g", "f").end().bytes(), "TarUnsupportedFileType"},
        Case{"gnu_long_name_unsupported", TarBuilder().longName(std::string(120, 'n')).file("f", "x").end().bytes(),
             "TarUnsupportedFileType"},
        Case{"fifo_unsupported", [] {
               // A plain header turned into a type that the reader does not handle; it must fail
               // and not be passed over.
               TarHeader h = TarHeader::file("p", 0);
               h.type = '6';
               return TarBuilder().header(h).end().bytes();
             }(), "TarUnsupportedFileType"},
        Case{"directory_size_consumes_nothing",
             TarBuilder().header(withSize(TarHeader::dir("d/"), 512)).file("d/f", "x").end().bytes(), "ok", {"d/", "d/f"}},
        Case{"symlink_data_skipped",
             TarBuilder().header(withSize(TarHeader::symlink("l", "t"), 3)).data("abc").file("f", "x").end().bytes(), "ok",
             {"f", "l -> t"}},
        Case{"size_with_trailing_space", [] {
               TarHeader h = TarHeader::file("f", 0);
               // Eleven digits and a space fill the field with no NUL; the space is trimmed and
               // the size is 3.
               h.size = "00000000003 ";
               return TarBuilder().header(h).data("abc").end().bytes();
             }(), "ok", {"f"}, {{"f", "abc"}}},
        Case{"size_not_octal", [] {
               TarHeader h = TarHeader::file("f", 0);
               // The leading zeros are skipped, then '9' is refused as a digit outside 0 to 7.
               h.size = "00000000009";
               return TarBuilder().header(h).end().bytes();
             }(), "InvalidCharacter"},
        Case{"link_replaces_file", TarBuilder().file("l", "x").symlink("l", "target").end().bytes(), "ok",
             {"l -> target"}},
        Case{"file_at_a_link_name", TarBuilder().symlink("f", "elsewhere").file("f", "x").end().bytes(), "SymLinkLoop"},
        Case{"file_without_name", TarBuilder().header(TarHeader::file("", 1)).data("x").end().bytes(), "FileNotFound"}));

TEST(RetainedArchiveModes, FileModesAreMaskedAndDefaulted) {
  // With no umask in the way, the modes on disk are the ones the reader asked for. The old mask is
  // put back after the extraction.
  const mode_t saved = ::umask(0);
  auto withMode = [](const char* name, std::string mode) {
    TarHeader h = TarHeader::file(name, 0);
    h.mode = std::move(mode);
    return h;
  };
  std::string tar = TarBuilder()
                        .header(withMode("octal644", tarOctal(0644, 8)))
                        .header(withMode("blank", ""))
                        .header(withMode("garbage", "rwxr-x"))
                        .header(withMode("setuid", tarOctal(04755, 8)))
                        .header(withMode("spaces", "755 \0"))
                        .end()
                        .bytes();
  Extracted e = extract(tar);
  ::umask(saved);
  ASSERT_EQ(e.outcome, "ok");
  // In the order of the listing, not of the archive. The blank field has no digits and "rwxr-x"
  // does not parse, so both fall back to 0666; 04755 & 0777 leaves 0755; and "755 " loses its
  // trailing space.
  std::vector<std::pair<std::string, mode_t>> want = {
      {"blank", 0666}, {"garbage", 0666}, {"octal644", 0644}, {"setuid", 0755}, {"spaces", 0755}};
  EXPECT_EQ(e.modes, want);
}

// An absolute target and one that climbs out of the staging directory are both stored as written.
// The reader's rule concerns going through links, not where they point.
TEST(RetainedArchiveLinks, TargetsAreCreatedUnchecked) {
  TempDir dir;
  Extracted e = extractIn(dir, TarBuilder().symlink("l", "/etc/passwd").symlink("m", "../..").end().bytes());
  ASSERT_EQ(e.outcome, "ok");
  for (auto [name, target] : {std::pair{"l", "/etc/passwd"}, std::pair{"m", "../.."}}) {
    // readlink() adds no terminator; the zeroed buffer, with one byte held back, supplies it.
    char buf[64] = {};
    ASSERT_GT(::readlink((dir / "stage/" + name).c_str(), buf, sizeof buf - 1), 0) << name;
    EXPECT_STREQ(buf, target);
  }
}

// The name "l" belongs to a directory with a file in it, so the first attempt fails, the removal
// fails too, and the second attempt reports that the path exists. Extraction then goes on, as the
// file "after" shows.
TEST(RetainedArchiveLinks, LinkThatCannotReplaceItsNameIsOnlyAWarning) {
  std::string tar =
      TarBuilder().dir("l/").file("l/x", "y").symlink("l", "t").file("after", "z").end().bytes();
  Extracted e = extract(tar);
  EXPECT_EQ(e.outcome, "ok");
  EXPECT_EQ(e.tree, (std::vector<std::string>{"after", "l/", "l/x"}));
  EXPECT_EQ(e.err, "Warning: Could not create symlink l -> t: error.PathAlreadyExists\n");
}

TEST(RetainedArchiveLinks, NothingIsWrittenThroughALinkedParent) {
  TempDir dir;
  makeDirs(dir / "outside");
  // The link itself is created. When "lib/x" needs its parent, making "lib" finds the name taken
  // and opening it without following the link fails, so nothing reaches "outside".
  std::string tar = TarBuilder().symlink("lib", dir / "outside").file("lib/x", "x").end().bytes();
  Extracted e = extractIn(dir, tar);
  EXPECT_EQ(e.outcome, "NotDir");
  EXPECT_EQ(listTree(dir / "outside"), std::vector<std::string>{});
  // The same for a directory entry, whose own path is opened component by component and meets the
  // link at "d".
  tar = TarBuilder().symlink("d", dir / "outside").dir("d/sub/").end().bytes();
  // The first run left its link in the staging directory; extractIn() makes the directory again,
  // empty.
  removeTree(dir / "stage");
  e = extractIn(dir, tar);
  EXPECT_EQ(e.outcome, "NotDir");
  EXPECT_EQ(listTree(dir / "outside"), std::vector<std::string>{});
}

// The kind of descriptor is checked before any read. Nothing is written to the pipe and its write
// end stays open, so a reader that tried it would block here.
TEST(RetainedArchiveInput, ArchiveMustBeARegularFile) {
  TempDir dir;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int stage = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto r = extractRetainedUpdateTar(p[0], stage);
  ::close(p[0]);
  ::close(p[1]);
  ::close(stage);
  ASSERT_FALSE(r);
  EXPECT_EQ(errorName(r.error()), "Streaming");
}

// Archives written by GNU tar in each of its formats unpack to the tree they
// were made from, contents and permission bits included.
TEST(RetainedArchiveInterop, GnuTarFormats) {
  // Lets the source files get exactly the modes given below, and the unpacked ones exactly those
  // stored in the archive.
  const mode_t saved = ::umask(0);
  TempDir dir;
  const std::string src = dir / "src";
  writeFile(src + "/Demo.app/Contents/MacOS/launcher", "#!/bin/sh\n", 0755);
  writeFile(src + "/Demo.app/Contents/Resources/big.bin", big(200000), 0644);
  writeFile(src + "/Demo.app/Contents/Resources/empty", "", 0600);
  makeDirs(src + "/Demo.app/Contents/Frameworks/F.framework/Versions/A");
  writeFile(src + "/Demo.app/Contents/Frameworks/F.framework/Versions/A/F", big(1234), 0755);
  // The second link leads through this one. Neither target has to exist when its link is unpacked,
  // so the order of entries in the archive does not matter.
  ASSERT_EQ(::symlink("A", (src + "/Demo.app/Contents/Frameworks/F.framework/Versions/Current").c_str()), 0);
  ASSERT_EQ(::symlink("Versions/Current/F", (src + "/Demo.app/Contents/Frameworks/F.framework/F").c_str()), 0);
  // The listing includes link targets, so comparing it covers the links as well as the names.
  const auto want = listTree(src);
  for (const char* format : {"gnu", "ustar", "pax"}) {
    // Run from inside `src` so that the stored names begin with "Demo.app", as they do in the
    // listing.
    shell("cd " + shellQuote(src) + " && tar --format=" + format + " -cf " + shellQuote(dir / "a.tar") + " Demo.app");
    // A new directory for each format, so that no file from the round before can stand in for a
    // missing one.
    TempDir out;
    Extracted e = extractIn(out, readFile(dir / "a.tar"));
    EXPECT_EQ(e.outcome, "ok") << format;
    EXPECT_EQ(e.tree, want) << format;
    for (const auto& [path, content] : e.contents) {
      EXPECT_EQ(content, readFile(src + "/" + path)) << format << " " << path;
      struct stat st {};
      ASSERT_EQ(::stat((src + "/" + path).c_str(), &st), 0);
      auto m = std::find_if(e.modes.begin(), e.modes.end(), [&](auto& kv) { return kv.first == path; });
      // Masked like the reader's own modes, which keep the permission bits alone.
      EXPECT_EQ(m->second, st.st_mode & 0777) << format << " " << path;
    }
  }
  ::umask(saved);
}

}  // namespace
}  // namespace extractor

/*
 * Builds tar streams in memory with TarBuilder, feeds them to indexStream through readers that
 * give whole, short or failing reads, and compares the recipe, the error name or the extracted
 * tree with what is expected. indexOnly passes no destination, so it covers parsing and recipe
 * validation; Extraction supplies a fresh temporary directory and so reaches links, modes and the
 * probe after the expected size. badArchives and streamedCases are shared tables: the first runs
 * with and without short reads, and both run again under several worker counts, where one worker
 * is the reference. A case added to either table is therefore also held to the same outcome on
 * threads.
 */
#include "extractor/archive_recipe/indexer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "extractor/archive_recipe/tar_header.h"
#include "support/bundle_builder.h"
#include "support/outcome.h"
#include "support/process_runner.h"
#include "support/installer_builder.h"
#include "support/tar_builder.h"
#include "support/workers.h"

namespace archive_recipe {
namespace {

using test_support::paxRecord;
using test_support::tarBase256;
using test_support::TarBuilder;
using test_support::TarHeader;
using test_support::outcome;
using test_support::tarOctal;
using test_support::TempDir;

// Gives the bytes in pieces of 1, 2, 3, ... 700 bytes, to shake out any
// assumption about how much one read returns.
class TrickleReader final : public Reader {
 public:
  // Keeps a view only, so the string it is given must outlive the reader.
  explicit TrickleReader(std::string_view bytes) : rest_(bytes) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // The step wraps: after 700 comes 700 % 700 + 1 = 1 again. It is at least 1, so a read gives 0
    // only when the buffer or the rest is empty, as Reader demands for the end of the stream.
    step_ = step_ % 700 + 1;
    std::size_t n = std::min({buf.size(), rest_.size(), step_});
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }
  // Lets a test see how far the consumer has read, and so prove that bytes beyond a limit were
  // left alone.
  std::size_t left() const { return rest_.size(); }

 private:
  std::string_view rest_;
  std::size_t step_ = 0;
};

// Fails once `good` bytes have been given.
class FailingReader final : public Reader {
 public:
  // substr clamps the count, so `good` may exceed the size; the reader then fails where the bytes
  // end.
  FailingReader(std::string_view bytes, std::size_t good) : rest_(bytes.substr(0, good)) {}
  Result<std::size_t> read(std::span<char> buf) override {
    // An error takes the place of the 0 that would mean a regular end, so the consumer cannot
    // mistake the cut for a short archive.
    if (rest_.empty()) return extractor::fail(Error::InputOutput);
    std::size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// Extracts into a fresh destination directory.
struct Extraction {
  // Declared first and so destroyed last: the directory goes only after the destructor's body has
  // closed the handles into it.
  TempDir tmp;
  int dirFd = -1;
  Destination dest;
  // dest only borrows the handle, which the destructor closes itself. An open that fails leaves
  // -1, and the extraction then reports the error.
  Extraction() {
    dirFd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dest.dir = dirFd;
  }
  ~Extraction() {
    dest.root.reset();
    ::close(dirFd);
  }
  // Good for one archive per object, since the root directory must not exist yet when the first
  // entry is met. What was made stays in tmp after a failure too, so tests can look at it.
  Result<Owned> run(std::string_view tar, std::optional<std::uint64_t> expected = std::nullopt) {
    MemoryReader r(tar);
    return indexStream(r, expected, &dest);
  }
  std::string path(std::string_view rel) const { return tmp / rel; }
};

// Nothing is written without a destination: errors that need links to be made or the source to be
// probed cannot appear here.
Result<Owned> indexOnly(std::string_view tar, std::optional<std::uint64_t> expected = std::nullopt) {
  MemoryReader r(tar);
  return indexStream(r, expected, nullptr);
}

// The archive as the recipe describes it: literal spans and the contents of
// the files they name.
std::string rebuild(const Recipe& r, const std::function<std::string(std::string_view)>& contents) {
  // A span without a literal must have a path, relative to the archive's root. Joining the spans
  // in order gives back the whole archive, headers and padding included.
  std::string out;
  for (const Span& s : r.spans) out += s.literal ? std::string(*s.literal) : contents(*s.path);
  return out;
}

std::string sha(std::string_view s) { return base::toHex(base::Sha256::of(s)); }

// The space that data takes in a tar: 0 stays 0, 1 becomes 512, 512 stays and 513 becomes 1024.
std::size_t roundUp(std::size_t n) { return (n + 511) / 512 * 512; }

std::string repeated(std::string_view part, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s.append(part);
  return s;
}

// lstat looks at the name itself and follows no link. The mask keeps the set-id and sticky bits,
// so a test that expects 0751 fails if 04751 was applied.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// --- numeric fields -------------------------------------------------------------

TEST(TarNumber, ReadsOctalAndBase256AndRefusesTheRest) {
  // An empty field or one of blanks counts as 0, and an underscore is taken between digits but not
  // before them. The base-256 fields set the top bit of the first byte; in the last row the fifth
  // of twelve bytes is the highest of the low eight, so 1 there means 2^56. Too large is
  // InvalidTarNumber in octal but Overflow in base-256.
  struct Case {
    std::string field;
    std::optional<std::uint64_t> value;  // nullopt: the error below
    const char* error = "";
  } cases[] = {
      {tarOctal(0644, 8), 0644},
      {"  755  ", 0755},
      {std::string(8, '\0'), 0},
      {"        ", 0},
      {"+1_7\0", 017},
      {"1777777777777777777777", UINT64_MAX},
      {"2000000000000000000000", std::nullopt, "InvalidTarNumber"},  // 2^64
      {"0000844", std::nullopt, "InvalidTarNumber"},
      {"-1", std::nullopt, "InvalidTarNumber"},
      {"12 34", std::nullopt, "InvalidTarNumber"},
      {"_12", std::nullopt, "InvalidTarNumber"},
      {"+", std::nullopt, "InvalidTarNumber"},
      {tarBase256(0x123456789, 12), 0x123456789},
      {tarBase256(UINT64_MAX, 12), UINT64_MAX},
      {std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8), std::nullopt, "InvalidTarNumber"},  // negative
      {std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12), std::nullopt, "Overflow"},  // 2^80
      {std::string("\x80\0\0\0\x01\0\0\0\0\0\0\0", 12), 0x0100000000000000},
  };
  for (const auto& c : cases) {
    auto r = tarNumber(c.field);
    // The number and the error exclude each other, so a row is checked for one of them only.
    if (c.value) {
      ASSERT_TRUE(r) << c.field;
      EXPECT_EQ(*r, *c.value) << c.field;
    } else {
      ASSERT_FALSE(r) << c.field;
      EXPECT_EQ(extractor::errorName(r.error()), c.error) << c.field;
    }
  }
}

// --- the recipe ---------------------------------------------------------------

TEST(IndexStream, RecipeDescribesEveryByte) {
  // One byte above a block, so the data takes two blocks and leaves 511 bytes of padding.
  std::string big(513, 'b');
  TarBuilder b;
  // The expected offsets follow from this order. The headers of the root and of the empty file
  // fill 0 to 1024, that of "one" ends at 1536, its byte is padded to 2048, and the header of
  // "block" ends at 2560. Further on, the 513 bytes at 4096 are padded to 5120, which puts the
  // ends of the two link headers at 5632 and 6144.
  b.dir("App/", 0750)
      .file("App/empty", "")
      .file("App/one", "1", 04755)
      .file("App/block", std::string(512, 'k'))
      .dir("App/dir")
      .file("App/dir/big", big, 0600)
      .symlink("App/dir/link", "../one")
      .hardlink("App/dir/hard", "./App/one")
      .end(2)
      .raw(std::string(512 * 3, '\0'));
  const std::string& tar = b.bytes();

  for (bool trickle : {false, true}) {
    SCOPED_TRACE(trickle ? "short reads" : "whole reads");
    MemoryReader whole(tar);
    TrickleReader pieces(tar);
    // The cast gives both branches the type Reader&; two unrelated reader classes have no common
    // type of their own.
    auto r = indexStream(trickle ? static_cast<Reader&>(pieces) : whole, std::nullopt, nullptr);
    ASSERT_TRUE(r) << outcome(r);
    const Recipe& rec = r->recipe;
    EXPECT_EQ(rec.root, "App");
    // The root's mode is kept here and not in the entries, which start with the first name below
    // it.
    EXPECT_EQ(rec.root_mode, 0750u);
    EXPECT_EQ(rec.archive_size, tar.size());
    EXPECT_EQ(rec.archive_sha256, sha(tar));

    const std::string sums[] = {sha(""), sha("1"), sha(std::string(512, 'k')), sha(big)};
    // The last number is the offset just after the entry's header, where a file's data starts. The
    // set-user-id bit of "one" is gone (04755 gives 0755). The hard link's target has lost
    // "./App/" and is relative to the root, while the symbolic link's target is kept as written.
    const std::vector<Entry> want = {
        {"empty", Kind::File, 0644, 0, sums[0], std::nullopt, 1024},
        {"one", Kind::File, 0755, 1, sums[1], std::nullopt, 1536},
        {"block", Kind::File, 0644, 512, sums[2], std::nullopt, 2560},
        {"dir", Kind::Directory, 0755, 0, std::nullopt, std::nullopt, 3584},
        {"dir/big", Kind::File, 0600, 513, sums[3], std::nullopt, 4096},
        {"dir/link", Kind::Symlink, 0777, 0, std::nullopt, "../one", 5632},
        {"dir/hard", Kind::Hardlink, 0644, 0, std::nullopt, "one", 6144},
    };
    ASSERT_EQ(rec.entries.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rec.entries[i], want[i]) << i;

    // Literal and path spans alternate, starting and ending with a literal.
    ASSERT_EQ(rec.spans.size(), 9u);
    // Four files make four path spans between five literals. The empty file has one as well, of no
    // bytes, so that the alternation holds.
    for (std::size_t i = 0; i < rec.spans.size(); ++i) EXPECT_EQ(rec.spans[i].literal.has_value(), i % 2 == 0) << i;
    EXPECT_EQ(rec.spans[0].size, 1024u);  // root header and the empty file's header
    EXPECT_EQ(rec.spans[8].size, 511u + 512 * 7);  // padding, link headers, end blocks, zero tail
    std::map<std::string, std::string, std::less<>> files = {
        {"empty", ""}, {"one", "1"}, {"block", std::string(512, 'k')}, {"dir/big", big}};
    // The strongest check of the spans: a byte lost, doubled or out of place makes the rebuilt
    // archive differ.
    EXPECT_EQ(rebuild(rec, [&](std::string_view p) { return files.find(p)->second; }), tar);
  }
}

TEST(IndexStream, RootEntryAndDotSlashPrefixesAreOptional) {
  // No root entry: the root comes from the first path and keeps mode 0755.
  auto r = indexOnly(TarBuilder().file("./././App/a", "x").dir("./App/d/").end().bytes());
  // Also shows that repeated "./" and a trailing slash are taken off before a path is split at its
  // root.
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->recipe.root, "App");
  EXPECT_EQ(r->recipe.root_mode, 0755u);
  ASSERT_EQ(r->recipe.entries.size(), 2u);
  EXPECT_EQ(r->recipe.entries[0].path, "a");
  EXPECT_EQ(r->recipe.entries[1].path, "d");
}

TEST(IndexStream, PathsFromPrefixAndExtensions) {
  // 4 + 150 + 1 + 120 = 275 bytes, more than a header's name field of 100 can hold, so the path
  // can come only from an extension.
  const std::string longName = "App/" + std::string(150, 'n') + "/" + std::string(120, 'm');
  struct Case {
    const char* name;
    std::string tar;
    std::string path;  // of the one entry below the root
    std::string link = "";
    std::uint64_t size = 0;
  };
  // Each archive starts with the root entry, which is no entry of the recipe; the case's own
  // member is then the only one.
  auto withRoot = [] { return TarBuilder().dir("App"); };
  std::vector<Case> cases;
  {
    // The two fields are joined with a slash: "App/pre" and "name" give App/pre/name, which is
    // "pre/name" below the root.
    TarHeader h = TarHeader::file("name", 0);
    h.prefix = "App/pre";
    cases.push_back({"ustar prefix joined", withRoot().header(h).end().bytes(), "pre/name"});
  }
  {
    TarHeader h = TarHeader::file("App/name", 0);
    h.prefix = "ignored";
    h.magic = std::string("ustar ", 6);  // GNU magic: the field holds other data
    h.version = " ";
    cases.push_back({"prefix ignored without ustar magic", withRoot().header(h).end().bytes(), "name"});
  }
  cases.push_back({"pax path", withRoot().pax({{"path", longName}}).file("App/short", "").end().bytes(),
                   longName.substr(4)});
  cases.push_back({"GNU long name", withRoot().longName(longName).file("App/short", "").end().bytes(),
                   longName.substr(4)});
  // Neither kind of extension ranks above the other: the one nearer to the entry wins, as this
  // case and the next show with the order reversed.
  cases.push_back({"long name after pax path wins",
                   withRoot().pax({{"path", "App/pax"}}).longName("App/gnu").file("App/x", "").end().bytes(),
                   "gnu"});
  cases.push_back({"pax path after long name wins",
                   withRoot().longName("App/gnu").pax({{"path", "App/pax"}}).file("App/x", "").end().bytes(),
                   "pax"});
  // The global path stands above the header's own name too, or the entry would be "x".
  cases.push_back({"global path when no local one",
                   withRoot().pax({{"path", "App/global"}}, 'g').file("App/x", "").end().bytes(), "global"});
  cases.push_back({"local path beats global",
                   withRoot().pax({{"path", "App/global"}}, 'g').pax({{"path", "App/local"}}).file("App/x", "")
                       .end().bytes(),
                   "local"});
  cases.push_back({"pax linkpath", withRoot().pax({{"linkpath", "far/away"}}).symlink("App/l", "x").end().bytes(),
                   "l", "far/away"});
  cases.push_back({"GNU long link name",
                   withRoot().longLink(std::string(200, 't')).symlink("App/l", "x").end().bytes(), "l",
                   std::string(200, 't')});
  // The size that wins also decides where the next header is looked for. With 999 the reader would
  // take the end blocks for file data.
  cases.push_back({"pax size beats the header's",
                   withRoot().pax({{"size", "3"}}).header(TarHeader::file("App/f", 999)).data("abc").end().bytes(),
                   "f", "", 3});
  {
    TarHeader h = TarHeader::file("App/f", 0);
    h.size = tarBase256(3, 12);
    cases.push_back({"base-256 size", withRoot().header(h).data("abc").end().bytes(), "f", "", 3});
  }
  // "GNU.spars" is one letter short of the prefix that is refused as sparse. The value "a=b\nc"
  // shows that the record's length sets its end and the first equals sign ends the key, so both
  // characters may occur in a value.
  cases.push_back({"unknown, empty and near-sparse keys are ignored",
                   withRoot().pax({{"mtime", "1.5"}, {"", "v"}, {"GNU.spars", "1"}, {"comment", "a=b\nc"}})
                       .file("App/f", "")
                       .end()
                       .bytes(),
                   "f"});
  // "65536 " takes 6 bytes, "comment=" 8 and the final newline 1, which is 15 in all; the value
  // fills the rest, so the record is exactly at the limit. One byte more is TarExtensionTooLarge
  // in badArchives.
  cases.push_back({"extension of exactly 65536 bytes",
                   withRoot().paxData(paxRecord("comment", std::string(65536 - 15, 'c'))).file("App/f", "")
                       .end().bytes(),
                   "f"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = indexOnly(c.tar);
    ASSERT_TRUE(r) << outcome(r);
    // Extension headers belong to the entry after them and add none of their own.
    ASSERT_EQ(r->recipe.entries.size(), 1u);
    const Entry& e = r->recipe.entries[0];
    EXPECT_EQ(e.path, c.path);
    // An empty string in a case means that no link target is expected.
    EXPECT_EQ(e.link_target.value_or(""), c.link);
    EXPECT_EQ(e.size, c.size);
  }
}

// The first link takes its target from the local header although a global one is set. The second
// has only the global left for its target, and its path comes from its own header again.
TEST(IndexStream, LocalOverridesEndWithTheirEntryGlobalOnesStay) {
  auto r = indexOnly(TarBuilder()
                         .dir("App")
                         .pax({{"linkpath", "global"}}, 'g')
                         .pax({{"path", "App/first"}, {"linkpath", "local"}})
                         .symlink("App/x", "x")
                         .symlink("App/second", "x")
                         .end()
                         .bytes());
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_EQ(r->recipe.entries.size(), 2u);
  EXPECT_EQ(r->recipe.entries[0].path, "first");
  EXPECT_EQ(r->recipe.entries[0].link_target, "local");
  EXPECT_EQ(r->recipe.entries[1].path, "second");
  EXPECT_EQ(r->recipe.entries[1].link_target, "global");
}

TEST(IndexStream, ExpectedSizeBoundsTheRead) {
  // 512 + 512 + 512 + 1024 = 2560 bytes; with the padding of zeros below it is 3584.
  std::string tar = TarBuilder().dir("App").file("App/f", "data").end().bytes();
  std::string padded = tar + std::string(1024, '\0');
  std::string after = padded + "unread bytes";

  // Zero bytes up to the expected size belong to the last literal span; what
  // follows it is not read at all when nothing is extracted.
  TrickleReader reader(after);
  // Short reads matter here: a reader that asked for more than the remaining size would take bytes
  // of the tail, and left() would show it.
  auto r = indexStream(reader, padded.size(), nullptr);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->recipe.archive_size, padded.size());
  EXPECT_EQ(r->recipe.archive_sha256, sha(padded));
  EXPECT_EQ(r->recipe.spans.back().size, 508u + 512 * 2 + 1024);  // padding, end blocks, zeros
  EXPECT_EQ(reader.left(), std::string_view("unread bytes").size());

  // Extracting, the source must end exactly there.
  Extraction exact;
  auto ok = exact.run(padded, padded.size());
  EXPECT_TRUE(ok) << outcome(ok);
  Extraction longer;
  // The archive itself is complete and only the probe meets the byte too many, so the error is
  // about the trailer and not about the size.
  EXPECT_EQ(outcome(longer.run(after, padded.size())), "InvalidTarTrailer");
}

// --- every error ----------------------------------------------------------------

struct BadArchive {
  const char* name;
  std::string tar;
  // Without a value the stream is read to the end of its source.
  std::optional<std::uint64_t> expected;
  // Set for the errors that appear only with a destination: links resolved against each other, and
  // bytes found by the probe.
  bool extract;
  const char* error;
};

std::vector<BadArchive> badArchives() {
  auto app = [] { return TarBuilder().dir("App"); };
  // 2560 bytes: root header, file header, one block of data, two end blocks. The sizes below are
  // counted from this.
  std::string good = app().file("App/f", "data").end().bytes();
  std::vector<BadArchive> v;
  // The error comes before the two optional arguments, unlike in the struct, so that most rows can
  // leave those out.
  auto add = [&](const char* name, std::string tar, const char* error, bool extract = false,
                 std::optional<std::uint64_t> expected = std::nullopt) {
    v.push_back({name, std::move(tar), expected, extract, error});
  };

  add("expected size below 1024", good, "InvalidTarSize", false, 512);
  add("expected size not a multiple of 512", good, "InvalidTarSize", false, good.size() + 1);
  add("stream length not a multiple of 512", good + std::string(100, '\0'), "InvalidTarSize");
  {
    // The block of data is really there, so the size on a directory is the only thing wrong and
    // the stream is not short.
    TarHeader h = TarHeader::dir("App/d");
    h.size = tarOctal(512, 12);
    add("directory with data", app().header(h).data(std::string(512, 'x')).end().bytes(), "InvalidTarSize");
  }
  add("symbolic link with a pax size", app().pax({{"size", "5"}}).symlink("App/l", "x").end().bytes(),
      "InvalidTarSize");
  {
    TarHeader h = TarHeader::file("App/f", 0);
    // Rounding 2^64 - 1 up to whole blocks gives 2^64, which no longer fits. This must be found
    // before any data is read, or the outcome would be TruncatedTar.
    h.size = tarBase256(UINT64_MAX, 12);
    add("padding of the largest size overflows", app().header(h).end().bytes(), "InvalidTarSize");
  }

  add("short header", app().raw(std::string(100, 'x')).bytes(), "TruncatedTar");
  // A well-formed end is not enough: without any member there is no root to name, and an archive
  // with only a global header fails alike.
  add("two zero blocks only", TarBuilder().end().bytes(), "TruncatedTar");
  add("one zero block, then the end", app().end(1).bytes(), "TruncatedTar");
  add("only a global header", TarBuilder().pax({{"comment", "c"}}, 'g').end().bytes(), "TruncatedTar");
  add("file data cut short", app().header(TarHeader::file("App/f", 1000)).raw(std::string(600, 'd')).bytes(),
      "TruncatedTar");
  add("file padding cut short", app().header(TarHeader::file("App/f", 10)).raw(std::string(110, 'd')).bytes(),
      "TruncatedTar");
  add("extension data cut short", app().header(TarHeader::extension('x', 100)).raw(std::string(50, 'x')).bytes(),
      "TruncatedTar");
  // An extension with no entry after it is unfinished, so the end blocks come too early. The GNU
  // forms below behave the same.
  add("pax header before the end", app().pax({{"path", "App/p"}}).end().bytes(), "TruncatedTar");
  add("long name before the end", app().longName("App/p").end().bytes(), "TruncatedTar");
  add("long link name before the end", app().longLink("t").end().bytes(), "TruncatedTar");
  // The limit is 1536, right after the file's block. The next two rows put it past the source's
  // end (3072 against 2560) and right after the file's header (1024), where the four bytes of data
  // no longer fit.
  add("expected size reached before the end blocks", good, "TruncatedTar", false, good.size() - 1024);
  add("stream ends before the expected size", good, "TruncatedTar", false, good.size() + 512);
  add("file data past the expected size", good, "TruncatedTar", false, 1024);

  {
    TarHeader h = TarHeader::file("App/f", 0);
    h.mode = std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
    add("negative base-256 mode", app().header(h).end().bytes(), "InvalidTarNumber");
  }
  {
    TarHeader h = TarHeader::file("App/f", 0);
    h.mode = "0000844";
    add("octal mode with the digit 8", app().header(h).end().bytes(), "InvalidTarNumber");
  }
  {
    TarHeader h = TarHeader::file("App/f", 0);
    h.chksum = "12x45";
    add("checksum field not octal", app().header(h).end().bytes(), "InvalidTarNumber");
  }
  {
    TarHeader h = TarHeader::file("App/f", 0);
    h.size = std::string("\x80\x01\0\0\0\0\0\0\0\0\0\0", 12);
    add("base-256 size above 64 bits", app().header(h).end().bytes(), "Overflow");
  }

  {
    TarHeader h = TarHeader::file("App/f", 0);
    // The sum is taken from the finished block, so it is the right one before 1 is added.
    h.chksum = tarOctal(test_support::tarChecksum(h.block()) + 1, 7) + " ";
    add("checksum off by one", app().header(h).end().bytes(), "InvalidTarChecksum");
  }
  {
    // The old signed-byte sum: each byte from 0x80 up counts 256 less.
    TarHeader h = TarHeader::file("App/\xc3\xa9", 0);
    // The name has two such bytes, 0xC3 and 0xA9, hence the 512. Only the unsigned sum is
    // accepted.
    h.chksum = tarOctal(test_support::tarChecksum(h.block()) - 2 * 256, 7) + " ";
    add("checksum of signed bytes", app().header(h).end().bytes(), "InvalidTarChecksum");
  }

  // Only the header is present: the size must be refused before the data is read, or the outcome
  // would be TruncatedTar.
  add("extension of 65537 bytes", app().header(TarHeader::extension('x', 65537)).bytes(), "TarExtensionTooLarge");
  add("long name of 65537 bytes", app().header(TarHeader::extension('L', 65537)).bytes(), "TarExtensionTooLarge");

  // In turn: a length that is no number, no space after it, more bytes than there are, neither key
  // nor value, no newline at the counted end (12), no equals sign, a negative length and a length
  // of zero. "4 =\n" does count its own four bytes correctly and is still refused, while an empty
  // key with a value is ignored in PathsFromPrefixAndExtensions.
  for (const char* data : {"abc path=App/a\n", "15path=App/abcd\n", "99 path=App/a\n", "4 =\n",
                           "12 path=abcX", "11 pathabc\n", "-5 =xx\n", "0 \n"}) {
    add("malformed pax record", app().paxData(data).file("App/f", "").end().bytes(), "InvalidPaxRecord");
  }
  // A bad number in a pax record is reported as a bad record, not as InvalidTarNumber, which is
  // for header fields.
  add("pax size not a number", app().pax({{"size", "12a"}}).file("App/f", "").end().bytes(), "InvalidPaxRecord");
  add("pax size negative", app().pax({{"size", "-1"}}).file("App/f", "").end().bytes(), "InvalidPaxRecord");

  {
    TarHeader h = TarHeader::file("App/dev", 0);
    h.type = '3';
    add("character device", app().header(h).end().bytes(), "UnsupportedTarType");
  }
  // A sparse file's stored data is not its contents, so its entry cannot be described as plain
  // bytes. The key is refused in a local and in a global header.
  add("sparse pax key", app().pax({{"GNU.sparse.major", "1"}}).file("App/f", "").end().bytes(),
      "UnsupportedTarType");
  add("sparse key in a global header", app().pax({{"GNU.sparse", "1"}}, 'g').file("App/f", "").end().bytes(),
      "UnsupportedTarType");

  // A ".." is refused wherever it stands in a path, before any root is compared; that is why these
  // are not MultipleArchiveRoots.
  add("parent component", TarBuilder().file("../evil", "x").end().bytes(), "InvalidArchivePath");
  add("parent inside", app().file("App/a/../../evil", "x").end().bytes(), "InvalidArchivePath");
  add("absolute path", TarBuilder().file("/App/evil", "x").end().bytes(), "InvalidArchivePath");
  add("just ./", TarBuilder().dir("./").end().bytes(), "InvalidArchivePath");
  add("empty name", TarBuilder().file("", "x").end().bytes(), "InvalidArchivePath");
  add("backslash", app().file("App/a\\b", "x").end().bytes(), "InvalidArchivePath");
  // The header's name App/f would be fine; an empty override still replaces it and is then judged
  // as the path.
  add("empty pax path is no fallback", app().pax({{"path", ""}}).file("App/f", "").end().bytes(),
      "InvalidArchivePath");
  // A hard link's target is an archive path and passes the same check first. InvalidLinkTarget is
  // for well-formed paths that lead to no file of the archive.
  add("hard link target climbing out", app().file("App/f", "").hardlink("App/h", "App/../x").end().bytes(),
      "InvalidArchivePath");

  add("second top-level name", app().file("Other/f", "x").end().bytes(), "MultipleArchiveRoots");
  // Only a directory can be the root, and this path has nothing below its first component that
  // would imply one.
  add("top-level file", TarBuilder().file("App", "x").end().bytes(), "InvalidArchiveRoot");
  add("top-level symbolic link", TarBuilder().symlink("App", "x").end().bytes(), "InvalidArchiveRoot");

  // From App/l, "../x" lands beside App. The text alone shows it, so no destination is needed to
  // refuse it.
  add("symbolic link above the root", app().symlink("App/l", "../x").end().bytes(), "InvalidLinkTarget");
  add("absolute symbolic link", app().symlink("App/l", "/etc").end().bytes(), "InvalidLinkTarget");
  // Hard link targets are written from the top of the archive, so they must begin with the root's
  // name and go on to a file below it.
  add("hard link outside the root", app().hardlink("App/h", "Other/x").end().bytes(), "InvalidLinkTarget");
  add("hard link to the root alone", app().hardlink("App/h", "App").end().bytes(), "InvalidLinkTarget");
  add("hard link to a directory", app().dir("App/d").hardlink("App/h", "App/d").end().bytes(),
      "InvalidLinkTarget");
  add("hard link to nothing", app().hardlink("App/h", "App/missing").end().bytes(), "InvalidLinkTarget");
  // By its text "d/up/.." is just App/d. But "up" leads to App, and ".." from there leaves the
  // root, which shows only when one link is resolved through the other.
  std::string climbing = app().dir("App/d").symlink("App/d/up", "..").symlink("App/esc", "d/up/..").end().bytes();
  add("climb through another link", climbing, "InvalidLinkTarget", true);
  std::string cycle = app().symlink("App/a", "b").symlink("App/b", "a").end().bytes();
  add("symbolic link cycle", cycle, "SymlinkCycle", true);

  // The odd byte is the last of the block, so the whole second block has to be looked at.
  add("non-zero second end block", app().end(1).raw(std::string(511, '\0') + "x").bytes(), "InvalidTarTrailer");
  add("member after one zero block", app().end(1).file("App/f", "x").end().bytes(), "InvalidTarTrailer");
  add("non-zero byte after the end blocks", good + std::string(511, '\0') + "x", "InvalidTarTrailer");
  // The source goes on after the exact size. Without a destination those bytes would not be read
  // and the archive would pass.
  add("bytes after the expected size", good + std::string(512, 'x'), "InvalidTarTrailer", true, good.size());

  // Names that differ only in case would be one file on a volume that ignores case, so they are
  // refused even when nothing is extracted.
  add("paths differing in case", app().file("App/a", "").file("App/A", "").end().bytes(), "DuplicateArchivePath");
  add("file as a directory", app().file("App/x", "").file("App/x/y", "").end().bytes(),
      "NonDirectoryArchiveAncestor");
  add("same file twice, extracted", app().file("App/a", "1").file("App/a", "2").end().bytes(), "DuplicateArchivePath",
      true);
  return v;
}

TEST(IndexStream, EveryErrorInItsPlace) {
  for (const auto& c : badArchives()) {
    SCOPED_TRACE(c.name);
    // Short reads must not change the outcome.
    TrickleReader reader(c.tar);
    // A fresh Extraction for each case, since a root left by one would stand in the way of the
    // next.
    if (c.extract) {
      Extraction x;
      EXPECT_EQ(outcome(x.run(c.tar, c.expected)), c.error);
    } else {
      EXPECT_EQ(outcome(indexOnly(c.tar, c.expected)), c.error);
      EXPECT_EQ(outcome(indexStream(reader, c.expected, nullptr)), c.error);
    }
  }
}

TEST(IndexStream, LinkProblemsThatOnlyExtractionFinds) {
  // Links are resolved against each other only when they are made.
  auto app = [] { return TarBuilder().dir("App"); };
  // The same archives fail as SymlinkCycle and InvalidLinkTarget in badArchives, where they are
  // extracted. If the indexer ever finds these earlier, both places must change.
  EXPECT_EQ(outcome(indexOnly(app().symlink("App/a", "b").symlink("App/b", "a").end().bytes())), "ok");
  EXPECT_EQ(outcome(indexOnly(app().dir("App/d").symlink("App/d/up", "..").symlink("App/esc", "d/up/..")
                                  .end().bytes())),
            "ok");
}

TEST(IndexStream, SourceFailureIsReadFailed) {
  std::string tar = TarBuilder().dir("App").file("App/f", std::string(5000, 'x')).end().bytes();
  // The archive has 7168 bytes. The source fails before the first header, inside the second (512
  // to 1024), inside the data (1024 to 6024) and one byte before the end; none of these may pass
  // for TruncatedTar.
  for (std::size_t good : {std::size_t{0}, std::size_t{700}, std::size_t{1024 + 2000}, tar.size() - 1}) {
    FailingReader r(tar, good);
    EXPECT_EQ(outcome(indexStream(r, std::nullopt, nullptr)), "ReadFailed") << good;
  }
}

// --- read ahead and hashed on threads: the same outcome as the plain run ------------

// One archive given by a source that may fail after `good` bytes; with
// `probe`, the archive is extracted with its expected size.
struct Streamed {
  const char* name;
  std::string tar;
  std::optional<std::size_t> good;  // the source fails after this many bytes
  std::optional<std::uint64_t> expected;
};

// Outcome, recipe and what was extracted, for one worker count.
struct Seen {
  // The recipe is kept as its text, which is empty when the run failed.
  std::string outcome, recipe;
  std::vector<std::string> tree;
  // All three members are compared, so a failed run must also leave the same files behind,
  // whatever the number of workers.
  bool operator==(const Seen&) const = default;
};
// Found by googletest when a comparison fails; it keeps whole recipes out of the message.
void PrintTo(const Seen& s, std::ostream* os) { *os << s.outcome << ", " << s.tree.size() << " paths"; }

Seen extractWith(unsigned workers, const Streamed& c) {
  // The worker count holds until this function returns, so it covers the whole extraction.
  test_support::ScopedWorkers scoped(workers);
  Extraction x;
  MemoryReader whole(c.tar);
  FailingReader failing(c.tar, c.good.value_or(0));
  // Both readers exist but one is used. Without `good` the failing one holds no bytes and is never
  // read.
  Reader& source = c.good ? static_cast<Reader&>(failing) : whole;
  auto r = indexStream(source, c.expected, &x.dest);
  // The root's handle is closed before the tree is looked at.
  x.dest.root.reset();
  return Seen{outcome(r), r ? stringifyToString(r->recipe) : "", test_support::treeSnapshot(x.tmp.path())};
}

std::vector<Streamed> streamedCases() {
  // The padding of App/a below leaves the pax header at 1 MiB - 1024 and its data at 1 MiB - 512.
  // The path has 4 + 250 * 11 + 1 = 2755 bytes, so the data runs well past the 1 MiB mark.
  const std::size_t mib = 1 << 20;
  auto app = [] { return TarBuilder().dir("App"); };
  // The 77 bytes leave the file's end inside a block, so its padding is covered too; rounded up,
  // the data takes 3 MiB + 512.
  std::string big = test_support::pseudoRandomBytes(3 * mib + 77, 1);
  std::string many = app().file("App/a", big).file("App/b", big.substr(0, mib)).file("App/c", "").end().bytes();
  // A pax header whose data straddles the first slab's end.
  std::string straddle = app().file("App/a", std::string(mib - 3 * 512 - 700, 'a'))
                             .pax({{"path", "App/" + repeated("dir-of-ten/", 250) + "f"}})
                             .file("ignored", "x")
                             .file("App/z", big)
                             .end()
                             .bytes();
  // The second file's header is damaged, far from the source's failure.
  std::string damaged = many;
  // Two headers and the padded data of App/a come before this index, which is the first byte of
  // App/b's header. The 'A' of its name becomes '@' and the checksum no longer fits.
  damaged[512 + 512 + 3 * mib + 512] ^= 1;
  // The test below picks outcomes by position, so new cases belong at the end. The header failure
  // is placed 100 bytes into App/b's header, and the cut of 1024 + 512 bytes removes the end
  // blocks and App/c's header.
  std::vector<Streamed> cases = {
      {"many slabs", many, std::nullopt, std::nullopt},
      {"many slabs, expected size and a probe", many, std::nullopt, many.size()},
      {"bytes after the expected size", many + std::string(512, 'x'), std::nullopt, many.size()},
      {"extension across a slab boundary", straddle, std::nullopt, std::nullopt},
      {"source fails inside file data", many, 2 * mib + 5, std::nullopt},
      {"source fails inside a header", many, 512 + 512 + roundUp(3 * mib + 77) + 100, std::nullopt},
      {"source fails at the probe", many, many.size(), many.size()},
      {"damaged header before a source failure", damaged, damaged.size() - 700, std::nullopt},
      {"damaged header, whole source", damaged, std::nullopt, std::nullopt},
      {"archive cut short", many.substr(0, many.size() - 1024 - 512), std::nullopt, std::nullopt},
      {"malformed pax data", TarBuilder().dir("App").paxData(std::string(1, 'x')).end().bytes(), std::nullopt,
       std::nullopt},
  };
  return cases;
}

TEST(IndexStream, ThreadedRunsMatchThePlainRun) {
  std::vector<Streamed> cases = streamedCases();
  // Here every bad archive is extracted, even those that the table only indexes, so its error
  // column is not used; only agreement with one worker counts.
  for (const auto& c : badArchives()) cases.push_back({c.name, c.tar, std::nullopt, c.expected});
  std::vector<std::string> outcomes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen plain = extractWith(1, c);
    // One worker is the reference, and everything in Seen must match it.
    for (unsigned w : test_support::kThreadedWorkerCounts) EXPECT_EQ(extractWith(w, c), plain) << w << " workers";
    outcomes.push_back(plain.outcome);
  }
  // The cases show what they claim.
  EXPECT_EQ(outcomes[0], "ok");
  EXPECT_EQ(outcomes[2], "InvalidTarTrailer");
  EXPECT_EQ(outcomes[3], "ok");
  EXPECT_EQ(outcomes[4], "ReadFailed");
  EXPECT_EQ(outcomes[6], "ReadFailed");
  EXPECT_EQ(outcomes[7], "InvalidTarChecksum");
}

// A thread the system will not start (the first, second or third of the
// reader's) leaves the run to go on inline from where it stands.
TEST(IndexStream, RefusedThreadStartChangesNothingButSpeed) {
#if !defined(VELMORA_FAULT_INJECTION)
  GTEST_SKIP() << "built without VELMORA_FAULT_INJECTION";
#else
  for (const auto& c : streamedCases()) {
    SCOPED_TRACE(c.name);
    // Taken before any start is refused, so it is the undisturbed outcome.
    Seen plain = extractWith(1, c);
    for (unsigned long k : {1ul, 2ul, 3ul}) {
      // Lives for one turn of the loop, so each run has a single refused start.
      test_support::RefusedStart refused(k);
      EXPECT_EQ(extractWith(8, c), plain) << "start " << k << " refused";
    }
  }
#endif
}

TEST(IndexStream, EntryAndLiteralLimits) {
  TarBuilder many;
  many.dir("App");
  // The root does not count, so these are exactly 100,000 entries.
  for (int i = 0; i < 100000; ++i) many.dir("App/" + std::to_string(i));
  // A copy with two end blocks of its own; the builder stays open, so that one more directory can
  // be added to the same archive below.
  std::string atLimit = many.bytes() + std::string(1024, '\0');
  {
    auto r = indexOnly(atLimit);
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(r->recipe.entries.size(), 100000u);
  }
  many.dir("App/one-more").end();
  EXPECT_EQ(outcome(indexOnly(many.bytes())), "TooManyArchiveEntries");

  std::string tar = TarBuilder().dir("App").end().bytes();
  // Every byte here is literal, as there is no file: 64 MiB and one block. The added bytes are
  // zeros, so the tail is valid and only its size is refused.
  tar.resize(67108864 + 512, '\0');
  EXPECT_EQ(outcome(indexOnly(tar)), "RecipeTooLarge");
}

// An application of 60,000 small files: every file's header and padding are
// literal bytes, so its recipe is above 128 MiB (where the limit once was),
// and it must still be a recipe that is written and read back.
TEST(IndexStream, SixtyThousandSmallFilesMakeARecipe) {
  // Each file gives 512 bytes of header and 511 of padding, so 60,000 make 61,380,000 literal
  // bytes, still below the 67,108,864 that the test above goes past.
  TarBuilder app;
  app.dir("App");
  for (int i = 0; i < 60000; ++i) app.file("App/Contents/Resources/f/" + std::to_string(i), "x");
  auto r = indexOnly(app.end().bytes());
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(r->recipe.entries.size(), 60000u);
  const std::string text = stringifyToString(r->recipe);
  EXPECT_GT(text.size(), 134217728u);
  // The writer must stay within the limit that goes with the recipe's text, or what it wrote could
  // not be read back.
  EXPECT_LE(text.size(), kMaxRecipeBytes);
  auto back = parse(text);
  ASSERT_TRUE(back) << outcome(back);
  EXPECT_EQ(back->recipe.entries, r->recipe.entries);
}

// --- extraction -----------------------------------------------------------------

// A file system's limit on the links of one file (65000 on ext4; others have
// none that an archive can reach) fails the extraction under its own name.
TEST(IndexStream, LinkCountLimitKeepsItsName) {
  // Above the 65,000 of ext4, so that the limit is met there while links are made, after the
  // stream was read and found valid.
  constexpr int kLinks = 70000;
  TarBuilder t;
  t.dir("App").file("App/f", "x");
  for (int i = 0; i < kLinks; ++i) t.hardlink("App/h" + std::to_string(i), "App/f");
  Extraction x;
  auto r = x.run(t.end().bytes());
  // Success means that the file system has no limit within reach, and then there is nothing to
  // check.
  if (r) GTEST_SKIP() << "this file system takes " << kLinks << " links to one file";
  EXPECT_EQ(outcome(r), "TooManyLinks");
}

TEST(IndexStream, ExtractsWithModesAppliedLast) {
  // App/ro gets more members after its own entry, and so does the directory below it. Had 0555
  // been set at once, an ordinary user could not have created them.
  std::string tar = TarBuilder()
                        .dir("App", 0700)
                        .dir("App/ro", 0555)
                        .dir("App/ro/deeper", 0500)
                        .file("App/ro/deeper/f", "inside", 04751)
                        .symlink("App/ro/link", "deeper/f")
                        .hardlink("App/ro/hard", "App/ro/deeper/f")
                        .file("App/ro/g", "")
                        .end()
                        .bytes();
  Extraction x;
  auto r = x.run(tar);
  ASSERT_TRUE(r) << outcome(r);
  ASSERT_TRUE(x.dest.rootOpened());
  EXPECT_EQ(test_support::readFile(x.path("App/ro/deeper/f")), "inside");
  // The set-user-id bit of 04751 is not carried over to the disk.
  EXPECT_EQ(modeOf(x.path("App/ro/deeper/f")), 0751u);
  EXPECT_EQ(modeOf(x.path("App/ro/deeper")), 0500u);
  EXPECT_EQ(modeOf(x.path("App/ro")), 0555u);
  EXPECT_EQ(modeOf(x.path("App")), 0700u);
  // Zeroed and longer than the target, because readlink adds no terminator and the comparison
  // below needs one.
  char target[64] = {};
  ASSERT_GT(::readlink(x.path("App/ro/link").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "deeper/f");
  struct stat a {}, b {};
  ASSERT_EQ(::lstat(x.path("App/ro/hard").c_str(), &a), 0);
  ASSERT_EQ(::lstat(x.path("App/ro/deeper/f").c_str(), &b), 0);
  // The same inode shows a real link and not a copy of the contents.
  EXPECT_EQ(a.st_ino, b.st_ino);

  // Indexing alone gives the same recipe.
  auto alone = indexOnly(tar);
  ASSERT_TRUE(alone);
  // The recipe must not depend on whether a destination was given.
  EXPECT_EQ(alone->recipe, r->recipe);
}

// An archive below App of `names` names in all, entries and the directories
// they imply, no directory listed: chains "c<k>/a/.../a/x" of at most 2,040
// names each. Every entry is a symbolic link (made only after validation, so
// it makes no directory while the stream is read) but the last, a file.
std::string deepArchive(std::size_t names) {
  // A full chain is "c<k>", then 2,038 times "a", then "x". The last chain needs at least two
  // names, because n - 2 is unsigned and would wrap.
  constexpr std::size_t kChain = 2040;
  TarBuilder tar;
  tar.dir("App");
  for (std::size_t k = 0; names > 0; ++k) {
    std::size_t n = std::min(names, kChain);
    names -= n;
    std::string path = "App/c" + std::to_string(k) + "/" + repeated("a/", n - 2) + "x";
    // The long name replaces the "x" in the header that follows.
    tar.longName(path);
    // Nothing is left to hand out, so this is the last chain and its entry is the file.
    if (names == 0)
      tar.header(TarHeader::file("x", 1)).data("x");
    else
      tar.header(TarHeader::symlink("x", "x"));
  }
  return tar.end().bytes();
}

TEST(IndexStream, ImpliedDirectoriesCountWithTheEntries) {
  // For 100,000 names, 49 full chains hold 99,960 and a fiftieth the other 40: few entries, yet at
  // the limit through the directories they imply.
  auto under = indexOnly(deepArchive(kMaxEntries));
  ASSERT_TRUE(under) << outcome(under);
  EXPECT_EQ(under->recipe.entries.size(), 50u);
  // A single name more, still in 50 entries, so what is refused is the count of names.
  EXPECT_EQ(outcome(indexOnly(deepArchive(kMaxEntries + 1))), "TooManyArchiveEntries");
  // The file that goes over the limit makes none of its directories.
  Extraction x;
  EXPECT_EQ(outcome(x.run(deepArchive(kMaxEntries + 1))), "TooManyArchiveEntries");
  // The links before the file were not made yet and the file was refused first, so App exists and
  // is empty.
  EXPECT_EQ(test_support::listTree(x.path("App")), std::vector<std::string>{});
}

// Names that a volume ignoring case and normalisation takes for one: the
// second is refused before anything of it is made.
TEST(IndexStream, NamesTheFileSystemFoldsTogether) {
  // Both paths go through the same `add`, so a case compares two entries of one kind.
  struct Case {
    const char* name;
    std::function<void(TarBuilder&, std::string_view)> add;  // one entry at the path
    std::string first, second;
    const char* outcome;
  };
  auto file = [](TarBuilder& t, std::string_view p) { t.file(p, "x"); };
  auto dir = [](TarBuilder& t, std::string_view p) { t.dir(p); };
  const Case cases[] = {
      {"NFC and NFD file", file, "App/caf\xC3\xA9", "App/cafe\xCC\x81", "DuplicateArchivePath"},
      {"NFD and NFC directory", dir, "App/cafe\xCC\x81", "App/caf\xC3\xA9", "DuplicateArchivePath"},
      {"capital and small umlaut", file, "App/\xC3\x84", "App/\xC3\xA4", "DuplicateArchivePath"},
      {"ASCII case", dir, "App/Contents", "App/contents", "DuplicateArchivePath"},
      {"folded at every level", file, "App/d/\xC3\x84", "App/D/a\xCC\x88", "DuplicateArchivePath"},
      {"other letters stay apart", file, "App/\xC3\x84", "App/A", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TarBuilder alone, both;
    alone.dir("App");
    c.add(alone, c.first);
    // Copied before the end blocks are added, so that both archives start with the same first
    // entry.
    both = alone;
    c.add(both, c.second);
    alone.end();
    both.end();
    EXPECT_EQ(outcome(indexOnly(both.bytes())), c.outcome);
    Extraction x, one;
    EXPECT_EQ(outcome(x.run(both.bytes())), c.outcome);
    ASSERT_TRUE(one.run(alone.bytes()));
    if (std::string_view(c.outcome) != "ok") {
      // The refused archive leaves just what the first entry alone makes. For "ok" the trees
      // differ by the second name, so they are not compared.
      EXPECT_EQ(test_support::listTree(x.path("App")), test_support::listTree(one.path("App")));
    }
  }
}

// A tree deeper than the handles extraction keeps open, left upwards and
// entered again, whose directories all lose their search permission: every
// file lands and every mode is applied after what lies below it, as an
// ordinary user (whom the modes bind) extracts it.
TEST(IndexStream, DeepTreesShutToTheirOwner) {
  // Twenty levels below App at the deepest; d3 is the third of them and is where the archive comes
  // back up to.
  const std::string d3 = "App/d/d/d", d20 = "App/" + repeated("d/", 19) + "d";
  TarBuilder tar;
  tar.dir("App");
  // Each turn adds two characters, from 3 up to the 43 of d20, so twenty directories are listed.
  // Mode 0600 lacks the search bit: once it is applied, the owner cannot pass through any more.
  for (std::string p = "App"; p.size() < d20.size();) tar.dir(p += "/d", 0600);
  // The order goes down, up to the third level, and down again. The last file lies in a directory
  // listed as 0500, so it can be made only while that mode is still held back.
  tar.file(d20 + "/f", "deep").file(d3 + "/g", "up").dir(d20 + "/x", 0500).file(d20 + "/x/h", "down");
  // Links are made late and must also reach both ends: App/hf joins the top to a file twenty
  // levels down.
  tar.symlink(d3 + "/l", "g").file("App/top", "top").hardlink(d3 + "/hg", d3 + "/g").hardlink("App/hf", d20 + "/f");
  tar.end();
  Extraction x;
  // The temporary directory belongs to the user running the test; the ordinary user needs write
  // permission to create App in it.
  ASSERT_EQ(::chmod(x.tmp.path().c_str(), 0777), 0);
  test_support::asOrdinaryUser([&] {
    auto r = x.run(tar.bytes());
    EXPECT_TRUE(r) << outcome(r);
  });
  x.dest.root.reset();
  // Checked from the top down, each directory opened to its owner again after,
  // so that an ordinary user can read what lies below (and remove it).
  for (std::string p = "App"; p.size() < d20.size();) {
    // The argument itself lengthens p, so the lines after it already speak of the directory just
    // checked.
    EXPECT_EQ(modeOf(x.path(p += "/d")), 0600u) << p;
    ASSERT_EQ(::chmod(x.path(p).c_str(), 0700), 0) << p;
  }
  EXPECT_EQ(test_support::readFile(x.path(d20 + "/f")), "deep");
  EXPECT_EQ(test_support::readFile(x.path(d20 + "/x/h")), "down");
  EXPECT_EQ(test_support::readFile(x.path(d3 + "/g")), "up");
  EXPECT_EQ(test_support::readFile(x.path("App/top")), "top");
  char target[8] = {};
  // The target is the one letter "g", hence 1.
  ASSERT_EQ(::readlink(x.path(d3 + "/l").c_str(), target, sizeof target), 1);
  EXPECT_EQ(test_support::readFile(x.path("App/hf")), "deep");
  EXPECT_EQ(test_support::readFile(x.path(d3 + "/hg")), "up");
  // Checked last: the directories above were opened again by the loop, and 0500 itself lets its
  // owner read and search.
  EXPECT_EQ(modeOf(x.path(d20 + "/x")), 0500u);
}

}  // namespace
}  // namespace archive_recipe

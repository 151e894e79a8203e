/*
 * Checks the writer, the reader and the rules against two recipes built by hand. One is paired
 * with its exact serialized text, which the reading tests damage by text replacement; the other is
 * changed case by case, and a table gives the error each change must cause. The last tests build
 * recipes right at the size and entry limits. Records here own no text, so whatever their views
 * point at must outlive them, which is why much of it is static or at file level.
 */
#include "extractor/archive_recipe/recipe.h"

#include "extractor/archive_recipe/paths.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace archive_recipe {
namespace {

const std::string kDigestA(64, 'a');
const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A small valid recipe by hand: spans tile 2048 bytes, one entry of each kind,
// an empty file with its own empty path span.
Recipe sample() {
  // Static because the returned recipe keeps views into it.
  static const std::string zeros(2048, '\0');
  std::string_view z(zeros);
  Recipe r;
  r.root = "App.app";
  r.archive_size = 2048;
  r.archive_sha256 = kDigestB;
  // Cases in the rule table change entries by index, so the order counts: directory, file,
  // symlink, hard link, empty file. Only the two files must match a span in size and offset.
  r.entries = {
      {"Contents", Kind::Directory, 0755, 0, {}, {}, 0},
      {"Contents/a", Kind::File, 0644, 3, kDigestA, {}, 512},
      {"Contents/l", Kind::Symlink, 0777, 0, {}, "a", 1024},
      {"Contents/h", Kind::Hardlink, 0644, 0, {}, "Contents/a", 1024},
      {"Contents/e", Kind::File, 0600, 0, kDigestA, {}, 1536},
  };
  // Running offsets are 0, 512, 515, 1536 and 1536, ending at 2048. They give the files their
  // tar_offset of 512 and 1536; the empty span moves nothing.
  r.spans = {
      {z.substr(0, 512), {}, 512},
      {{}, "Contents/a", 3},
      {z.substr(0, 1021), {}, 1021},
      {{}, "Contents/e", 0},
      {z.substr(0, 512), {}, 512},
  };
  return r;
}

// The recipe of golden(); literal bytes 00 ab and ff 10 around one file.
Recipe goldenRecipe() {
  Recipe r;
  r.root = "R.app";
  // 2 + 1020 + 2 bytes, the smallest size the rules accept. The literals are no real tar headers,
  // as validation looks at their lengths and not their contents.
  r.archive_size = 1024;
  r.archive_sha256 = kDigestB;
  r.entries = {
      {"d", Kind::Directory, 0755, 0, {}, {}, 0},
      {"d/f", Kind::File, 0644, 1020, kDigestA, {}, 2},
      {"d/say\"caf\xC3\xA9\"", Kind::Symlink, 0755, 0, {}, "f", 1022},
      {"d/h", Kind::Hardlink, 0644, 0, {}, "d/f", 1022},
  };
  // The lengths are spelled out because the first literal begins with a zero byte, which would end
  // a plain C string.
  r.spans = {
      {std::string_view("\x00\xab", 2), {}, 2},
      {{}, "d/f", 1020},
      {std::string_view("\xff\x10", 2), {}, 2},
  };
  return r;
}

// Modes are decimal in the document: 493 is 0755 and 420 is 0644. The quotes in the symlink's path
// are escaped while its two-byte letter goes out unchanged. The digests are joined in at start-up
// and therefore have to be defined above.
const std::string kGolden =
    "{\"schema_version\":1,\"root\":\"R.app\",\"root_mode\":493,\"archive_size\":1024,"
    "\"archive_sha256\":\"" + kDigestB + "\",\"entries\":["
    "{\"path\":\"d\",\"kind\":\"directory\",\"mode\":493,\"size\":0,\"sha256\":null,\"link_target\":null,\"tar_offset\":0},"
    "{\"path\":\"d/f\",\"kind\":\"file\",\"mode\":420,\"size\":1020,\"sha256\":\"" + kDigestA + "\",\"link_target\":null,\"tar_offset\":2},"
    "{\"path\":\"d/say\\\"caf\xC3\xA9\\\"\",\"kind\":\"symlink\",\"mode\":493,\"size\":0,\"sha256\":null,\"link_target\":\"f\",\"tar_offset\":1022},"
    "{\"path\":\"d/h\",\"kind\":\"hardlink\",\"mode\":420,\"size\":0,\"sha256\":null,\"link_target\":\"d/f\",\"tar_offset\":1022}],"
    "\"spans\":[{\"literal_hex\":\"00ab\",\"path\":null,\"size\":2},"
    "{\"literal_hex\":null,\"path\":\"d/f\",\"size\":1020},"
    "{\"literal_hex\":\"ff10\",\"path\":null,\"size\":2}]}";

// Changes the first match only, and a pattern that is not there fails the test, so a case cannot
// silently run on unchanged text. "mode":493, with its opening quote skips root_mode and hits the
// first entry.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(Stringify, WritesTheGoldenBytes) {
  Recipe r = goldenRecipe();
  ASSERT_TRUE(validate(r));
  EXPECT_EQ(stringifyToString(r), kGolden);
  EXPECT_EQ(serializedSize(r), kGolden.size());
}

TEST(Stringify, EscapesAndCountsWhatItWrites) {
  Recipe r = goldenRecipe();
  // Nine bytes, given by length. The backslash would fail validation, which stringify does not
  // run.
  r.root = std::string_view("a\"\\/\x01\n\x7F\xC3\xA9", 9);
  std::string out = stringifyToString(r);
  // The solidus, 0x7F and the two UTF-8 bytes come out as they went in; newline has a short escape
  // and 0x01 the long one.
  EXPECT_NE(out.find("\"root\":\"a\\\"\\\\/\\u0001\\n\x7F\xC3\xA9\""), std::string::npos) << out;
  EXPECT_EQ(serializedSize(r), out.size());
}

TEST(Stringify, PassesTheWritersErrorOn) {
  struct Failing : ByteWriter {
    Status write(std::string_view) override { return extractor::fail(Error::NoSpaceLeft); }
  } w;
  // The sample's text fits in the sink's buffer, so the writer is first called by the final flush,
  // and the error has to come back through finish.
  auto st = stringify(sample(), w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::NoSpaceLeft);
}

TEST(Parse, RoundTrips) {
  for (const Recipe& r : {sample(), goldenRecipe()}) {
    std::string text = stringifyToString(r);
    auto parsed = parse(text);
    ASSERT_TRUE(parsed) << extractor::errorName(parsed.error());
    EXPECT_EQ(parsed->recipe, r);
    EXPECT_EQ(stringifyToString(parsed->recipe), text);
  }
}

TEST(Parse, CopiesEveryString) {
  std::string text = kGolden;
  auto parsed = parse(text);
  ASSERT_TRUE(parsed);
  // A view left pointing into the input would now read x and break the comparison.
  std::fill(text.begin(), text.end(), 'x');
  EXPECT_EQ(parsed->recipe, goldenRecipe());
  // The move must leave the arena's blocks where they are, or the views in recipe would dangle.
  Owned moved = std::move(*parsed);
  EXPECT_EQ(moved.recipe, goldenRecipe());
  moved.deinit();
  EXPECT_TRUE(moved.recipe.entries.empty());
}

TEST(Parse, DefaultsAndLeniencies) {
  // No schema_version or root_mode; upper-case literal digits; a mode written
  // 4.2e2; kind as an ordinal; optional entry keys left out.
  std::string doc = replaced(kGolden, "\"schema_version\":1,", "");
  doc = replaced(doc, ",\"root_mode\":493", "");
  doc = replaced(doc, "\"00ab\"", "\"00AB\"");
  // 4.2e2 is a whole number, 420, so it is accepted where 1020.5 is refused in the table below.
  doc = replaced(doc, "\"mode\":420,\"size\":1020", "\"mode\":4.2e2,\"size\":1020");
  doc = replaced(doc, "\"kind\":\"symlink\"", "\"kind\":2");
  // The first match is the directory d, whose values are the defaults of Entry, so nothing is
  // lost.
  doc = replaced(doc, ",\"size\":0,\"sha256\":null,\"link_target\":null,\"tar_offset\":0}", "}");
  doc += " \n\t";
  auto parsed = parse(doc);
  ASSERT_TRUE(parsed) << extractor::errorName(parsed.error());
  EXPECT_EQ(parsed->recipe, goldenRecipe());
  EXPECT_EQ(stringifyToString(parsed->recipe), kGolden);
}

struct DocCase {
  const char* name;
  std::string doc;
  Error error;
};

TEST(Parse, RefusesInDocumentOrder) {
  const std::string g = kGolden;
  // Reading stops at the first fault it meets. A missing key is noticed only when its object ends,
  // so a wrong type in an entry comes before the missing root. Rules run after the whole text is
  // read, so the cut text with schema_version 2 reports the end of input. A size pattern ending in
  // a brace picks the span, not the entry of the same size.
  const DocCase cases[] = {
      {"not an object", "[]", Error::UnexpectedToken},
      {"empty", "", Error::UnexpectedEndOfInput},
      {"cut short", g.substr(0, g.size() - 1), Error::UnexpectedEndOfInput},
      {"bad syntax", replaced(g, "\"root\":\"R.app\"", "\"root\":R.app"), Error::SyntaxError},
      {"text after the object", g + "x", Error::SyntaxError},
      {"second object after the first", g + "{}", Error::SyntaxError},
      {"entries not an array", replaced(g, "\"entries\":[", "\"entries\":{\"x\":["), Error::UnexpectedToken},
      {"entry not an object", replaced(g, "\"entries\":[", "\"entries\":[1,"), Error::UnexpectedToken},
      {"root null", replaced(g, "\"root\":\"R.app\"", "\"root\":null"), Error::UnexpectedToken},
      {"duplicate key in an entry", replaced(g, "\"mode\":493,", "\"mode\":493,\"mode\":493,"), Error::DuplicateField},
      {"duplicate top-level key", replaced(g, "\"root_mode\":493,", "\"root_mode\":493,\"root_mode\":493,"),
       Error::DuplicateField},
      {"unknown key in a span", replaced(g, "{\"literal_hex\":null,", "{\"literal_hex\":null,\"offset\":0,"),
       Error::UnknownField},
      {"unknown top-level key", replaced(g, "{\"schema_version\":1,", "{\"schema_version\":1,\"extra\":0,"),
       Error::UnknownField},
      {"span without size", replaced(g, ",\"path\":\"d/f\",\"size\":1020}", ",\"path\":\"d/f\"}"), Error::MissingField},
      {"entry without kind", replaced(g, "\"kind\":\"directory\",", ""), Error::MissingField},
      {"no spans", g.substr(0, g.find(",\"spans\"")) + "}", Error::MissingField},
      {"negative mode", replaced(g, "\"mode\":493,", "\"mode\":-1,"), Error::Overflow},
      {"mode above 32 bits", replaced(g, "\"mode\":493,", "\"mode\":4294967296,"), Error::Overflow},
      {"size above 64 bits", replaced(g, "\"size\":1020}", "\"size\":18446744073709551616}"), Error::Overflow},
      {"fractional size", replaced(g, "\"size\":1020}", "\"size\":1020.5}"), Error::InvalidNumber},
      {"kind in another case", replaced(g, "\"kind\":\"file\"", "\"kind\":\"File\""), Error::InvalidEnumTag},
      {"kind ordinal out of range", replaced(g, "\"kind\":\"file\"", "\"kind\":4"), Error::InvalidEnumTag},
      {"kind of another type", replaced(g, "\"kind\":\"file\"", "\"kind\":true"), Error::UnexpectedToken},
      {"sha256 a number", replaced(g, "\"sha256\":null", "\"sha256\":1"), Error::UnexpectedToken},
      // The first fault in the text decides, whatever its kind.
      {"unknown before duplicate",
       replaced(replaced(g, "\"mode\":493,", "\"zzz\":1,\"mode\":493,"), "\"mode\":420,", "\"mode\":420,\"mode\":1,"),
       Error::UnknownField},
      {"type fault before a missing key", replaced(replaced(g, "\"root\":\"R.app\",", ""), "\"mode\":493,", "\"mode\":\"x\","),
       Error::UnexpectedToken},
      {"reading fault before a rule", replaced(replaced(g, "\"schema_version\":1", "\"schema_version\":2"), "]}", "]"),
       Error::UnexpectedEndOfInput},
      {"rules after reading", replaced(g, "\"schema_version\":1", "\"schema_version\":2"), Error::InvalidRecipe},
      {"odd literal text", replaced(g, "\"00ab\"", "\"00a\""), Error::InvalidRecipe},
      {"literal text not hex", replaced(g, "\"00ab\"", "\"00ag\""), Error::InvalidRecipe},
  };
  for (const auto& c : cases) {
    auto r = parse(c.doc);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << extractor::errorName(r.error());
  }
}

TEST(Parse, SizeCapComesFirst) {
  std::string doc = kGolden;
  doc.resize(kMaxRecipeBytes, ' ');  // exactly the cap, white space after the object
  auto ok = parse(doc);
  EXPECT_TRUE(ok) << extractor::errorName(ok.error());
  doc.push_back(' ');
  auto over = parse(doc);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::RecipeTooLarge);
  std::fill(doc.begin(), doc.end(), '!');  // not JSON at all: the cap still decides
  over = parse(doc);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), Error::RecipeTooLarge);
}

struct RuleCase {
  const char* name;
  std::function<void(Recipe&)> mutate;
  Error error;  // Error{} (OutOfMemory's value 0 is never expected here) means valid
};

constexpr Error kValid = Error{};

// Directories added to the sample.
std::function<void(Recipe&)> dirs(std::vector<std::string_view> paths) {
  // The list is captured by value, as the function runs after dirs has returned; the paths
  // themselves are string literals. Directories need no span, so offset 0 is good for all of them.
  return [paths](Recipe& r) {
    for (auto p : paths) r.entries.push_back({p, Kind::Directory, 0755, 0, {}, {}, 0});
  };
}

TEST(Validate, RulesInOrder) {
  // 40 MiB fits under the 64 MiB literal cap once, not twice. The recipes only view it, so the
  // table costs it once.
  static const std::string big(40 * 1024 * 1024, '\0');
  const std::string upperDigest = "A" + kDigestA.substr(1);
  // The numbers sit right at the borders. 1537 is over the least archive size but no multiple of
  // 512. Offset 1536 plus size 513 ends at 2049, one byte past the archive. A link target of ".."
  // from Contents/l is the root itself and passes, "../../x" leaves it. Entries resized past the
  // limit have empty paths, yet the count is checked first.
  const RuleCase cases[] = {
      {"the sample", [](Recipe&) {}, kValid},
      {"schema 2", [](Recipe& r) { r.schema_version = 2; }, Error::InvalidRecipe},
      {"archive 1023", [](Recipe& r) { r.archive_size = 1023; }, Error::InvalidRecipe},
      {"archive 1537", [](Recipe& r) { r.archive_size = 1537; }, Error::InvalidRecipe},
      {"digest short", [](Recipe& r) { r.archive_sha256 = r.archive_sha256.substr(1); }, Error::InvalidRecipe},
      {"digest upper case", [&](Recipe& r) { r.archive_sha256 = upperDigest; }, Error::InvalidRecipe},
      {"root empty", [](Recipe& r) { r.root = ""; }, Error::InvalidArchivePath},
      {"root with backslash", [](Recipe& r) { r.root = "a\\b"; }, Error::InvalidArchivePath},
      {"root two components", [](Recipe& r) { r.root = "a/b"; }, Error::InvalidRecipe},
      {"root mode", [](Recipe& r) { r.root_mode = 01000; }, Error::InvalidRecipe},
      {"too many entries", [](Recipe& r) { r.entries.resize(kMaxEntries + 1); }, Error::InvalidRecipe},
      {"too many spans", [](Recipe& r) { r.spans.resize(kMaxSpans + 1); }, Error::InvalidRecipe},
      {"entry path", [](Recipe& r) { r.entries[1].path = "Contents//a"; }, Error::InvalidArchivePath},
      {"entry mode", [](Recipe& r) { r.entries[1].mode = 01644; }, Error::InvalidRecipe},
      {"offset past the end", [](Recipe& r) { r.entries[2].tar_offset = 2049; }, Error::InvalidRecipe},
      {"size past the end", [](Recipe& r) { r.entries[4].size = 513; }, Error::InvalidRecipe},
      {"same path in another case", [](Recipe& r) { r.entries[4].path = "contents/A"; }, Error::DuplicateArchivePath},
      {"same path twice", [](Recipe& r) { r.entries.push_back(r.entries[0]); }, Error::DuplicateArchivePath},
      // Names that a volume ignoring case and normalisation takes for one.
      {"NFC and NFD", dirs({"caf\xC3\xA9", "cafe\xCC\x81"}), Error::DuplicateArchivePath},
      {"capital and small umlaut", dirs({"\xC3\x84", "\xC3\xA4"}), Error::DuplicateArchivePath},
      {"NFD umlaut in another case", dirs({"d/\xC3\x84", "D/a\xCC\x88"}), Error::DuplicateArchivePath},
      {"other letters stay apart", dirs({"\xC3\x84", "A"}), kValid},
      {"folded ancestor a directory", dirs({"Contents/A\xCC\x88", "Contents/\xC3\xA4/x"}), kValid},
      {"folded ancestor not a directory",
       [](Recipe& r) {
         // The symlink ends in e plus a combining accent, the new path has the same letter
         // precomposed after a capital L. Both fold to one name, so the directory would lie below
         // a symlink.
         r.entries[2].path = "Contents/le\xCC\x81";
         r.entries.push_back({"Contents/L\xC3\xA9/x", Kind::Directory, 0755, 0, {}, {}, 0});
       },
       Error::NonDirectoryArchiveAncestor},
      {"file without digest", [](Recipe& r) { r.entries[1].sha256.reset(); }, Error::InvalidRecipe},
      {"file digest upper case", [&](Recipe& r) { r.entries[1].sha256 = upperDigest; }, Error::InvalidRecipe},
      {"file with link", [](Recipe& r) { r.entries[1].link_target = "x"; }, Error::InvalidRecipe},
      {"directory with size", [](Recipe& r) { r.entries[0].size = 1; }, Error::InvalidRecipe},
      {"directory with digest", [](Recipe& r) { r.entries[0].sha256 = kDigestA; }, Error::InvalidRecipe},
      {"directory with link", [](Recipe& r) { r.entries[0].link_target = "x"; }, Error::InvalidRecipe},
      {"symlink with size", [](Recipe& r) { r.entries[2].size = 1; }, Error::InvalidRecipe},
      {"symlink without target", [](Recipe& r) { r.entries[2].link_target.reset(); }, Error::InvalidRecipe},
      {"symlink above the root", [](Recipe& r) { r.entries[2].link_target = "../../x"; }, Error::InvalidLinkTarget},
      {"symlink to the root", [](Recipe& r) { r.entries[2].link_target = ".."; }, kValid},
      {"hardlink with digest", [](Recipe& r) { r.entries[3].sha256 = kDigestA; }, Error::InvalidRecipe},
      {"hardlink without target", [](Recipe& r) { r.entries[3].link_target.reset(); }, Error::InvalidRecipe},
      {"hardlink target path", [](Recipe& r) { r.entries[3].link_target = "a/../b"; }, Error::InvalidArchivePath},
      {"file as ancestor, other case",
       [](Recipe& r) { r.entries.push_back({"CONTENTS/A/x", Kind::Directory, 0755, 0, {}, {}, 0}); },
       Error::NonDirectoryArchiveAncestor},
      {"symlink as ancestor", [](Recipe& r) { r.entries.push_back({"Contents/l/x", Kind::Directory, 0755, 0, {}, {}, 0}); },
       Error::NonDirectoryArchiveAncestor},
      {"unlisted ancestors", [](Recipe& r) { r.entries.push_back({"x/y/z", Kind::Directory, 0755, 0, {}, {}, 0}); }, kValid},
      {"hardlink before its target", [](Recipe& r) { std::swap(r.entries[1], r.entries[3]); }, kValid},
      {"hardlink to a directory", [](Recipe& r) { r.entries[3].link_target = "Contents"; }, Error::InvalidLinkTarget},
      {"hardlink to a symlink", [](Recipe& r) { r.entries[3].link_target = "Contents/l"; }, Error::InvalidLinkTarget},
      {"hardlink in another case", [](Recipe& r) { r.entries[3].link_target = "contents/a"; }, Error::InvalidLinkTarget},
      {"hardlink to nothing", [](Recipe& r) { r.entries[3].link_target = "Contents/zz"; }, Error::InvalidLinkTarget},
      {"no spans", [](Recipe& r) { r.spans.clear(); }, Error::InvalidRecipe},
      {"span with both", [](Recipe& r) { r.spans[1].literal = "abc"; }, Error::InvalidRecipe},
      {"span with neither", [](Recipe& r) { r.spans[0].literal.reset(); }, Error::InvalidRecipe},
      {"literal size differs", [](Recipe& r) { r.spans[0].size = 511; }, Error::InvalidRecipe},
      {"literal malformed", [](Recipe& r) { r.spans[0].literal_malformed = true; }, Error::InvalidRecipe},
      {"empty literal span", [](Recipe& r) { r.spans.insert(r.spans.begin(), Span{std::string_view(), {}, 0}); }, kValid},
      {"literal over 64 MiB", [](Recipe& r) { r.spans[0] = Span{big, {}, kMaxLiteralBytes + 1}; }, Error::InvalidRecipe},
      {"literals over 64 MiB together", [](Recipe& r) { r.spans = {Span{big, {}, big.size()}, Span{big, {}, big.size()}}; },
       Error::RecipeTooLarge},
      {"path span to nothing", [](Recipe& r) { r.spans[1].path = "Contents/x"; }, Error::InvalidRecipe},
      {"path span to a directory", [](Recipe& r) { r.spans[3].path = "Contents"; }, Error::InvalidRecipe},
      {"path span size", [](Recipe& r) { r.spans[1].size = 4; }, Error::InvalidRecipe},
      {"path span offset", [](Recipe& r) { r.entries[1].tar_offset = 511; }, Error::InvalidRecipe},
      {"file named twice", [](Recipe& r) { r.spans[3].path = "Contents/a"; r.spans[3].size = 3; }, Error::InvalidRecipe},
      {"spans short of the archive", [](Recipe& r) { r.archive_size = 2560; }, Error::InvalidRecipe},
      {"file without span",
       [](Recipe& r) { r.entries.push_back({"Contents/z", Kind::File, 0644, 0, kDigestA, {}, 2048}); },
       Error::InvalidRecipe},
      // Several rules broken: the earliest in checking order decides.
      {"schema before root", [](Recipe& r) { r.schema_version = 2; r.root = ""; }, Error::InvalidRecipe},
      {"root before duplicates", [](Recipe& r) { r.root = ""; r.entries[4].path = "Contents/a"; }, Error::InvalidArchivePath},
      {"earlier entry first",
       [](Recipe& r) { r.entries[1].mode = 01000; r.entries[4].path = "contents/a"; }, Error::InvalidRecipe},
      {"duplicate before a later bad link",
       [](Recipe& r) { r.entries[2].path = "contents/A"; r.entries[3].link_target = "a/../b"; }, Error::DuplicateArchivePath},
      {"pass 1 before pass 2",
       [](Recipe& r) { r.entries[3].link_target = "Contents"; r.entries[4].mode = 01000; }, Error::InvalidRecipe},
      {"ancestor before a later hard link",
       [](Recipe& r) {
         // This takes index 1, before the symlink it lies below at index 2 and the bad hard link
         // at index 3. Kinds were collected in pass 1, so the ancestor is known, and pass 2 meets
         // this entry first.
         r.entries[1] = {"Contents/l/x", Kind::Directory, 0755, 0, {}, {}, 0};
         r.entries[3].link_target = "Contents";
       },
       Error::NonDirectoryArchiveAncestor},
      {"hard link before a later ancestor",
       [](Recipe& r) {
         // The same two faults the other way round: the link at index 3 is reached before the
         // entry added at the end.
         r.entries[3].link_target = "Contents";
         r.entries.push_back({"Contents/l/x", Kind::Directory, 0755, 0, {}, {}, 0});
       },
       Error::InvalidLinkTarget},
      {"entries before spans", [](Recipe& r) { r.entries[3].link_target = "Contents"; r.spans.clear(); },
       Error::InvalidLinkTarget},
      {"span order decides",
       [](Recipe& r) {
         // The first span now claims 1 byte for 512 and fails at once; going on to the two large
         // literals would give RecipeTooLarge.
         r.spans[0].size = 1;
         r.spans.push_back(Span{big, {}, big.size()});
         r.spans.push_back(Span{big, {}, big.size()});
       },
       Error::InvalidRecipe},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh sample, so changes do not add up.
    Recipe r = sample();
    c.mutate(r);
    auto st = validate(r);
    if (c.error == kValid) {
      EXPECT_TRUE(st) << c.name << ": " << extractor::errorName(st.error());
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error(), c.error) << c.name << ": " << extractor::errorName(st.error());
    }
  }
}

TEST(Validate, SmallestArchiveIsOneLiteral) {
  static const std::string zeros(1024, '\0');
  Recipe r;
  r.root = "A.app";
  r.archive_size = 1024;
  r.archive_sha256 = kDigestA;
  r.spans = {{zeros, {}, 1024}};
  EXPECT_TRUE(validate(r));
}

// Directory entries whose paths are distinct windows of one random buffer, so a
// serialized form of any size costs no memory beyond the entry array.
TEST(CheckSerializedSize, CountsUpToExactlyTheCap) {
  // The fixed seed gives the same letters on each run. Were the pool one repeated letter, the
  // windows would be equal and validate would report a duplicate path before it got to the size.
  std::mt19937 rng(7);
  // About 65,500 windows of 4000 characters are taken, each starting one character further on, so
  // the last ends near 69,500.
  std::string pool(80000, 'a');
  for (char& c : pool) c = static_cast<char>('a' + rng() % 26);
  Recipe r = sample();
  const std::uint64_t before = serializedSize(r);
  r.entries.push_back({std::string_view(pool).substr(0, 4000), Kind::Directory, 0, 0, {}, {}, 0});
  const std::uint64_t withOne = serializedSize(r);
  // 4000 characters of path and 97 of comma, keys and values, 4097 in all, the same for each
  // window because lower-case letters need no escaping.
  const std::uint64_t entryBytes = withOne - before;  // every further 4000-byte entry adds this much
  // The division rounds down, so this many more stay at or below the cap and the one after goes
  // over it by 1 to 4097 bytes.
  const std::size_t more = static_cast<std::size_t>((kMaxRecipeBytes - withOne) / entryBytes);
  std::size_t i = 1;
  for (; i <= more; ++i)
    r.entries.push_back({std::string_view(pool).substr(i, 4000), Kind::Directory, 0, 0, {}, {}, 0});
  // One entry more goes over the cap; shorten the last two paths to land on it exactly.
  r.entries.push_back({std::string_view(pool).substr(i, 4000), Kind::Directory, 0, 0, {}, {}, 0});
  std::uint64_t over = serializedSize(r) - kMaxRecipeBytes;
  ASSERT_GT(over, 0u);
  ASSERT_LE(over, entryBytes);
  Entry& prev = r.entries[r.entries.size() - 2];
  Entry& last = r.entries.back();
  // A path must keep one character, so the last gives up 3999 at most and the one before it the
  // rest. For an overshoot of 4050 that is 3999 and 51.
  std::size_t cutLast = static_cast<std::size_t>(std::min<std::uint64_t>(over, 3999));
  last.path = last.path.substr(0, 4000 - cutLast);
  prev.path = prev.path.substr(0, 4000 - static_cast<std::size_t>(over - cutLast));
  EXPECT_EQ(serializedSize(r), kMaxRecipeBytes);
  EXPECT_TRUE(checkSerializedSize(r));
  // One character longer and so one byte over the cap. i is still the start of the last window, so
  // the path stays part of it.
  last.path = std::string_view(pool).substr(i, last.path.size() + 1);
  ASSERT_LE(last.path.size(), kMaxPathBytes);
  auto st = checkSerializedSize(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::RecipeTooLarge);
  // As the last rule of validate: everything else about this recipe holds.
  st = validate(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::RecipeTooLarge);
}

// Entries at the end of chains of 2,040 names ("c<k>/a/.../a/x"), none of
// their directories listed: they count against the entry limit with them.
TEST(Validate, ImpliedDirectoriesCountWithTheEntries) {
  static const std::string zeros(1024, '\0');
  // Makes a recipe whose paths contain the given number of names in all. paths belongs to the
  // caller because the entries view its strings.
  auto deep = [](std::size_t names, std::vector<std::string>& paths) {
    Recipe r;
    r.root = "A.app";
    r.archive_size = 1024;
    r.archive_sha256 = kDigestA;
    r.spans = {{zeros, {}, 1024}};
    for (std::size_t k = 0; names > 0; ++k) {
      // 100000 splits into 49 chains of 2040 and one of 40, so 50 entries fill the limit. The
      // first name differs from chain to chain, so none share a directory.
      std::size_t n = std::min<std::size_t>(names, 2040);
      names -= n;
      std::string p = "c" + std::to_string(k) + "/";
      // The c name and the final x make two, so the loop adds n - 2. At 2040 names the path is
      // about 4080 bytes.
      for (std::size_t i = 2; i < n; ++i) p += "a/";
      paths.push_back(p + "x");
    }
    // A second loop, because a growing vector moves its strings and would break views taken
    // earlier.
    for (const auto& p : paths) r.entries.push_back({p, Kind::Directory, 0755, 0, {}, {}, 0});
    return r;
  };
  // Separate lists: deep makes an entry of each string in paths, so sharing one would add the
  // first recipe's chains to the second.
  std::vector<std::string> under, over;
  EXPECT_TRUE(validate(deep(kMaxEntries, under)));
  auto st = validate(deep(kMaxEntries + 1, over));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::InvalidRecipe);
}

}  // namespace
}  // namespace archive_recipe

/*
 * Checks the prepared-update record as JSON text and as a file on disk: its exact bytes, the
 * strict reader, the more lenient schema probe, building a record from a request and a recipe
 * file, and atomic replacement of a stored document. Case tables turn a result into text through
 * outcome, which gives "ok" or an error name, so success and failure share one expected column.
 * Most document cases start from the record that sample returns and change part of it. Tests that
 * touch the disk work below a TempDir, which they reach through an open directory handle.
 */
#include "extractor/prepare_update/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "support/bundle_builder.h"
#include "support/outcome.h"

namespace prepare_update {
namespace {

using test_support::TempDir;
using test_support::writeFile;

using test_support::outcome;

// The hash def456 recurs in the staging and recipe paths. The digest is simply 64 hexadecimal
// letters and matches no recipe, which is enough here because writing and parsing the text compare
// it with no file.
PreparedRecord sample() {
  return {2,
          "app",
          "stable",
          "macos",
          "arm64",
          "1.2.3",
          "def456",
          "/Applications/App.app.prepared-def456",
          "/Users/u/Library/Application Support/app/stable/self-extraction/def456.recipe.json",
          std::string(64, 'a'),
          "stable-macos-arm64.tar.zst"};
}

TEST(PreparedRecordDocument, GoldenBytes) {
  EXPECT_EQ(stringifyRecord(sample()),
            "{\"schema_version\":2,\"identifier\":\"app\",\"channel\":\"stable\",\"platform\":\"macos\","
            "\"arch\":\"arm64\",\"version\":\"1.2.3\",\"hash\":\"def456\","
            "\"staging_path\":\"/Applications/App.app.prepared-def456\","
            "\"recipe_path\":\"/Users/u/Library/Application Support/app/stable/self-extraction/def456.recipe.json\","
            "\"recipe_sha256\":\"" +
                std::string(64, 'a') + "\",\"artifact_file\":\"stable-macos-arm64.tar.zst\"}");
  PreparedRecord odd = sample();
  odd.version = "a\"b\\c\n\x01\x7f/\xC3\xA9";
  EXPECT_NE(stringifyRecord(odd).find("\"version\":\"a\\\"b\\\\c\\n\\u0001\x7f/\xC3\xA9\""), std::string::npos);
}

TEST(PreparedRecordDocument, RoundTrip) {
  std::vector<PreparedRecord> records{sample()};
  PreparedRecord r = sample();
  // Schema 0 and an empty staging path must survive, since neither the writer nor the parser
  // judges whether a value makes sense.
  r.schema_version = 0;
  r.identifier = "a\"b\\c\n\r\t\b\f\x01\x1f\x7f/\xC3\xA9\xF0\x9F\x98\x80";
  r.staging_path = "";
  records.push_back(r);
  // 4294967295 is the largest 32-bit value; one more is the Overflow case in StrictReader. This
  // record also keeps the escaped identifier and empty path set above.
  r.schema_version = 4294967295u;
  r.artifact_file = std::string(20000, 'x');
  records.push_back(r);
  for (const auto& rec : records) {
    auto back = parsePreparedRecord(stringifyRecord(rec));
    // Ends the test here on a parse failure, before the next line dereferences the result.
    ASSERT_TRUE(back) << outcome(back);
    EXPECT_EQ(*back, rec);
  }
}

TEST(PreparedRecordDocument, StrictReader) {
  const std::string doc = stringifyRecord(sample());
  // Edits the first match only, and `from` must occur in the document, because replace throws when
  // find returns npos. Replacing "{" therefore inserts a key at the very front, and replacing the
  // quoted "app" hits the identifier, not the paths that contain app.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string d = doc;
    d.replace(d.find(from), from.size(), to);
    return d;
  };
  // The reader judges shape, not meaning: "zz" is accepted as a digest, and checkEarlierRecord in
  // the run tests the digest text itself. For the schema number, 4294967296 and -2 do not fit 32
  // unsigned bits and give Overflow, while 2.5 is InvalidNumber.
  struct Case {
    const char* what;
    std::string doc;
    std::string want;
    // Compared only when parsing succeeds. The default of 2 also covers the "schema absent" case,
    // so a document without the key must read as schema 2.
    std::uint32_t schema = 2;
  } cases[] = {
      {"as written", doc, "ok"},
      {"white space around", " \n" + doc + "\t\r\n ", "ok"},
      {"schema absent", replaced("\"schema_version\":2,", ""), "ok"},
      {"other schema kept", replaced("\"schema_version\":2", "\"schema_version\":7"), "ok", 7},
      {"escapes decoded", replaced("\"app\"", "\"\\u0061pp\""), "ok"},
      {"meaning not checked", replaced(std::string(64, 'a'), "zz"), "ok"},
      {"extra key", replaced("{", "{\"retained_tar_path\":\"/x\","), "UnknownField"},
      {"extra key null", replaced("{", "{\"x\":null,"), "UnknownField"},
      {"artifact missing", replaced(",\"artifact_file\":\"stable-macos-arm64.tar.zst\"", ""), "MissingField"},
      {"identifier twice", replaced("{", "{\"identifier\":\"app\","), "DuplicateField"},
      {"schema twice", replaced("{", "{\"schema_version\":2,"), "DuplicateField"},
      {"staging path null", replaced("\"/Applications/App.app.prepared-def456\"", "null"), "UnexpectedToken"},
      {"hash a number", replaced("\"def456\"", "456"), "UnexpectedToken"},
      {"schema a string", replaced("\"schema_version\":2", "\"schema_version\":\"2\""), "UnexpectedToken"},
      {"schema too large", replaced("\"schema_version\":2", "\"schema_version\":4294967296"), "Overflow"},
      {"schema negative", replaced("\"schema_version\":2", "\"schema_version\":-2"), "Overflow"},
      {"schema fraction", replaced("\"schema_version\":2", "\"schema_version\":2.5"), "InvalidNumber"},
      {"array", "[" + doc + "]", "UnexpectedToken"},
      {"trailing text", doc + "x", "SyntaxError"},
      {"two objects", doc + doc, "SyntaxError"},
      {"truncated", doc.substr(0, doc.size() - 1), "UnexpectedEndOfInput"},
      {"empty", "", "UnexpectedEndOfInput"},
  };
  for (const auto& c : cases) {
    auto got = parsePreparedRecord(c.doc);
    EXPECT_EQ(outcome(got), c.want) << c.what;
    if (got) {
      EXPECT_EQ(got->schema_version, c.schema) << c.what;
    }
  }
  EXPECT_EQ(parsePreparedRecord(replaced("\"app\"", "\"\\u0061pp\""))->identifier, "app");
}

TEST(PreparedRecordDocument, SchemaProbe) {
  // The probe ignores keys other than schema_version, even nested or repeated ones, but still
  // reads to the end of the text. A good schema followed by broken JSON is thus an error and not a
  // version, and a missing key is MissingField instead of the default that the full parser
  // applies.
  struct Case {
    std::string doc;
    std::string want;  // the schema, or an error name
  } cases[] = {
      {stringifyRecord(sample()), "2"},
      {R"({"anything":[{"deep":[1,{"x":null}]}],"schema_version":3,"anything":"again"})", "3"},
      {R"({"schema_version":1,"retained_tar_path":"/x"})", "1"},
      {"{}", "MissingField"},
      {"[]", "UnexpectedToken"},
      {"\"x\"", "UnexpectedToken"},
      {R"({"schema_version":2,"schema_version":2})", "DuplicateField"},
      {R"({"schema_version":"2"})", "UnexpectedToken"},
      {R"({"schema_version":null})", "UnexpectedToken"},
      {R"({"schema_version":-1})", "Overflow"},
      {R"({"schema_version":2,"x":[1,}})", "SyntaxError"},
      {R"({"schema_version":2} x)", "SyntaxError"},
      {R"({"schema_version":2,"x":)", "UnexpectedEndOfInput"},
  };
  for (const auto& c : cases) {
    auto got = probeSchemaVersion(c.doc);
    // A schema number and an error name are both compared as text, so one column serves both.
    EXPECT_EQ(got ? std::to_string(*got) : outcome(got), c.want) << c.doc;
  }
}

TEST(PreparedRecordDocument, Sha256) {
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length 2 keeps the zero byte in the string; built from the literal alone, it
  // would end there and the digest would cover no bytes.
  EXPECT_TRUE(base::isDigestText(sha256(std::string("\0\xff", 2))));
}

// --- building and storing ----------------------------------------------------------

PrepareRequest requestFor(const std::string& channelRoot) {
  // Follows the value rules of a real request, with the channel root supplied by the test so that
  // recipe paths point into its temporary directory. The hash def456 decides which recipe file
  // name is looked up.
  PrepareRequest q;
  q.schema_version = 1;
  q.transaction_id = "0123456789abcdef0123456789abcdef";
  q.identifier = "com.example.app";
  q.channel = "canary";
  q.version = "2.0.0";
  q.hash = "def456";
  q.base_hash = "abc123";
  q.platform = "macos";
  q.arch = "arm64";
  q.base_url = "https://updates.example.com";
  q.channel_root = channelRoot;
  q.app_bundle_path = "/Applications/Example.app";
  q.artifact_file = "canary-macos-arm64.tar.zst";
  return q;
}

// The directory must already exist, since the result is dereferenced unchecked; callers create it
// first.
base::fs::Fd openDir(const std::string& path) { return *base::fs::openDir(base::fs::kCwd, path); }

void makeSparse(const std::string& path, off_t size) {
  // Extending the empty file with ftruncate sets its size without writing the data, so a file at
  // the recipe cap costs little time. Its content reads as zero bytes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(BuildPreparedRecord, FromTheRecipeFile) {
  TempDir tmp;
  const std::string root = tmp / "canary";
  const std::string se = root + "/self-extraction";
  writeFile(se + "/def456.recipe.json", "{\"recipe\":1}");
  base::fs::Fd dir = openDir(se);
  PrepareRequest q = requestFor(root);

  auto got = buildPreparedRecord(dir.get(), q, "/Applications/Example.app.prepared-def456");
  ASSERT_TRUE(got) << outcome(got);
  // The recipe path is expected below the channel root and the digest is taken over the file's
  // bytes. The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(*got, (PreparedRecord{2, "com.example.app", "canary", "macos", "arm64", "2.0.0", "def456",
                                  "/Applications/Example.app.prepared-def456", se + "/def456.recipe.json",
                                  sha256("{\"recipe\":1}"), "canary-macos-arm64.tar.zst"}));
}

TEST(BuildPreparedRecord, RecipeFileFaults) {
  // The file at exactly the cap holds zero bytes and is still "ok", so building a record hashes
  // the recipe without parsing it. The fifo case has no writer, so an open that waited for one
  // would hang the test.
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    std::string want;
  } cases[] = {
      {"missing", [](const std::string&) {}, "FileNotFound"},
      {"a link",
       [](const std::string& p) {
         // The link points to a readable regular file beside it, so the failure can only come from
         // the link itself.
         writeFile(p + ".real", "{}");
         ASSERT_EQ(symlink("def456.recipe.json.real", p.c_str()), 0);
       },
       "SymLinkLoop"},
      {"a directory", [](const std::string& p) { test_support::makeDirs(p); }, "NotRegularFile"},
      {"a fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "NotRegularFile"},
      {"exactly the cap", [](const std::string& p) { makeSparse(p, kRecipeCap); }, "ok"},
      {"one byte over", [](const std::string& p) { makeSparse(p, kRecipeCap + 1); }, "RecipeTooLarge"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps one case's link, fifo or large file out of the next.
    TempDir tmp;
    const std::string se = tmp / "stable/self-extraction";
    test_support::makeDirs(se);
    c.make(se + "/def456.recipe.json");
    base::fs::Fd dir = openDir(se);
    EXPECT_EQ(outcome(buildPreparedRecord(dir.get(), requestFor(tmp / "stable"), "/x.prepared-def456")), c.want)
        << c.what;
  }
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  base::fs::Fd fd = openDir(dir);
  auto listed = base::fs::listDir(fd.get());
  EXPECT_TRUE(listed);
  if (listed) {
    for (const auto& e : *listed) names.push_back(e.name);
  }
  // Directory order is unspecified, so the names are sorted to make two listings comparable with
  // ==.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicJson, ReplacesOnlyRegularFiles) {
  ::umask(022);
  const std::string name(kPreparedRecordName);
  // An earlier record is replaced even when it is read-only, because replacing a directory entry
  // needs permission on the directory, not on the old file. A directory, a link or a fifo at the
  // name is refused and must stay as it was.
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> before;
    std::string want;
  } cases[] = {
      {"absent", [](const std::string&) {}, "ok"},
      {"earlier record", [](const std::string& p) { writeFile(p, "old", 0644); }, "ok"},
      {"read-only earlier record", [](const std::string& p) { writeFile(p, "old", 0400); }, "ok"},
      {"a directory", [](const std::string& p) { test_support::makeDirs(p); }, "InvalidUpdatePath"},
      {"a link to a file",
       [](const std::string& p) {
         writeFile(p + ".target", "old");
         ASSERT_EQ(symlink((std::string(kPreparedRecordName) + ".target").c_str(), p.c_str()), 0);
       },
       "InvalidUpdatePath"},
      {"a dangling link", [](const std::string& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); },
       "InvalidUpdatePath"},
      {"a fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "InvalidUpdatePath"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string path = tmp / name;
    c.before(path);
    // Taken after the setup, so it includes extra files such as the link's target, and any
    // leftover temporary file shows up as a difference.
    const std::vector<std::string> names = entries(tmp.path());
    struct stat was {};
    // The result is ignored because the "absent" case has nothing to examine; `was` is compared
    // only in the refused cases, where the entry exists.
    lstat(path.c_str(), &was);

    base::fs::Fd dir = openDir(tmp.path());
    EXPECT_EQ(outcome(writePreparedRecord(dir.get(), sample())), c.want) << c.what;

    struct stat now {};
    // lstat looks at the entry itself, so a dangling link still counts as present and a link is
    // not mistaken for its target.
    ASSERT_EQ(lstat(path.c_str(), &now), 0) << c.what;
    if (c.want == "ok") {
      EXPECT_TRUE(S_ISREG(now.st_mode)) << c.what;
      // The earlier files had modes 0644 and 0400, so 0600 shows that the old mode is not
      // inherited. With the umask of 022 set above, a file created with 0666 would end as 0644 and
      // fail here.
      EXPECT_EQ(now.st_mode & 07777, 0600u) << c.what;
      EXPECT_EQ(test_support::readFile(path), stringifyRecord(sample())) << c.what;
      std::vector<std::string> want = names;
      // Only the "absent" case starts with an empty directory; there the record is the one new
      // entry.
      if (want.empty()) want.push_back(name);
      EXPECT_EQ(entries(tmp.path()), want) << c.what;  // no temporary file left
    } else {
      // The same inode and mode show that the refused entry was left alone, not removed and
      // created again.
      EXPECT_EQ(now.st_ino, was.st_ino) << c.what;
      EXPECT_EQ(now.st_mode, was.st_mode) << c.what;
      EXPECT_EQ(entries(tmp.path()), names) << c.what;
    }
  }
}

TEST(AtomicJson, RecipeInstanceStreamsTheWholeDocument) {
  // Larger than the write buffer, so the document crosses several flushes.
  static const std::string bytes(20000, '\x5a');
  archive_recipe::Recipe r;
  r.root = "App.app";
  r.archive_size = 20000;
  r.archive_sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // The span holds a view of `bytes`, which must outlive the recipe; the static string does. Its
  // 20000 bytes match archive_size.
  r.spans = {{std::string_view(bytes), {}, 20000}};
  const std::string want = archive_recipe::stringifyToString(r);
  // Guards the premise of the test: if the encoding became more compact, the document might no
  // longer be long enough to cross the buffer twice.
  ASSERT_GT(want.size(), 16384u * 2);

  TempDir tmp;
  writeFile(tmp / "def456.recipe.json", "old");
  base::fs::Fd dir = openDir(tmp.path());
  ASSERT_TRUE(atomicJson(dir.get(), "def456.recipe.json", r));
  // The streamed file must equal the text built in memory, so no piece is lost or repeated at a
  // flush.
  EXPECT_EQ(test_support::readFile(tmp / "def456.recipe.json"), want);
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{"def456.recipe.json"});

  test_support::makeDirs(tmp / "dir.recipe.json");
  // The rule against replacing anything but a regular file holds for recipes as well as for
  // prepared records.
  EXPECT_EQ(outcome(atomicJson(dir.get(), "dir.recipe.json", r)), "InvalidUpdatePath");
}

}  // namespace
}  // namespace prepare_update

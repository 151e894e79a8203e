/*
 * Checks the request rules with GoogleTest in three layers: the text and path rules on plain
 * strings, the JSON document without touching the disk, and openRequest on a temporary directory
 * tree. The tests are mostly tables of input and expected result, where outcome turns a status
 * into "ok" or the error's name so that one string comparison covers both. The document cases
 * start from one valid member list and spoil it through `with`, `without` and `plus`; the file
 * cases start from a fresh Site and spoil that. A case with two faults pins which check comes
 * first.
 */
#include "extractor/prepare_update/request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "extractor/prepare_update/request_test_fixture.h"
#include "support/bundle_builder.h"
#include "support/outcome.h"

namespace prepare_update {
namespace {

using test_support::jsonObject;
using test_support::jsonString;
using test_support::TempDir;
using test_support::writeFile;

using test_support::outcome;

// Near misses stand beside the reserved names: "COM0", "com10", "nul_file" and "CONX" must pass,
// while "con.txt" and "LPT9.log" must fail because the extension does not count. The tab, the 0x7F
// byte, the lone 0xC3 and the 4097-byte name match none of validComponent's own character tests,
// so these cases show that validatePathFor is really consulted.
TEST(PathRules, PortableFileName) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"console", true},   {"COM0", true},      {"com10", true},   {"nul_file", true},
      {"LPT0.txt", true},  {"\xC3\xA9t\xC3\xA9", true}, {".hidden", true}, {"CONX", true},
      {"CON", false},      {"con.txt", false},  {"Com1", false},   {"LPT9.log", false},
      {"aux.tar.zst", false}, {"a:b", false},   {"a|b", false},    {"a*b", false},
      {"a?b", false},      {"a<b", false},      {"a>b", false},    {"a\"b", false},
      {"a\\b", false},     {"a.", false},       {"a ", false},     {".", false},
      {"..", false},       {"a/b", false},      {"", false},       {"a\tb", false},
      {"a\x7f", false},    {"\xC3", false},     {std::string(4097, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validComponent(c.text), c.ok) << c.text;
}

TEST(PathRules, VersionHashAndTransactionId) {
  // The length is counted in bytes, with 256 accepted and 257 refused. 0xC3 0xA9 is one complete
  // UTF-8 character, while 0xC3 alone is a cut one and must fail.
  for (auto [text, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {std::string(256, 'v'), true}, {"1.0.0 (beta) \xC3\xA9", true}, {"", false},
           {std::string(257, 'v'), false}, {"1.0\t", false}, {"\xC3", false}, {"1\x7f", false}}) {
    EXPECT_EQ(validVersion(text), ok) << text;
  }
  // "0123456789abc" has 13 characters, the longest accepted length; one more letter makes 14 and
  // fails.
  for (auto [text, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {"a", true}, {"0123456789abc", true}, {"", false}, {"0123456789abcd", false},
           {"ab_c", false}, {"abC", false}}) {
    EXPECT_EQ(validVersionHash(text), ok) << text;
  }
  // Lengths 31 and 33 enclose the required 32. The last two texts have the right length, so they
  // fail on their final character: a capital, and "g", the first letter after the hexadecimal
  // ones.
  for (auto [text, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {std::string(32, 'f'), true}, {std::string(31, 'a'), false}, {std::string(33, 'a'), false},
           {std::string(31, 'a') + "A", false}, {std::string(31, 'a') + "g", false}}) {
    EXPECT_EQ(validTransactionId(text), ok) << text;
  }
}

// "/a/b c/..d" passes because "..d" is an ordinary name, not a step upwards. The last path is
// built with an explicit length of 4; without it the string would end at the zero byte and become
// the valid "/a".
TEST(PathRules, Canonical) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/", true},         {"/a", true},         {"/a/b c/..d", true}, {"", false},
      {"a/b", false},      {"/a/", false},       {"//a", false},       {"/a//b", false},
      {"/a/./b", false},   {"/a/../b", false},   {"/..", false},       {"/.", false},
      {std::string("/a\0b", 4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(requireCanonical(c.path).has_value(), c.ok) << c.path;
  // The table looks at success or failure alone, so this line pins the error itself.
  EXPECT_EQ(outcome(requireCanonical("/a/")), "InvalidUpdatePath");
}

TEST(PathRules, IdentifierRoot) {
  struct Case {
    // nullopt and "" are different cases: the first leaves HOME out of the map, the second sets it
    // to an empty text, which is allowed.
    std::optional<std::string> home;
    std::string want;
  } cases[] = {
      {"/Users/u", "/Users/u/Library/Application Support/com.example.app"},
      {"/Users/u/", "/Users/u/Library/Application Support/com.example.app"},
      {"/Users/./u/../v", "/Users/v/Library/Application Support/com.example.app"},
      {"", "/Library/Application Support/com.example.app"},
      {"rel", "rel/Library/Application Support/com.example.app"},
      {std::nullopt, "MissingUpdateHome"},
  };
  for (const auto& c : cases) {
    base::platform::EnvMap env{{"PATH", "/bin"}};
    if (c.home) env["HOME"] = *c.home;
    auto got = identifierRoot(env, "com.example.app");
    // A found root and an error name are both text, so one column of expectations serves both.
    EXPECT_EQ(got ? *got : outcome(got), c.want) << c.home.value_or("(unset)");
  }
  EXPECT_EQ(requestFileName("0123"), ".velmora-prepare-0123.json");
  EXPECT_EQ(artifactPrefix("stable", "macos", "arm64"), "stable-macos-arm64");
}

// --- the request document ------------------------------------------------------

using test_request::kTxid;
const std::string kHome = "/Users/u";
// Built from kHome, which must stay defined above it: constants in one source file are initialised
// in the order they are written.
const std::string kIdRoot = kHome + "/Library/Application Support/com.example.app";

using Members = test_support::JsonMembers;

// The starting point of the document cases. It holds none of the four optional keys, which is why
// `plus` can add them without causing DuplicateField. The install root is always `idRoot` plus
// "/stable", so callers pass the directory above it.
Members validMembers(const std::string& idRoot = kIdRoot, const std::string& bundle = "/Applications/Example.app") {
  return test_request::requestMembers(idRoot + "/stable", bundle);
}

const auto with = test_support::withMember;
const auto without = test_support::withoutMember;
// Appends without looking for the key, which is how the case with "identifier" twice is made;
// `with` is for changing a value that is there. `raw` is JSON text, so a string value must come
// already quoted. The list is taken by value and the caller's copy stays as it was.
Members plus(Members m, const std::string& key, const std::string& raw) {
  m.emplace_back(key, raw);
  return m;
}

// Runs the two stages in the order openRequest uses them. Field rules are reached only when the
// document parses, so a parse error hides a bad value.
std::string fieldsResult(const std::string& document) {
  auto parsed = parseRequest(document);
  if (!parsed) return outcome(parsed);
  return outcome(validateRequestFields(*parsed));
}

// Every case but the valid ones differs from a good document in a known place, so the expected
// name tells which rule answered. The cases with two faults fix the order: shape before values,
// field values before URLs, URLs before paths. Reordering the checks in validateRequestFields
// across those groups would change their results.
TEST(RequestDocument, ParseAndFieldRules) {
  const Members v = validMembers();
  // Quotes a value as a JSON string. Cases that pass raw text instead, such as null, -1 or 1.5,
  // test how the reader handles the type.
  auto s = [](const std::string& t) { return jsonString(t); };
  // The tar sizes separate the rules. 1025 is above the minimum and fails for not being a multiple
  // of 512; 0 is a multiple and fails on the minimum; 17179869696 is the maximum plus 512, still a
  // multiple, and fails on the upper bound. The digest or the size alone fails because the two
  // must come together.
  struct Case {
    const char* what;
    std::string doc;
    // For the lone 0xC3 byte in "version" the expected error is that of the field rules, not of
    // the reader: the byte gets through parsing and validVersion stops it.
    std::string want;
  } cases[] = {
      {"valid", jsonObject(v), "ok"},
      {"optional nulls", jsonObject(plus(plus(plus(plus(v, "download_base_url", "null"), "installation_id", "null"),
                                                "tar_sha256", "null"), "tar_size", "null")),
       "ok"},
      {"extra key null", jsonObject(plus(v, "extra", "null")), "UnknownField"},
      {"identifier twice", jsonObject(plus(v, "identifier", s("com.example.app"))), "DuplicateField"},
      {"hash missing", jsonObject(without(v, "hash")), "MissingField"},
      {"required null", jsonObject(with(v, "version", "null")), "UnexpectedToken"},
      {"schema as string", jsonObject(with(v, "schema_version", s("1"))), "UnexpectedToken"},
      {"schema negative", jsonObject(with(v, "schema_version", "-1")), "Overflow"},
      {"schema fraction", jsonObject(with(v, "schema_version", "1.5")), "InvalidNumber"},
      {"array", "[" + jsonObject(v) + "]", "UnexpectedToken"},
      {"trailing text", jsonObject(v) + " x", "SyntaxError"},
      {"truncated", jsonObject(v).substr(0, 40), "UnexpectedEndOfInput"},
      // The first fault in document order decides.
      {"unknown before bad schema", jsonObject(with(plus(v, "zz", "1"), "schema_version", "2")), "UnknownField"},
      {"schema 2", jsonObject(with(v, "schema_version", "2")), "InvalidPrepareRequest"},
      {"txid 31", jsonObject(with(v, "transaction_id", s(kTxid.substr(1)))), "InvalidPrepareRequest"},
      {"txid 33", jsonObject(with(v, "transaction_id", s(kTxid + "a"))), "InvalidPrepareRequest"},
      {"txid upper", jsonObject(with(v, "transaction_id", s("A" + kTxid.substr(1)))), "InvalidPrepareRequest"},
      {"identifier reserved", jsonObject(with(v, "identifier", s("aux"))), "InvalidPrepareRequest"},
      {"version 257", jsonObject(with(v, "version", s(std::string(257, '1')))), "InvalidPrepareRequest"},
      {"version tab", jsonObject(with(v, "version", s("1\t"))), "InvalidPrepareRequest"},
      {"version lone byte", jsonObject(with(v, "version", "\"\xC3\"")), "InvalidPrepareRequest"},
      {"hash empty", jsonObject(with(v, "hash", s(""))), "InvalidPrepareRequest"},
      {"hash 14", jsonObject(with(v, "hash", s("0123456789abcd"))), "InvalidPrepareRequest"},
      {"hash underscore", jsonObject(with(v, "hash", s("a_b"))), "InvalidPrepareRequest"},
      {"base hash upper", jsonObject(with(v, "base_hash", s("ABC"))), "InvalidPrepareRequest"},
      {"platform", jsonObject(with(v, "platform", s("linux"))), "InvalidPrepareRequest"},
      {"arch", jsonObject(with(v, "arch", s("x86_64"))), "InvalidPrepareRequest"},
      {"channel capital", jsonObject(with(v, "channel", s("Stable"))), "InvalidPrepareRequest"},
      {"artifact gz", jsonObject(with(v, "artifact_file", s("stable-macos-arm64.tar.gz"))), "InvalidPrepareRequest"},
      {"artifact other channel", jsonObject(with(v, "artifact_file", s("canary-macos-arm64-x.tar.zst"))),
       "InvalidPrepareRequest"},
      {"artifact reserved", jsonObject(with(v, "artifact_file", s("con.tar.zst"))), "InvalidPrepareRequest"},
      {"artifact slash", jsonObject(with(v, "artifact_file", s("a/b.tar.zst"))), "InvalidPrepareRequest"},
      {"artifact suffixed", jsonObject(with(v, "artifact_file", s("stable-macos-arm64-1.2.tar.zst"))), "ok"},
      {"tar both", jsonObject(plus(plus(v, "tar_sha256", s(std::string(64, 'a'))), "tar_size", "1536")), "ok"},
      {"tar max", jsonObject(plus(plus(v, "tar_sha256", s(std::string(64, 'a'))), "tar_size", "17179869184")),
       "ok"},
      {"tar min", jsonObject(plus(plus(v, "tar_sha256", s(std::string(64, 'a'))), "tar_size", "1024")), "ok"},
      {"tar 1000", jsonObject(plus(plus(v, "tar_sha256", s(std::string(64, 'a'))), "tar_size", "1000")),
       "InvalidPrepareRequest"},
      {"tar 1025", jsonObject(plus(plus(v, "tar_sha256", s(std::string(64, 'a'))), "tar_size", "1025")),
       "InvalidPrepareRequest"},
      {"tar 0", jsonObject(plus(plus(v, "tar_sha256", s(std::string(64, 'a'))), "tar_size", "0")),
       "InvalidPrepareRequest"},
      {"tar above max", jsonObject(plus(plus(v, "tar_sha256", s(std::string(64, 'a'))), "tar_size", "17179869696")),
       "InvalidPrepareRequest"},
      {"tar size alone", jsonObject(plus(v, "tar_size", "1024")), "InvalidPrepareRequest"},
      {"tar digest alone", jsonObject(plus(v, "tar_sha256", s(std::string(64, 'a')))), "InvalidPrepareRequest"},
      {"tar digest upper", jsonObject(plus(plus(v, "tar_sha256", s(std::string(64, 'A'))), "tar_size", "1024")),
       "InvalidPrepareRequest"},
      {"base url query", jsonObject(with(v, "base_url", s("https://updates.example.com/app?x=1"))),
       "InvalidUpdateUrl"},
      {"base url plain http", jsonObject(with(v, "base_url", s("http://updates.example.com"))), "InsecureUpdateUrl"},
      {"base url loopback http", jsonObject(with(v, "base_url", s("http://127.0.0.1:8080/u"))), "ok"},
      {"download url query", jsonObject(plus(v, "download_base_url", s("https://d.example.com/?a"))),
       "InvalidUpdateUrl"},
      {"download url insecure", jsonObject(plus(v, "download_base_url", s("ftp://d.example.com"))),
       "InsecureUpdateUrl"},
      // Field rules come before the URL rules, and those before the paths.
      {"bad version and url", jsonObject(with(with(v, "version", s("")), "base_url", s("x"))),
       "InvalidPrepareRequest"},
      {"bad url and root", jsonObject(with(with(v, "base_url", s("https://a?b")), "channel_root", s("rel"))),
       "InvalidUpdateUrl"},
      {"root not canonical", jsonObject(with(v, "channel_root", s(kIdRoot + "/stable/"))), "InvalidUpdatePath"},
      {"bundle not canonical", jsonObject(with(v, "app_bundle_path", s("/Applications/./Example.app"))),
       "InvalidUpdatePath"},
  };
  for (const auto& c : cases) EXPECT_EQ(fieldsResult(c.doc), c.want) << c.what;
}

TEST(RequestDocument, ValuesAreDecoded) {
  Members m = plus(plus(plus(validMembers(), "tar_sha256", jsonString(std::string(64, 'b'))), "tar_size", "2048"),
                   "download_base_url", jsonString("https://d.example.com/x"));
  m = with(m, "version", "\"2.0\\u0020\\u00e9\"");
  auto q = parseRequest(jsonObject(m));
  ASSERT_TRUE(q) << outcome(q);
  EXPECT_EQ(q->version, "2.0 \xC3\xA9");
  // An empty optional never equals a number, so this also shows that tar_size was filled.
  EXPECT_EQ(q->tar_size, 2048u);
  EXPECT_EQ(q->tar_sha256, std::string(64, 'b'));
  EXPECT_EQ(q->artifactBaseUrl(), "https://d.example.com/x");
  EXPECT_FALSE(q->installation_id);
}

// --- the first phase on real files --------------------------------------------------

// A temporary home with an install root, a bundle and a valid request.
struct Site {
  // The request is written last because its text contains the paths made before it. `root` has to
  // equal `idRoot` plus "/stable", the channel_root that validMembers writes, or openRequest would
  // refuse the placement.
  Site() {
    home = tmp / "home";
    idRoot = home + "/Library/Application Support/com.example.app";
    root = test_support::makeInstallRoot(home, "com.example.app", "stable");
    bundle = test_support::makeAppBundle(tmp / "Applications/Example.app", {});
    requestPath = root + "/" + requestFileName(kTxid);
    writeFile(requestPath, jsonObject(validMembers(idRoot, bundle)));
    env = {{"HOME", home}};
  }
  // Reads `env` at the time of the call, so a case can change or erase HOME beforehand.
  std::string run(std::string_view path) { return outcome(openRequest(env, path)); }

  // Every Site works in its own directory, so a case may rename, replace or delete anything below
  // it.
  TempDir tmp;
  std::string home, idRoot, root, bundle, requestPath;
  base::platform::EnvMap env;
};

TEST(OpenRequest, OpensEverything) {
  Site t;
  auto got = openRequest(t.env, t.requestPath);
  ASSERT_TRUE(got) << outcome(got);
  EXPECT_EQ(got->identifier_root, t.idRoot);
  EXPECT_EQ(got->request.app_bundle_path, t.bundle);
  // fstat succeeds only on an open descriptor, so this shows that the handles survived being
  // returned from openRequest, and that each one is a directory.
  for (int fd : {got->request_dir.get(), got->identifier_root_dir.get(), got->install_root_dir.get(),
                 got->bundle_dir.get()}) {
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
}

TEST(OpenRequest, PathsAndPlacement) {
  // Well formed, with 32 hexadecimal characters, but not the id in the document. It is static so
  // that the lambdas can use it without a capture.
  static const std::string otherTxid = "ffffffffffffffffffffffffffffffff";
  struct Case {
    const char* what;
    std::function<std::string(Site&)> setup;  // returns the request path
    std::string want;
  } cases[] = {
      {"trailing slash", [](Site& t) { return t.requestPath + "/"; }, "InvalidUpdatePath"},
      {"double slash", [](Site& t) { return t.root + "//" + requestFileName(kTxid); }, "InvalidUpdatePath"},
      {"dot", [](Site& t) { return t.root + "/./" + requestFileName(kTxid); }, "InvalidUpdatePath"},
      {"dot dot", [](Site& t) { return t.root + "/../stable/" + requestFileName(kTxid); },
       "InvalidUpdatePath"},
      {"root", [](Site&) { return std::string("/"); }, "InvalidUpdatePath"},
      {"relative", [](Site& t) { return t.requestPath.substr(1); }, "InvalidUpdatePath"},
      {"missing", [](Site& t) { return t.root + "/" + requestFileName(otherTxid); }, "FileNotFound"},
      {"symbolic link",
       [](Site& t) {
         // The link leads to a valid request in the same directory. Its name would fail the later
         // file-name comparison, so SymLinkLoop shows that the open refused it first.
         std::string link = t.root + "/link.json";
         EXPECT_EQ(symlink(t.requestPath.c_str(), link.c_str()), 0);
         return link;
       },
       "SymLinkLoop"},
      {"directory",
       [](Site& t) {
         test_support::makeDirs(t.root + "/dir.json");
         return t.root + "/dir.json";
       },
       "NotRegularFile"},
      {"fifo",
       [](Site& t) {
         // A blocking open of a FIFO for reading waits for a writer, so if the file were opened
         // that way before its type was known, this case would hang instead of failing.
         std::string p = t.root + "/fifo.json";
         EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       "NotRegularFile"},
      {"exactly the cap",
       [](Site& t) {
         std::string doc = jsonObject(validMembers(t.idRoot, t.bundle));
         // Spaces fill the file to exactly 65536 bytes. White space after the object is allowed,
         // so the document stays valid and the size is the one thing under test.
         writeFile(t.requestPath, doc + std::string(kRequestCap - doc.size(), ' '));
         return t.requestPath;
       },
       "ok"},
      {"one byte over",
       [](Site& t) {
         std::string doc = jsonObject(validMembers(t.idRoot, t.bundle));
         // One space more makes 65537 bytes, which readFile refuses by the size alone, before
         // parsing.
         writeFile(t.requestPath, doc + std::string(kRequestCap + 1 - doc.size(), ' '));
         return t.requestPath;
       },
       "UpdateDocumentTooLarge"},
      {"named for another transaction",
       [](Site& t) {
         // The document is valid and lies in the right directory; its name carries an id other
         // than the transaction_id inside it.
         std::string p = t.root + "/" + requestFileName(otherTxid);
         writeFile(p, jsonObject(validMembers(t.idRoot, t.bundle)));
         return p;
       },
       "InvalidUpdatePath"},
      {"not in the install root",
       [](Site& t) {
         // The name is right, but the file lies one level too high: its directory is the
         // identifier root, while channel_root names "stable" below it.
         std::string p = t.idRoot + "/" + requestFileName(kTxid);
         writeFile(p, jsonObject(validMembers(t.idRoot, t.bundle)));
         return p;
       },
       "InvalidUpdatePath"},
      {"root under another identifier",
       [](Site& t) {
         // The document keeps the identifier com.example.app but puts channel_root below
         // com.example.other, so its parent differs from the root derived from HOME.
         std::string other = t.home + "/Library/Application Support/com.example.other";
         writeFile(t.requestPath, jsonObject(validMembers(other, t.bundle)));
         return t.requestPath;
       },
       "InvalidUpdatePath"},
      {"root one level deeper",
       [](Site& t) {
         // validMembers adds "/stable" itself, so channel_root ends in "/stable/stable" and its
         // parent is the install root instead of the identifier root.
         writeFile(t.requestPath, jsonObject(validMembers(t.idRoot + "/stable", t.bundle)));
         return t.requestPath;
       },
       "InvalidUpdatePath"},
      {"home unset",
       [](Site& t) {
         t.env.erase("HOME");
         return t.requestPath;
       },
       "MissingUpdateHome"},
      {"home with trailing slash",
       [](Site& t) {
         // The doubled slash disappears when identifierRoot normalises the path, so the comparison
         // with channel_root still holds.
         t.env["HOME"] = t.home + "/";
         return t.requestPath;
       },
       "ok"},
      {"install root is a link",
       [](Site& t) {
         std::string real = t.idRoot + "/real";
         // The directory moves aside and a relative link takes its name, so the request can still
         // be reached by the old path. The link is the last component of the request's directory,
         // so the first directory open refuses it.
         EXPECT_EQ(rename(t.root.c_str(), real.c_str()), 0);
         EXPECT_EQ(symlink("real", t.root.c_str()), 0);
         return t.requestPath;
       },
       "SymLinkLoop"},
      {"identifier root is a link",
       [](Site& t) {
         std::string real = t.home + "/Library/Application Support/real";
         // Here the link is one level higher, in the middle of the request path. Opening the
         // request's directory passes through it, and the refusal comes when the identifier root
         // is opened by its own path.
         EXPECT_EQ(rename(t.idRoot.c_str(), real.c_str()), 0);
         EXPECT_EQ(symlink("real", t.idRoot.c_str()), 0);
         return t.requestPath;
       },
       "SymLinkLoop"},
      {"bundle missing",
       [](Site& t) {
         // The bundle is opened last, so FileNotFound here means that the request passed all its
         // other checks.
         test_support::removeTree(t.bundle);
         return t.requestPath;
       },
       "FileNotFound"},
      {"bundle is a link",
       [](Site& t) {
         std::string real = t.bundle + ".real";
         EXPECT_EQ(rename(t.bundle.c_str(), real.c_str()), 0);
         // The link target is an existing bundle, so the case fails because of the link and not
         // because something is missing.
         EXPECT_EQ(symlink(real.c_str(), t.bundle.c_str()), 0);
         return t.requestPath;
       },
       "SymLinkLoop"},
  };
  for (const auto& c : cases) {
    // A new Site for each case, since the setups rename directories and edit the environment; a
    // shared one would carry damage from one case into the next.
    Site t;
    std::string path = c.setup(t);
    EXPECT_EQ(t.run(path), c.want) << c.what;
  }
}

}  // namespace
}  // namespace prepare_update

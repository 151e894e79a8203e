/*
 * Tests the version record parser, its reading from disk, the managed URL and root name rules, and
 * finally the whole check on a real install tree. Most tests are tables: each row names its input
 * and the expected outcome, either "ok" or the name of an error, and a loop below the table runs
 * the rows. The last test builds a bundle, an install root and a request file for each row, then
 * calls openRequest and checkInstalledBundle in that order. Rows with two faults pin down which
 * rule is applied first.
 */
#include "extractor/prepare_update/identity.h"

#include <unistd.h>

#include <functional>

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

using Members = test_support::JsonMembers;

const auto with = test_support::withMember;
const auto without = test_support::withoutMember;

// The valid record the tables start from. It has neither displayName nor managed, so cases that
// need them add them. The last test pairs it with the fixture's request members, and its
// "matching" row fails if the two drift apart.
const Members kRecord = {
    {"identifier", jsonString("com.example.app")}, {"channel", jsonString("stable")},
    {"version", jsonString("1.0.0")},              {"hash", jsonString("abc123")},
    {"name", jsonString("Example")},               {"baseUrl", jsonString("https://updates.example.com/app")},
};

// Covers the three ways a key can be off: missing, null where a value is needed, and given twice.
// The duplicate rows use insert(1, ...) to put a member right after the opening brace, ahead of
// the one already there; that is how a null managed comes to stand before the object.
TEST(ReadIdentity, Parse) {
  const std::string managedDefault = R"({"appId":"app-1"})";
  struct Case {
    const char* what;
    std::string doc;
    std::string want;  // error name, or "ok" with `check` run on the result
    // Left null in rows that expect an error, since there is then no Identity to look at.
    std::function<void(const Identity&)> check = nullptr;
  } cases[] = {
      {"plain", jsonObject(kRecord), "ok",
       [](const Identity& id) {
         // Initialised by position: the first nullopt is displayName and the last one is managed,
         // the two keys kRecord leaves out.
         EXPECT_EQ(id, (Identity{"com.example.app", "stable", "1.0.0", "abc123", "Example", std::nullopt,
                                 "https://updates.example.com/app", std::nullopt}));
       }},
      {"unknown keys skipped",
       jsonObject(with(with(kRecord, "extra", R"({"a":[1,{"b":null}]})"), "managed",
                       R"({"appId":"x","more":{"k":1},"apiUrl":"https://a.example.com"})")),
       "ok",
       [](const Identity& id) {
         // Comparing the optional with a plain value also fails when managed is unset, so no
         // separate check for presence is needed. The unknown key "more" must leave no trace.
         EXPECT_EQ(id.managed, (ManagedSettings{"x", "https://a.example.com", std::nullopt}));
       }},
      {"default api origin", jsonObject(with(kRecord, "managed", managedDefault)), "ok",
       [](const Identity& id) {
         // apiUrl is filled in by the parser, while baseUrl stays unset; validateManagedDownload
         // depends on that difference to choose its rules.
         EXPECT_EQ(id.managed, (ManagedSettings{"app-1", std::string(kDefaultManagedApiOrigin), std::nullopt}));
       }},
      {"nulls absent",
       jsonObject(with(with(with(with(kRecord, "name", "null"), "displayName", "null"), "baseUrl", "null"),
                       "managed", "null")),
       "ok",
       [](const Identity& id) {
         EXPECT_FALSE(id.name || id.displayName || id.baseUrl || id.managed);
       }},
      {"managed base url null", jsonObject(with(kRecord, "managed", R"({"appId":"a","baseUrl":null})")), "ok",
       [](const Identity& id) { EXPECT_FALSE(id.managed->baseUrl); }},
      {"managed a string", jsonObject(with(kRecord, "managed", jsonString("x"))), "UnexpectedToken"},
      {"managed without app id", jsonObject(with(kRecord, "managed", R"({"apiUrl":"https://a.example.com"})")),
       "MissingField"},
      {"api url null", jsonObject(with(kRecord, "managed", R"({"appId":"a","apiUrl":null})")), "UnexpectedToken"},
      {"managed twice after null", jsonObject(with(kRecord, "managed", managedDefault)).insert(1, "\"managed\":null,"),
       "DuplicateField"},
      {"hash twice", jsonObject(kRecord).insert(1, "\"hash\":\"x\","), "DuplicateField"},
      {"hash missing", jsonObject(without(kRecord, "hash")), "MissingField"},
      {"version null", jsonObject(with(kRecord, "version", "null")), "UnexpectedToken"},
      {"not an object", "[]", "UnexpectedToken"},
      {"trailing text", jsonObject(kRecord) + "}", "SyntaxError"},
  };
  for (const auto& c : cases) {
    auto got = parseIdentity(c.doc);
    EXPECT_EQ(outcome(got), c.want) << c.what;
    // The test on got keeps a failed parse from being dereferenced; the EXPECT_EQ above has
    // already reported it.
    if (got && c.check) c.check(*got);
  }
}

// Each setup changes a bundle that holds a valid record. In the link cases the real file or
// directory is only renamed and stays reachable through the link, so the refusal comes from the
// link itself and not from a missing target.
TEST(ReadIdentity, FromTheBundle) {
  struct Case {
    const char* what;
    std::function<void(const std::string& bundle)> setup;
    std::string want;
  } cases[] = {
      {"as built", [](const std::string&) {}, "ok"},
      {"exactly the cap",
       [](const std::string& b) {
         std::string doc = jsonObject(kRecord);
         // Padding with newlines keeps the JSON valid, so size is the only thing under test: the
         // document plus cap minus its own size comes to exactly the cap. The next case adds one
         // more byte and must fail.
         writeFile(b + "/Contents/Resources/version.json", doc + std::string(kVersionRecordCap - doc.size(), '\n'));
       },
       "ok"},
      {"one byte over",
       [](const std::string& b) {
         std::string doc = jsonObject(kRecord);
         writeFile(b + "/Contents/Resources/version.json",
                   doc + std::string(kVersionRecordCap + 1 - doc.size(), '\n'));
       },
       "UpdateDocumentTooLarge"},
      {"missing", [](const std::string& b) { unlink((b + "/Contents/Resources/version.json").c_str()); },
       "FileNotFound"},
      {"a directory",
       [](const std::string& b) {
         std::string p = b + "/Contents/Resources/version.json";
         // The file has to go first, because a directory cannot be created at a path that is
         // already taken.
         unlink(p.c_str());
         test_support::makeDirs(p);
       },
       "NotRegularFile"},
      {"record a link",
       [](const std::string& b) {
         std::string p = b + "/Contents/Resources/version.json";
         EXPECT_EQ(rename(p.c_str(), (p + ".real").c_str()), 0);
         // The target is relative to the directory holding the link, so it resolves to the renamed
         // record beside it.
         EXPECT_EQ(symlink("version.json.real", p.c_str()), 0);
       },
       "SymLinkLoop"},
      {"Contents a link",
       [](const std::string& b) {
         // Here and in the next case the link is a directory on the way to the record. Refusing
         // links only at the last component would let both pass.
         EXPECT_EQ(rename((b + "/Contents").c_str(), (b + "/Real").c_str()), 0);
         EXPECT_EQ(symlink("Real", (b + "/Contents").c_str()), 0);
       },
       "SymLinkLoop"},
      {"Resources a link",
       [](const std::string& b) {
         EXPECT_EQ(rename((b + "/Contents/Resources").c_str(), (b + "/Contents/Real").c_str()), 0);
         EXPECT_EQ(symlink("Real", (b + "/Contents/Resources").c_str()), 0);
       },
       "SymLinkLoop"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    std::string bundle = test_support::makeAppBundle(tmp / "Example.app", {});
    // Written before setup runs, so that a setup can rename, replace or remove it.
    writeFile(bundle + "/Contents/Resources/version.json", jsonObject(kRecord));
    c.setup(bundle);
    // readIdentity takes a directory descriptor and not a path, so the bundle is opened once its
    // setup is complete.
    base::fs::Fd dir = *base::fs::openDir(base::fs::kCwd, bundle);
    EXPECT_EQ(outcome(readIdentity(dir.get())), c.want) << c.what;
  }
}

TEST(ManagedRules, AppIdAndPath) {
  // Lengths 240 and 241 sit on both sides of the limit. "a~b" is refused although the encoder
  // would keep "~", and the last entry is one non-ASCII letter in UTF-8, two bytes that both fall
  // outside the allowed set.
  for (auto [id, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {"app-1", true}, {"My App+2_x.y", true}, {"9", true}, {std::string(240, 'a'), true},
           {"", false}, {std::string(241, 'a'), false}, {"-app", false}, {" app", false}, {"a..b", false},
           {"app.", false}, {"app ", false}, {"a/b", false}, {"a~b", false}, {"\xC3\xA9", false}}) {
    EXPECT_EQ(validAppId(id), ok) << id;
  }
  // Space is byte 0x20 and "+" is 0x2B, hence "%20" and "%2B"; the underscore, dot and hyphen stay
  // as they are.
  EXPECT_EQ(percentEncodeAppId("My App+2_x.y-z"), "My%20App%2B2_x.y-z");
  // Not a valid app id: the encoder does no validation, so it is tested on bytes validAppId would
  // refuse.
  EXPECT_EQ(percentEncodeAppId("a~/\xC3\xA9"), "a~%2F%C3%A9");
  EXPECT_EQ(managedUpdatesPath("My%20App"), "/v1/velmora/apps/My%20App/updates");
  EXPECT_TRUE(kDefaultManagedApiOrigin.starts_with("https://"));
  EXPECT_EQ(kDefaultManagedApiOrigin.find('/', 8), std::string_view::npos);
}

// The early rows use the default origin, the "api url" rows another apiUrl, and the "custom" rows
// a managed baseUrl. In "bad app id" the URL is the very path that id would give, so only
// validAppId can refuse it. In "custom origin updates path" the URL would suit the default service
// but not a bare custom origin.
TEST(ManagedRules, DownloadUrl) {
  const std::string origin(kDefaultManagedApiOrigin);
  const std::string host = origin.substr(8);
  const std::string path = "/v1/velmora/apps/app-1/updates";
  struct Case {
    const char* what;
    // Members in order: appId, apiUrl, baseUrl. An empty {} for the third means no custom origin,
    // which selects the updates path rule.
    std::optional<ManagedSettings> managed;
    std::string url;
    // Two families of errors appear here: the URL policy's, such as InsecureUpdateUrl for plain
    // http to a remote host, and InvalidManagedUpdateIdentity for a URL that is acceptable but
    // belongs elsewhere.
    std::string want;
  } cases[] = {
      {"default origin", ManagedSettings{"app-1", origin, {}}, origin + path, "ok"},
      {"trailing slash", ManagedSettings{"app-1", origin, {}}, origin + path + "/", "ok"},
      {"explicit 443", ManagedSettings{"app-1", origin, {}}, origin + ":443" + path, "ok"},
      {"host letter case", ManagedSettings{"app-1", origin, {}}, "https://" + std::string(1, char(std::toupper(host[0]))) +
                                                                     host.substr(1) + path, "ok"},
      {"without updates", ManagedSettings{"app-1", origin, {}}, origin + "/v1/velmora/apps/app-1",
       "InvalidManagedUpdateIdentity"},
      {"other app", ManagedSettings{"app-1", origin, {}}, origin + "/v1/velmora/apps/app-2/updates",
       "InvalidManagedUpdateIdentity"},
      {"other host", ManagedSettings{"app-1", origin, {}}, "https://other.example.com" + path,
       "InvalidManagedUpdateIdentity"},
      {"port 8443", ManagedSettings{"app-1", origin, {}}, origin + ":8443" + path, "InvalidManagedUpdateIdentity"},
      {"plain http", ManagedSettings{"app-1", origin, {}}, "http://" + host + path, "InsecureUpdateUrl"},
      {"query", ManagedSettings{"app-1", origin, {}}, origin + path + "?x", "InvalidUpdateUrl"},
      {"encoded space", ManagedSettings{"My App", origin, {}}, origin + "/v1/velmora/apps/My%20App/updates", "ok"},
      {"encoded plus", ManagedSettings{"a+b", origin, {}}, origin + "/v1/velmora/apps/a%2Bb/updates", "ok"},
      {"unencoded plus", ManagedSettings{"a+b", origin, {}}, origin + "/v1/velmora/apps/a+b/updates",
       "InvalidManagedUpdateIdentity"},
      {"bad app id", ManagedSettings{"a..b", origin, {}}, origin + "/v1/velmora/apps/a..b/updates",
       "InvalidManagedUpdateIdentity"},
      {"api url with base path", ManagedSettings{"app-1", "https://api.example.com/v1/velmora/", {}},
       "https://api.example.com" + path, "ok"},
      {"api url other path", ManagedSettings{"app-1", "https://api.example.com/v2", {}},
       "https://api.example.com" + path, "InvalidManagedUpdateIdentity"},
      {"api url query", ManagedSettings{"app-1", "https://api.example.com/?a", {}}, "https://api.example.com" + path,
       "InvalidUpdateUrl"},
      {"api url insecure", ManagedSettings{"app-1", "http://api.example.com", {}}, "https://api.example.com" + path,
       "InsecureUpdateUrl"},
      {"custom origin", ManagedSettings{"app-1", origin, "https://cdn.example.com"}, "https://cdn.example.com", "ok"},
      {"custom origin slash", ManagedSettings{"app-1", origin, "https://cdn.example.com/"}, "https://cdn.example.com/",
       "ok"},
      {"custom origin path", ManagedSettings{"app-1", origin, "https://cdn.example.com"}, "https://cdn.example.com/x",
       "InvalidManagedUpdateIdentity"},
      {"custom origin with path", ManagedSettings{"app-1", origin, "https://cdn.example.com/x"},
       "https://cdn.example.com", "InvalidManagedUpdateIdentity"},
      {"custom origin updates path", ManagedSettings{"app-1", origin, "https://cdn.example.com"},
       "https://cdn.example.com" + path, "InvalidManagedUpdateIdentity"},
      {"custom origin port 8443", ManagedSettings{"app-1", origin, "https://cdn.example.com:8443"},
       "https://cdn.example.com:8443", "InvalidManagedUpdateIdentity"},
      {"custom loopback port", ManagedSettings{"app-1", origin, "http://127.0.0.1:8080"}, "http://127.0.0.1:8080/",
       "ok"},
      {"custom loopback other port", ManagedSettings{"app-1", origin, "http://127.0.0.1:8080"}, "http://127.0.0.1:9090",
       "InvalidManagedUpdateIdentity"},
      {"localhost is not 127.0.0.1", ManagedSettings{"app-1", origin, "http://localhost:8080"},
       "http://127.0.0.1:8080", "InvalidManagedUpdateIdentity"},
      {"localhost letter case", ManagedSettings{"app-1", origin, "http://localhost:8080"}, "http://LocalHost:8080",
       "ok"},
      {"ipv6 loopback", ManagedSettings{"app-1", origin, "http://[::1]:9000"}, "http://[::1]:9000/", "ok"},
      {"not managed", std::nullopt, origin + path, "InvalidManagedUpdateIdentity"},
  };
  for (const auto& c : cases) {
    Identity id;
    // The other members stay empty because validateManagedDownload reads nothing but managed.
    id.managed = c.managed;
    EXPECT_EQ(outcome(validateManagedDownload(id, c.url)), c.want) << c.what;
  }
}

// The rows separate the three sources of a root name. "My App" in canary is refused when it is
// only the displayName but accepted when it is also the name, which is not qualified by channel.
// "a:b" and "CON" match exactly and still fail, as they are not portable file names.
TEST(ManagedRules, RootNames) {
  struct Case {
    std::optional<std::string> name, displayName;
    std::string channel, root;
    bool ok;
  } cases[] = {
      {"Example", std::nullopt, "canary", "canary", true},
      {"Example", std::nullopt, "stable", "Example", true},
      {std::nullopt, "My App", "stable", "My App", true},
      {std::nullopt, "My App", "canary", "My App-canary", true},
      {std::nullopt, "My App", "canary", "My App", false},
      {"My App", "My App", "canary", "My App", true},
      {"a:b", std::nullopt, "stable", "a:b", false},
      {std::nullopt, "a:b", "stable", "a:b", false},
      {std::nullopt, "CON", "stable", "CON", false},
      {std::nullopt, std::nullopt, "stable", "Example", false},
  };
  for (const auto& c : cases) {
    Identity id;
    id.name = c.name;
    id.displayName = c.displayName;
    EXPECT_EQ(acceptedRootName(id, c.channel, c.root), c.ok) << c.root << " in " << c.channel;
  }
}

// --- the checks of a run, on a real install ------------------------------------------------

using test_request::kTxid;
// Lower-case hexadecimal; a row below uses the same digits in upper case and expects
// InvalidInstallationId.
const std::string kInstallationId = "00112233445566778899aabbccddeeff";
// Names app-1, the app id that the managed edit below puts in the record; the two must change
// together.
const std::string kManagedUrl = std::string(kDefaultManagedApiOrigin) + "/v1/velmora/apps/app-1/updates";

const auto requestFor = test_request::requestMembers;

// For requests only: the artifact file name begins with the channel, so both members change
// together. Records need just the channel member changed.
Members asCanary(Members m) {
  return with(with(m, "channel", jsonString("canary")), "artifact_file", jsonString("canary-macos-arm64.tar.zst"));
}

// Every row changes the record, the request or the root name and leaves the rest matching.
// "identity before managed" has both a wrong identifier and a download URL without managed
// settings, and must report the identifier. "managed rule before installation id" has a wrong URL
// and no id, and must report the URL.
TEST(InstalledIdentity, Checks) {
  using Edit = std::function<Members(Members)>;
  const Edit same = [](Members m) { return m; };
  const Edit managed = [](Members m) { return with(m, "managed", R"({"appId":"app-1"})"); };
  // Leaves out the installation id on purpose; withId adds it to make a complete managed request.
  const Edit download = [](Members m) { return with(m, "download_base_url", jsonString(kManagedUrl)); };
  const Edit withId = [](Members m) {
    return with(with(m, "download_base_url", jsonString(kManagedUrl)), "installation_id", jsonString(kInstallationId));
  };
  struct Case {
    const char* what;
    // Applied to kRecord, while the request edit is applied to the fixture's members for this root
    // and bundle.
    Edit record;
    Edit request;
    // Becomes the directory name of the install root, which checkIdentity takes from the request's
    // channel_root.
    std::string rootName;
    std::string want;
  } cases[] = {
      {"matching", same, same, "stable", "ok"},
      {"record base url with slash",
       [](Members m) { return with(m, "baseUrl", jsonString("https://updates.example.com/app//")); }, same,
       "stable", "ok"},
      {"request base url with slash", same,
       [](Members m) { return with(m, "base_url", jsonString("https://updates.example.com/app/")); }, "stable", "ok"},
      {"other base url", same,
       [](Members m) { return with(m, "base_url", jsonString("https://updates.example.com/other")); }, "stable",
       "InvalidUpdateIdentity"},
      {"no base url in the record", [](Members m) { return without(m, "baseUrl"); }, same, "stable",
       "InvalidUpdateIdentity"},
      {"record hash is the target", [](Members m) { return with(m, "hash", jsonString("def456")); }, same, "stable",
       "InvalidUpdateIdentity"},
      {"other identifier", [](Members m) { return with(m, "identifier", jsonString("com.example.other")); }, same,
       "stable", "InvalidUpdateIdentity"},
      {"other channel", same, asCanary, "canary", "InvalidUpdateIdentity"},
      {"identity before managed", [](Members m) { return with(m, "identifier", jsonString("x")); }, download,
       "stable", "InvalidUpdateIdentity"},
      {"unknown object key", [](Members m) { return with(m, "build", R"({"x":[{}]})"); }, same, "stable", "ok"},
      {"managed null", [](Members m) { return with(m, "managed", "null"); }, same, "stable", "ok"},
      {"managed a string", [](Members m) { return with(m, "managed", jsonString("x")); }, same, "stable",
       "UnexpectedToken"},
      {"no record",
       [](Members) { return Members{}; },  // removed below
       same, "stable", "FileNotFound"},
      {"download url, not managed", same, withId, "stable", "InvalidManagedUpdateIdentity"},
      {"managed, no download url", managed, same, "stable", "InvalidManagedUpdateIdentity"},
      {"installation id alone", same,
       [](Members m) { return with(m, "installation_id", jsonString(kInstallationId)); }, "stable",
       "InvalidManagedUpdateIdentity"},
      {"managed without installation id", managed, download, "stable", "InvalidInstallationId"},
      {"managed, upper-case installation id", managed,
       [](Members m) {
         return with(with(m, "download_base_url", jsonString(kManagedUrl)), "installation_id",
                     jsonString("00112233445566778899AABBCCDDEEFF"));
       },
       "stable", "InvalidInstallationId"},
      {"managed rule before installation id", managed,
       [](Members m) { return with(m, "download_base_url", jsonString("https://updates.example.com/x")); }, "stable",
       "InvalidManagedUpdateIdentity"},
      {"managed", managed, withId, "stable", "ok"},
      {"root named after the app", same, same, "Example", "ok"},
      {"stable display name",
       [](Members m) { return with(m, "displayName", jsonString("My App")); }, same, "My App", "ok"},
      {"canary display name qualified",
       [](Members m) { return with(with(m, "channel", jsonString("canary")), "displayName", jsonString("My App")); },
       asCanary, "My App-canary", "ok"},
      {"canary display name alone",
       [](Members m) { return with(with(m, "channel", jsonString("canary")), "displayName", jsonString("My App")); },
       asCanary, "My App", "InvalidUpdatePath"},
      {"name not portable", [](Members m) { return with(m, "name", jsonString("a:b")); }, same, "a:b",
       "InvalidUpdatePath"},
      {"other root", same, same, "beta", "InvalidUpdatePath"},
  };
  for (const auto& c : cases) {
    // Each case gets its own directory, so a changed record or root does not reach the next one.
    TempDir tmp;
    const std::string home = tmp / "home";
    const std::string root = test_support::makeInstallRoot(home, "com.example.app", c.rootName);
    const std::string bundle = test_support::makeAppBundle(tmp / "Example.app", {});
    const std::string recordPath = bundle + "/Contents/Resources/version.json";
    Members record = c.record(kRecord);
    // An edit that returns no members stands for "no record at all", since an empty object would
    // fail with MissingField and not FileNotFound.
    if (record.empty()) {
      unlink(recordPath.c_str());
    } else {
      writeFile(recordPath, jsonObject(record));
    }
    // Stored inside the install root under the name made from the transaction id, the same path
    // openRequest is given below.
    writeFile(root + "/" + requestFileName(kTxid), jsonObject(c.request(requestFor(root, bundle))));

    auto opened = openRequest({{"HOME", home}}, root + "/" + requestFileName(kTxid));
    // Every row's request must get through openRequest, even those with a bad installation id or a
    // foreign URL, so the expected error comes from checkInstalledBundle. ASSERT ends the whole
    // test here, because the next line dereferences opened.
    ASSERT_TRUE(opened) << c.what << ": " << outcome(opened);
    EXPECT_EQ(outcome(checkInstalledBundle(*opened)), c.want) << c.what;
  }
}

}  // namespace
}  // namespace prepare_update

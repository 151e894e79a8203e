/*
 * Exercises path rules, the manifest's bytes and loader, bundle identity checks and the full
 * install against real files in temporary directories. Most tests are tables: each row names an
 * input or a change to a valid setup and the expected outcome as text, "ok" or the error's name.
 * `Installed` builds a fresh root and bundle, and `RawManifest` edits a manifest as raw JSON, so
 * rows can hold values the writer would not produce. Rows that touch files get their own
 * `Installed`, so no row sees another's changes.
 */
#include "extractor/install/install_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "support/bundle_builder.h"
#include "support/outcome.h"

namespace extractor {
namespace {

using test_support::BundleSpec;
using test_support::exists;
using test_support::jsonString;
using test_support::TempDir;
using test_support::writeFile;

using test_support::outcome;

// Sorted so that the result can be compared with a fixed list whatever order the directory gives.
// A directory that cannot be opened or listed yields an empty list, which fails such a comparison.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  auto fd = base::fs::openDir(base::fs::kCwd, dir);
  if (!fd) return names;
  auto entries = base::fs::listDir(fd->get());
  if (entries) {
    for (const auto& e : *entries) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Checks both functions on the same rows, since a path is normal exactly when it starts with '/'
// and resolution leaves it unchanged. "a/b" and "" resolve to absolute paths but are not normal
// themselves.
TEST(InstallPaths, NormalForm) {
  struct Case {
    const char* path;
    const char* resolved;
    bool normal;
  } cases[] = {
      {"/", "/", true},
      {"/a/b", "/a/b", true},
      {"/a/b/", "/a/b", false},
      {"/a//b", "/a/b", false},
      {"/a/./b", "/a/b", false},
      {"/a/../b", "/b", false},
      {"/../a", "/a", false},
      {"/a/b/..", "/a", false},
      {"a/b", "/a/b", false},
      {"", "/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolvePathLexically(c.path), c.resolved) << c.path;
    EXPECT_EQ(isPathInNormalForm(c.path), c.normal) << c.path;
  }
}

TEST(InstallPaths, RootMatchesInstallIdentity) {
  // The function compares text only, so this directory need not exist.
  const std::string base = "/h/Library/Application Support/id/";
  struct Case {
    std::string root;
    const char* channel;
    const char* name;
    std::optional<std::string_view> rootName;
    bool match;
  } cases[] = {
      {base + "stable", "stable", "App", std::nullopt, true},
      {base + "stable", "stable", "", "", true},  // the channel wins whatever the names
      {base + "stable/", "stable", "App", std::nullopt, true},
      {base + "App", "stable", "App", std::nullopt, true},
      {base + "App", "stable", "App", "", false},  // an empty root name never matches
      {base + "App", "stable", "App", "Other", false},
      {base + "legacy", "canary", "App", "legacy", true},
      {base + "a\\b", "canary", "a\\b", std::nullopt, false},
      {base + "..", "canary", "..", std::nullopt, false},
      {base + "canary", "stable", "App", std::nullopt, false},
  };
  // In the rows for "a\\b" and "..", the last component does equal the name; they fail because the
  // name is not an acceptable path component. The row ending in "stable/" shows that a trailing
  // slash does not hide the last component.
  for (const auto& c : cases) {
    EXPECT_EQ(macosRootMatchesInstallIdentity(c.root, c.channel, c.name, c.rootName), c.match) << c.root;
  }
}

TEST(InstallPaths, RecordedAppPath) {
  // Plain text again: the validator opens nothing, so no bundle is created for these rows.
  const std::string root = "/h/Library/Application Support/id/stable";
  struct Case {
    std::string bundle;
    bool ok;
  } cases[] = {
      {"/h/Applications/App.app", true},
      {"/A.app", true},
      {root + "/self-extraction/App.app", true},
      {"Applications/App.app", false},
      {"/h/Applications/App.app/", false},
      {"/h/./Applications/App.app", false},
      {"/h/Applications/App", false},
      {"/h/Applications/.app", false},
      {"/h/Library/Application Support/id/stable.app", true},
      {"/h", false},  // not an app bundle, and contains the root
  };
  // A bundle inside the root is accepted, as is one beside it whose name merely begins with the
  // root's, "stable.app". The "/h" row already fails for lacking ".app", so containment is tested
  // separately below.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validateRecordedMacosAppPath(c.bundle, root)), c.ok ? "ok" : "InvalidUninstallManifest")
        << c.bundle;
  }
  // The root itself ends in ".app" here, so the name and form checks pass and the equality check
  // is what refuses it.
  EXPECT_EQ(outcome(validateRecordedMacosAppPath("/r/x.app", "/r/x.app")), "InvalidUninstallManifest");
  // The bundle is a whole leading part of the root, followed by '/', which counts as containing
  // it.
  EXPECT_EQ(outcome(validateRecordedMacosAppPath("/r/x.app", "/r/x.app/Library/Application Support/i/stable")),
            "InvalidUninstallManifest");
  // Shares the same leading text, but the next character is 's' and not '/', so the bundle does
  // not contain this root.
  EXPECT_EQ(outcome(validateRecordedMacosAppPath("/r/x.app", "/r/x.apps/i/stable")), "ok");
}

TEST(InstallPaths, ManagedPaths) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string root = test_support::makeInstallRoot(home, "com.example.app", "stable");

  // The added slash shows that the returned root is the normalised one, not the text passed in.
  auto paths = macosManagedPathsFromInstallRoot(root + "/", "com.example.app", "stable");
  ASSERT_TRUE(paths) << outcome(paths);
  EXPECT_EQ(paths->home, home);
  EXPECT_EQ(paths->root, root);
  EXPECT_EQ(paths->caches, home + "/Library/Caches/com.example.app/stable");
  EXPECT_EQ(paths->logs, home + "/Library/Logs/com.example.app/stable");

  // The defaults describe a valid request, so a row spells out just what it changes. The error is
  // the last member, which is why the missing-root row has to repeat identifier and channel.
  struct Case {
    const char* name;
    std::string root;
    std::string identifier = "com.example.app";
    std::string channel = "stable";
    const char* expected = "InvalidUninstallLocation";
  } cases[] = {
      {"relative", "home/Library/Application Support/com.example.app/stable"},
      {"empty", ""},
      {"other identifier", root, "com.example.other"},
      {"unsafe channel", root, "com.example.app", "a/b"},
      {"wrong level name", tmp / "home/Library/Application Supp/com.example.app/stable"},
      {"directly under /Library", "/Library/Application Support/com.example.app/stable"},
      {"missing root", home + "/Library/Application Support/com.example.app/canary", "com.example.app", "stable",
       "FileNotFound"},
  };
  // The row directly under /Library has four components, one short of the five needed, and is
  // refused before any directory is examined. The missing root has the right shape, so the status
  // failure comes back instead.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(macosManagedPathsFromInstallRoot(c.root, c.identifier, c.channel)), c.expected) << c.name;
  }

  // A link at any level from Library down refuses the root.
  for (const char* level : {"Library", "Library/Application Support", "Library/Application Support/com.example.app",
                            "Library/Application Support/com.example.app/stable"}) {
    // A new tree for each level, because the previous round has replaced part of its own with a
    // link.
    TempDir t;
    const std::string real = t / "real";
    const std::string h = t / "home";
    // The link's target is a complete, valid tree, so the refusal is due to the link itself and
    // not to something missing behind it.
    test_support::makeInstallRoot(real, "com.example.app", "stable");
    const std::string lvl(level);
    test_support::makeInstallRoot(h, "com.example.app", "stable");
    // Removes the level with everything below it, then puts a link to the same level of the real
    // tree in its place. The deeper directories are still reachable through the link.
    test_support::removeTree(h + "/" + lvl);
    ASSERT_EQ(::symlink((real + "/" + lvl).c_str(), (h + "/" + lvl).c_str()), 0) << level;
    EXPECT_EQ(outcome(macosManagedPathsFromInstallRoot(h + "/Library/Application Support/com.example.app/stable",
                                                       "com.example.app", "stable")),
              "InvalidUninstallLocation")
        << level;
  }
}

TEST(InstallManifest, Token) {
  // A fixed digest pins the order of the parts, their separators and the lower-case output.
  // Changing any of them would make manifests already written fail to load.
  EXPECT_EQ(macosAppPathToken("00112233445566778899aabbccddeeff", "com.example.app", "stable",
                              "/Users/u/Applications/Example.app"),
            "01d7bc50fc26dc2a764f537aa512dc10e641a69df2e9c0db033028e7a32cc7b6");
  // The separators keep shifted boundaries apart.
  EXPECT_NE(macosAppPathToken("n", "ab", "c", "/p"), macosAppPathToken("n", "a", "bc", "/p"));
}

TEST(InstallManifest, WriterBytes) {
  MacosUninstallManifest m;
  m.install_nonce = "00112233445566778899aabbccddeeff";
  m.identifier = "com.example.app";
  m.name = "Ex \"q\" \\ \x01\x1f/\xC3\xA9\x7f\b\f\n\r\t";
  m.channel = "stable";
  m.version = "1.2.3";
  m.app_bundle_path = "/Users/u/Applications/Example.app";
  m.app_path_token = "01d7bc50fc26dc2a764f537aa512dc10e641a69df2e9c0db033028e7a32cc7b6";
  // Schema version and data versions are not set above, so the expected 1 and [1] also pin the
  // struct's defaults.
  const std::string head =
      "{\n"
      "  \"schema_version\": 1,\n"
      "  \"install_nonce\": \"00112233445566778899aabbccddeeff\",\n"
      "  \"identifier\": \"com.example.app\",\n"
      "  \"name\": \"Ex \\\"q\\\" \\\\ \\u0001\\u001f/\xC3\xA9\x7f\\b\\f\\n\\r\\t\",\n"
      "  \"channel\": \"stable\",\n"
      "  \"version\": \"1.2.3\",\n"
      "  \"app_bundle_path\": \"/Users/u/Applications/Example.app\",\n"
      "  \"app_path_token\": \"01d7bc50fc26dc2a764f537aa512dc10e641a69df2e9c0db033028e7a32cc7b6\",\n"
      "  \"data_path_versions\": [\n"
      "    1\n"
      "  ],\n";
  // An absent root name is still written, as null, and the text ends right after the brace.
  EXPECT_EQ(serializeMacosUninstallManifest(m), head + "  \"install_root_name\": null\n}");
  m.install_root_name = "stable";
  EXPECT_EQ(serializeMacosUninstallManifest(m), head + "  \"install_root_name\": \"stable\"\n}");
}

// An install root under a temporary home with an installed bundle beside it.
struct Installed {
  // Members are initialised in the order declared and each uses earlier ones, so `tmp` must stay
  // first. It is then also destroyed last.
  TempDir tmp;
  std::string home = tmp / "home";
  std::string root = test_support::makeInstallRoot(home, "com.example.app", "stable");
  std::string bundle = test_support::makeAppBundle(home + "/Applications/Example.app", BundleSpec{});
  std::string manifestPath = root + "/.velmora-uninstall.json";

  // Positional, so it depends on the member order of MacosInstallIdentity. The values agree with
  // the default BundleSpec, and the root name is left unset to let a test see what the installer
  // records.
  MacosInstallIdentity identity() const { return {"com.example.app", "Example", "stable", "abc123", std::nullopt}; }
};

// Manifest members as raw JSON, in the writer's order; the token is
// recomputed from the members unless a case sets it.
struct RawManifest {
  // A list of pairs, not a map, so that a row can choose the order and even repeat a key.
  std::vector<std::pair<std::string, std::string>> members;
  // Set by rows that supply their own token; otherwise text() overwrites it.
  bool keepToken = false;

  // Returns the first match or null. The pointer goes stale once a member is added or erased.
  std::string* find(const std::string& key) {
    for (auto& [k, v] : members) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // `raw` has to be finished JSON, quotes included. An existing key is replaced where it stands
  // and a new one goes to the end; a duplicate therefore has to be added to `members` directly.
  void set(const std::string& key, std::string raw) {
    if (auto* v = find(key)) {
      *v = std::move(raw);
    } else {
      members.emplace_back(key, std::move(raw));
    }
  }
  void erase(const std::string& key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
  }
  // Drops just the outer quotes and undoes no escapes, so the token comes out right only for
  // values that need none.
  static std::string unquote(const std::string& raw) { return raw.size() >= 2 ? raw.substr(1, raw.size() - 2) : raw; }
  std::string text() {
    // A fresh token after each change means a row fails for the member it altered and not for a
    // stale token. An absent member counts as empty text, which lets rows that erase keys still
    // produce a document.
    if (!keepToken) {
      auto str = [&](const char* k) { return find(k) ? unquote(*find(k)) : std::string(); };
      set("app_path_token", jsonString(macosAppPathToken(str("install_nonce"), str("identifier"), str("channel"),
                                                         str("app_bundle_path"))));
    }
    return test_support::jsonObject(members);
  }
};

// Valid once text() has filled in the token, which starts out empty. `install_root_name` is left
// out, so the "valid" row also proves that key optional.
RawManifest validRaw(const Installed& f) {
  return RawManifest{{
      {"schema_version", "1"},
      {"install_nonce", jsonString("00112233445566778899aabbccddeeff")},
      {"identifier", jsonString("com.example.app")},
      {"name", jsonString("Example")},
      {"channel", jsonString("stable")},
      {"version", jsonString("1.0.0")},
      {"app_bundle_path", jsonString(f.bundle)},
      {"app_path_token", jsonString("")},
      {"data_path_versions", "[1]"},
  }};
}

TEST(InstallManifest, LoaderChecks) {
  using Mutation = std::function<void(RawManifest&, Installed&)>;
  // A row edits the manifest, the files on disk, or both, and gives the outcome of loading
  // afterwards.
  struct Case {
    const char* name;
    Mutation mutate;
    const char* expected;
  } cases[] = {
      {"valid", [](RawManifest&, Installed&) {}, "ok"},
      {"any order, extra keys of any type",
       [](RawManifest& m, Installed&) {
         // Reversed members show that the loader goes by key and not by position.
         std::reverse(m.members.begin(), m.members.end());
         m.set("extra", R"({"a":[1,2,{"b":null}]})");
         m.set("more", "null");
       },
       "ok"},
      {"upper-case nonce with its own token",
       [](RawManifest& m, Installed&) { m.set("install_nonce", jsonString("00112233445566778899AABBCCDDEEFF")); }, "ok"},
      {"root name null", [](RawManifest& m, Installed&) { m.set("install_root_name", "null"); }, "ok"},
      {"schema 2", [](RawManifest& m, Installed&) { m.set("schema_version", "2"); }, "InvalidUninstallManifest"},
      {"schema above 32 bits", [](RawManifest& m, Installed&) { m.set("schema_version", "4294967296"); }, "Overflow"},
      {"schema as string", [](RawManifest& m, Installed&) { m.set("schema_version", "\"1\""); }, "UnexpectedToken"},
      {"nonce 31 characters",
       [](RawManifest& m, Installed&) { m.set("install_nonce", jsonString("0112233445566778899aabbccddeeff")); },
       "InvalidUninstallManifest"},
      {"nonce not hex",
       [](RawManifest& m, Installed&) { m.set("install_nonce", jsonString("g0112233445566778899aabbccddeeff")); },
       "InvalidUninstallManifest"},
      {"unsafe identifier", [](RawManifest& m, Installed&) { m.set("identifier", jsonString("com/example")); },
       "InvalidUninstallManifest"},
      {"not a build channel", [](RawManifest& m, Installed&) { m.set("channel", jsonString("beta")); },
       "InvalidUninstallManifest"},
      {"name with a newline", [](RawManifest& m, Installed&) { m.set("name", jsonString("a\nb")); },
       "InvalidUninstallManifest"},
      {"root matches neither channel nor name",
       [](RawManifest& m, Installed&) { m.set("channel", jsonString("canary")); }, "InvalidUninstallManifest"},
      {"empty root name never matches",
       [](RawManifest& m, Installed&) {
         // The name does match the root "stable", but the empty root name added below takes its
         // place, so the manifest is refused.
         m.set("channel", jsonString("canary"));
         m.set("name", jsonString("stable"));
         m.set("install_root_name", jsonString(""));
       },
       "InvalidUninstallManifest"},
      {"root named after the name",
       [](RawManifest& m, Installed& f) {
         // Neither the channel nor an explicit root name matches now; only the name equals the
         // root's last component.
         m.set("channel", jsonString("canary"));
         m.set("name", jsonString("stable"));
         // The bundle must be rewritten for the new channel too, or the final comparison with its
         // version record would refuse the manifest.
         BundleSpec s;
         s.channel = "canary";
         test_support::makeAppBundle(f.bundle, s);
       },
       "ok"},
      {"empty version", [](RawManifest& m, Installed&) { m.set("version", jsonString("")); },
       "InvalidUninstallManifest"},
      {"data versions empty", [](RawManifest& m, Installed&) { m.set("data_path_versions", "[]"); },
       "InvalidUninstallManifest"},
      {"data versions twice", [](RawManifest& m, Installed&) { m.set("data_path_versions", "[1,1]"); },
       "InvalidUninstallManifest"},
      {"data version 2", [](RawManifest& m, Installed&) { m.set("data_path_versions", "[2]"); },
       "InvalidUninstallManifest"},
      {"data version above 32 bits", [](RawManifest& m, Installed&) { m.set("data_path_versions", "[4294967296]"); },
       "Overflow"},
      {"missing key", [](RawManifest& m, Installed&) { m.erase("version"); }, "MissingField"},
      {"repeated key",
       [](RawManifest& m, Installed&) { m.members.emplace_back("identifier", jsonString("com.example.app")); },
       "DuplicateField"},
      {"not an object", [](RawManifest& m, Installed&) { m.members.clear(); m.keepToken = true; }, "ok-empty"},
      {"bundle path with trailing slash",
       [](RawManifest& m, Installed& f) { m.set("app_bundle_path", jsonString(f.bundle + "/")); },
       "InvalidUninstallManifest"},
      {"bundle path with a dot component",
       [](RawManifest& m, Installed& f) { m.set("app_bundle_path", jsonString(f.home + "/./Applications/Example.app")); },
       "InvalidUninstallManifest"},
      {"bundle path without .app",
       [](RawManifest& m, Installed& f) { m.set("app_bundle_path", jsonString(f.home + "/Applications/Example")); },
       "InvalidUninstallManifest"},
      {"token differs in its last character",
       [](RawManifest& m, Installed&) {
         // Called for its side effect: it puts the correct token into the members so that the next
         // lines can alter it.
         m.text();
         std::string& t = *m.find("app_path_token");
         // The raw value ends in a quote, so the token's last digit is at size() - 2. Swapping
         // between '0' and '1' keeps it a hex digit, and length and alphabet stay valid.
         t[t.size() - 2] = t[t.size() - 2] == '0' ? '1' : '0';
         m.keepToken = true;
       },
       "InvalidUninstallManifest"},
      {"token in upper case",
       [](RawManifest& m, Installed&) {
         // Fills in the correct token first; only its letter case changes afterwards, as the
         // quotes are unaffected by toupper.
         m.text();
         for (char& c : *m.find("app_path_token")) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m.keepToken = true;
       },
       "InvalidUninstallManifest"},
      {"missing bundle", [](RawManifest&, Installed& f) { test_support::removeTree(f.bundle); }, "ok"},
      {"bundle of another channel",
       [](RawManifest&, Installed& f) {
         // The manifest stays untouched and consistent; just the version record on disk disagrees
         // with it.
         BundleSpec s;
         s.channel = "canary";
         test_support::makeAppBundle(f.bundle, s);
       },
       "InvalidUninstallManifest"},
      {"bundle record unreadable",
       [](RawManifest&, Installed& f) { writeFile(f.bundle + "/Contents/Resources/version.json", "{"); }, "ok"},
      {"bundle replaced by a link",
       [](RawManifest&, Installed& f) {
         // The link leads to a valid bundle, so the refusal comes from the kind of the path
         // itself, before any version record is read.
         test_support::makeAppBundle(f.tmp / "elsewhere/Example.app", BundleSpec{});
         test_support::removeTree(f.bundle);
         // A failed ASSERT in here leaves only the lambda, not the test; the loop would carry on
         // with this row.
         ASSERT_EQ(::symlink((f.tmp / "elsewhere/Example.app").c_str(), f.bundle.c_str()), 0);
       },
       "InvalidUninstallManifest"},
      {"root's identifier directory a link",
       [](RawManifest&, Installed& f) {
         // The directory is moved and linked back, so the root and manifest can still be reached
         // through it. Opening the manifest follows that link; the level-by-level directory check
         // is what refuses the root.
         const std::string scoped = f.home + "/Library/Application Support/com.example.app";
         ASSERT_EQ(::rename(scoped.c_str(), (f.tmp / "moved").c_str()), 0);
         ASSERT_EQ(::symlink((f.tmp / "moved").c_str(), scoped.c_str()), 0);
       },
       "InvalidUninstallLocation"},
  };
  for (const auto& c : cases) {
    Installed f;
    RawManifest m = validRaw(f);
    c.mutate(m, f);
    // Taken after the mutation so that the token covers the changed members.
    std::string text = m.text();
    std::string expected = c.expected;
    // A marker, not a real outcome: RawManifest can only print objects, so the text is replaced
    // here by an array.
    if (expected == "ok-empty") {
      text = "[]";
      expected = "UnexpectedToken";
    }
    writeFile(f.manifestPath, text);
    EXPECT_EQ(outcome(loadAndValidateMacosManifest(f.manifestPath, f.root)), expected) << c.name;
  }
}

TEST(InstallManifest, LoaderFile) {
  Installed f;
  RawManifest m = validRaw(f);
  const std::string text = m.text();
  // Nothing has been written yet, as the fixture creates only the root and the bundle.
  EXPECT_EQ(outcome(loadAndValidateMacosManifest(f.manifestPath, f.root)), "FileNotFound");
  // Line feeds pad the document to exactly kUninstallManifestCap bytes, the largest size that
  // still loads. They also show that whitespace after the object is allowed.
  writeFile(f.manifestPath, text + std::string(kUninstallManifestCap - text.size(), '\n'));
  EXPECT_EQ(outcome(loadAndValidateMacosManifest(f.manifestPath, f.root)), "ok");
  // One byte more, still valid JSON, is refused for its size alone.
  writeFile(f.manifestPath, text + std::string(kUninstallManifestCap - text.size() + 1, '\n'));
  EXPECT_EQ(outcome(loadAndValidateMacosManifest(f.manifestPath, f.root)), "StreamTooLong");
  // The target holds the valid, unpadded manifest, so the failure below can come only from the
  // link.
  writeFile(f.tmp / "real.json", text);
  // symlink() does not replace an existing file, so the old manifest has to go first.
  ASSERT_EQ(::unlink(f.manifestPath.c_str()), 0);
  ASSERT_EQ(::symlink((f.tmp / "real.json").c_str(), f.manifestPath.c_str()), 0);
  EXPECT_EQ(outcome(loadAndValidateMacosManifest(f.manifestPath, f.root)), "SymLinkLoop");
}

TEST(InstalledIdentity, Checks) {
  struct Case {
    const char* name;
    // A function and not a string, because the path lies in the temporary directory made for each
    // row; it may also change the bundle before returning it.
    std::function<std::string(Installed&)> bundle;
    const char* identifier;
    const char* channel;
    const char* expected;
  } cases[] = {
      {"valid", [](Installed& f) { return f.bundle; }, "com.example.app", "stable", "ok"},
      {"relative", [](Installed&) { return std::string("Applications/Example.app"); }, "com.example.app", "stable",
       "InvalidInstalledIdentity"},
      {"not .app", [](Installed& f) { return f.home + "/Applications"; }, "com.example.app", "stable",
       "InvalidInstalledIdentity"},
      {"not normal form", [](Installed& f) { return f.home + "//Applications/Example.app"; }, "com.example.app",
       "stable", "InvalidInstalledIdentity"},
      {"missing", [](Installed& f) { return f.home + "/Applications/Other.app"; }, "com.example.app", "stable",
       "FileNotFound"},
      {"a link",
       [](Installed& f) {
         const std::string link = f.home + "/Link.app";
         // EXPECT and not ASSERT, since a fatal assertion needs a function returning void and this
         // lambda returns the path.
         EXPECT_EQ(::symlink(f.bundle.c_str(), link.c_str()), 0);
         return link;
       },
       "com.example.app", "stable", "InvalidInstalledIdentity"},
      {"other identifier", [](Installed& f) { return f.bundle; }, "com.example.other", "stable",
       "InvalidInstalledIdentity"},
      {"other channel", [](Installed& f) { return f.bundle; }, "com.example.app", "dev", "InvalidInstalledIdentity"},
      {"empty version",
       [](Installed& f) {
         // The record stays complete and readable; it is the empty version text that the identity
         // check refuses.
         BundleSpec s;
         s.version = "";
         test_support::makeAppBundle(f.bundle, s);
         return f.bundle;
       },
       "com.example.app", "stable", "InvalidInstalledIdentity"},
      {"version a number",
       [](Installed& f) {
         // The wrong type is caught while the record is read, so the reader's own error comes back
         // and not InvalidInstalledIdentity.
         writeFile(f.bundle + "/Contents/Resources/version.json",
                   R"({"identifier":"com.example.app","channel":"stable","version":1})");
         return f.bundle;
       },
       "com.example.app", "stable", "UnexpectedToken"},
  };
  for (const auto& c : cases) {
    Installed f;
    auto r = readAndValidateInstalledMacosIdentity(c.bundle(f), c.identifier, c.channel);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
    // Dereferenced only on success; the expected text is the version of the default BundleSpec.
    if (r) {
      EXPECT_EQ(*r, "1.0.0");
    }
  }
}

TEST(InstallManager, InstallsManagerAndManifest) {
  Installed f;
  // The closing message goes to standard error, so capturing has to start before the call.
  testing::internal::CaptureStderr();
  ASSERT_EQ(outcome(installMacosUninstallManagerAtRoot(f.root, f.bundle, f.bundle, f.identity())), "ok");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Installed macOS uninstaller: " + f.root + "/uninstall\n");

  struct stat st {};
  // lstat does not follow links, so the next check proves that the program is a regular file and
  // not a link into the bundle.
  ASSERT_EQ(::lstat((f.root + "/uninstall").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Compares the execute bits alone and leaves the read and write bits open.
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  EXPECT_EQ(test_support::readFile(f.root + "/uninstall"), BundleSpec{}.managerContent);

  // Loading the result runs every loader check on what the installer wrote, including the token.
  auto first = loadAndValidateMacosManifest(f.manifestPath, f.root);
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ(first->name, "Example");
  EXPECT_EQ(first->version, "1.0.0");
  EXPECT_EQ(first->app_bundle_path, f.bundle);
  // The identity gave no root name, yet the manifest has one, because the installer records the
  // root's last component.
  EXPECT_EQ(first->install_root_name, "stable");
  // Serialising the loaded values must reproduce the file byte for byte, so nothing is lost or
  // reordered on the way through the parser.
  EXPECT_EQ(test_support::readFile(f.manifestPath), serializeMacosUninstallManifest(*first));

  // Installing again draws a new nonce, so a new token, for the same bundle.
  testing::internal::CaptureStderr();
  ASSERT_EQ(outcome(installMacosUninstallManagerAtRoot(f.root, f.bundle, f.bundle, f.identity())), "ok");
  testing::internal::GetCapturedStderr();
  auto second = loadAndValidateMacosManifest(f.manifestPath, f.root);
  ASSERT_TRUE(second) << outcome(second);
  // The token must differ as well, because the nonce is the first part it hashes while the other
  // three stay the same.
  EXPECT_NE(first->install_nonce, second->install_nonce);
  EXPECT_NE(first->app_path_token, second->app_path_token);

  // Only the two records are left; no temporary file stays behind.
  EXPECT_EQ(namesIn(f.root), (std::vector<std::string>{".velmora-uninstall.json", "uninstall"}));
}

TEST(InstallManager, Refusals) {
  struct Case {
    const char* name;
    // All three arguments are changed in place: the files, the identity and the root path handed
    // to the installer.
    std::function<void(Installed&, MacosInstallIdentity&, std::string& root)> setup;
    const char* expected;
  } cases[] = {
      {"unsafe identifier", [](Installed&, MacosInstallIdentity& id, std::string&) { id.identifier = "a/b"; },
       "InvalidInstallIdentity"},
      {"not a build channel", [](Installed&, MacosInstallIdentity& id, std::string&) { id.channel = "beta"; },
       "InvalidInstallIdentity"},
      {"empty name", [](Installed&, MacosInstallIdentity& id, std::string&) { id.name = ""; },
       "InvalidInstallIdentity"},
      {"root of another name",
       [](Installed& f, MacosInstallIdentity&, std::string& root) {
         // "other" is a properly placed root but equals neither the channel "stable" nor the name
         // "Example".
         root = test_support::makeInstallRoot(f.home, "com.example.app", "other");
       },
       "InvalidInstallLocation"},
      {"root named by install_root_name",
       [](Installed& f, MacosInstallIdentity& id, std::string& root) {
         // The same kind of mismatch as the row above, made acceptable by naming the root in the
         // identity.
         root = test_support::makeInstallRoot(f.home, "com.example.app", "legacy");
         id.install_root_name = "legacy";
       },
       "ok"},
      {"root a link",
       [](Installed& f, MacosInstallIdentity&, std::string& root) {
         // The link replaces the root at the same path. It is refused when the installer opens the
         // directory, ahead of the level checks, hence SymLinkLoop and not
         // InvalidUninstallLocation.
         test_support::removeTree(root);
         test_support::makeDirs(f.tmp / "real");
         ASSERT_EQ(::symlink((f.tmp / "real").c_str(), root.c_str()), 0);
       },
       "SymLinkLoop"},
      {"root missing", [](Installed&, MacosInstallIdentity&, std::string& root) { test_support::removeTree(root); },
       "FileNotFound"},
      {"bundle of another channel",
       [](Installed& f, MacosInstallIdentity&, std::string&) {
         // The source bundle's own record now disagrees with the requested channel, which is found
         // before the program is copied.
         BundleSpec s;
         s.channel = "dev";
         test_support::makeAppBundle(f.bundle, s);
       },
       "InvalidInstalledIdentity"},
      {"manager missing",
       [](Installed& f, MacosInstallIdentity&, std::string&) {
         ASSERT_EQ(::unlink((f.bundle + "/Contents/Resources/uninstall").c_str()), 0);
       },
       "FileNotFound"},
      {"manager a directory",
       [](Installed& f, MacosInstallIdentity&, std::string&) {
         // The file has to be removed before a directory can take its name. A directory can be
         // opened for reading, so the check of its kind is what refuses it.
         ASSERT_EQ(::unlink((f.bundle + "/Contents/Resources/uninstall").c_str()), 0);
         test_support::makeDirs(f.bundle + "/Contents/Resources/uninstall");
       },
       "InvalidUninstallManager"},
      {"manager a link",
       [](Installed& f, MacosInstallIdentity&, std::string&) {
         // Moved aside and linked back, so the content is still reachable, but the open does not
         // follow a link in the last component.
         const std::string m = f.bundle + "/Contents/Resources/uninstall";
         ASSERT_EQ(::rename(m.c_str(), (f.tmp / "manager").c_str()), 0);
         ASSERT_EQ(::symlink((f.tmp / "manager").c_str(), m.c_str()), 0);
       },
       "SymLinkLoop"},
  };
  for (const auto& c : cases) {
    Installed f;
    MacosInstallIdentity id = f.identity();
    // A copy, because setup may point it at another root while the fixture keeps its own.
    std::string root = f.root;
    c.setup(f, id, root);
    testing::internal::CaptureStderr();
    auto st = installMacosUninstallManagerAtRoot(root, f.bundle, f.bundle, id);
    // Fetched before any check so that capturing has ended by the time a failure is printed.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome(st), c.expected) << c.name;
    // A refusal must neither announce success nor leave a manifest. The copied program is not
    // checked, as only the manifest is written last.
    if (!st) {
      EXPECT_EQ(err, "") << c.name;
      EXPECT_FALSE(exists(root + "/.velmora-uninstall.json")) << c.name;
    }
  }
}

}  // namespace
}  // namespace extractor

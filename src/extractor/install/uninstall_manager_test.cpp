/*
 * Runs the manager's commands on real directory trees built in temporary directories. The tables
 * for uninstall, bootstrap and refresh give each row a new fixture, which a setup function bends
 * into the wanted state before the call. Results are compared as text, "ok" or the error's name,
 * and standard error is captured where the exact output matters. For uninstalls that must change
 * nothing, treeOf lists the whole temporary directory before and after. Install starts with
 * records in place, while BootstrapFixture starts without them so that the bootstrap has to create
 * them.
 */
#include "extractor/install/uninstall_manager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "extractor/install/install_records.h"
#include "extractor/process.h"
#include "support/bundle_builder.h"
#include "support/outcome.h"

namespace extractor {
namespace {

using test_support::BundleSpec;
using test_support::exists;
using test_support::TempDir;
using test_support::writeFile;

using test_support::outcome;

// Every path below `dir` (links not followed), relative to it.
std::set<std::string> treeOf(const std::string& dir, const std::string& prefix = "") {
  // Recurses with a growing prefix: a directory holding a/b gives {"a", "a/b"}. The set holds
  // names, not contents, and a directory that cannot be opened gives an empty set, so tests that
  // expect a removal ask exists() instead.
  std::set<std::string> out;
  DIR* d = ::opendir((dir + "/" + prefix).c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string rel = prefix.empty() ? n : prefix + "/" + n;
    out.insert(rel);
    struct stat st {};
    // lstat reports a link as a link, so it is listed but not entered. A tree behind it is counted
    // once, under its real path, and a link cycle cannot recurse forever.
    if (::lstat((dir + "/" + rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.merge(treeOf(dir, rel));
  }
  ::closedir(d);
  return out;
}

// Covers the accepted spellings and their near misses: wrong order, lacking, repeated or extra
// words, different case and a trailing space. The root "relative" is accepted because the parser
// passes roots on as given; their form is judged during the bootstrap.
TEST(ManagerCommand, Grammar) {
  using K = MacosManagerCommand::Kind;
  struct Case {
    std::vector<std::string> args;
    std::optional<K> kind;  // nullopt: InvalidArguments
    bool quiet = false;
    bool deleteData = false;
    std::string root = "";
  } cases[] = {
      {{}, K::Uninstall},
      {{"--uninstall"}, K::Uninstall},
      {{"--uninstall", "--quiet"}, K::Uninstall, true},
      {{"--uninstall", "--quiet", "--delete-data"}, K::Uninstall, true, true},
      {{"--quiet"}, K::Uninstall, true},
      {{"--quiet", "--delete-data"}, K::Uninstall, true, true},
      {{"--refresh-metadata", "--quiet"}, K::RefreshMetadata},
      {{"--bootstrap-install", "/r/stable", "--quiet"}, K::BootstrapInstall, false, false, "/r/stable"},
      {{"--bootstrap-install", "relative", "--quiet"}, K::BootstrapInstall, false, false, "relative"},
      {{"--delete-data"}, std::nullopt},
      {{"--delete-data", "--quiet"}, std::nullopt},
      {{"--uninstall", "--delete-data"}, std::nullopt},
      {{"--uninstall", "--quiet", "--delete-data", "--quiet"}, std::nullopt},
      {{"--uninstall", "--uninstall"}, std::nullopt},
      {{"--quiet", "--quiet"}, std::nullopt},
      {{"--quiet", "--delete-data", "x"}, std::nullopt},
      {{"--refresh-metadata"}, std::nullopt},
      {{"--refresh-metadata", "--quiet", "x"}, std::nullopt},
      {{"--bootstrap-install", "/r/stable"}, std::nullopt},
      {{"--bootstrap-install", "", "--quiet"}, std::nullopt},
      {{"--bootstrap-install", "/r", "--quiet", "x"}, std::nullopt},
      {{"--Uninstall"}, std::nullopt},
      {{"--quiet "}, std::nullopt},
      {{""}, std::nullopt},
      {{"uninstall"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string label;
    // The brackets make empty words and stray spaces visible in a failure message: "--quiet "
    // shows as [--quiet ].
    for (const auto& a : c.args) label += "[" + a + "]";
    auto r = parseMacosManagerCommand(c.args);
    if (!c.kind) {
      EXPECT_EQ(outcome(r), "InvalidArguments") << label;
      // A refused row has no command to look at, so the field checks below are skipped.
      continue;
    }
    ASSERT_TRUE(r) << label;
    EXPECT_EQ(r->kind, *c.kind) << label;
    EXPECT_EQ(r->quiet, c.quiet) << label;
    EXPECT_EQ(r->delete_data, c.deleteData) << label;
    EXPECT_EQ(r->root, c.root) << label;
  }
}

TEST(BootstrapMetadata, Reading) {
  // displayed and hash are compared only in rows that expect "ok". "Ex/ample" passes as a display
  // name while "a/b" fails as a hash, because names need only be printable and hashes must be
  // usable path components. In the raw string "a\nb" the escape is decoded by the JSON reader, so
  // the name really contains a newline.
  struct Case {
    const char* name;
    std::string doc;
    const char* expected;
    std::string displayed = "Example";
    std::optional<std::string> hash = std::nullopt;
  } cases[] = {
      {"name only", R"({"identifier":"i","name":"Example","version":"1","channel":"dev"})", "ok"},
      {"display name preferred",
       R"({"identifier":"i","name":"x","displayName":"Example","version":"1","channel":"dev","hash":"h1"})", "ok",
       "Example", "h1"},
      {"display name null", R"({"identifier":"i","name":"Example","displayName":null,"version":"1","channel":"dev"})",
       "ok"},
      {"hash null", R"({"identifier":"i","name":"Example","hash":null,"version":"1","channel":"dev"})", "ok"},
      {"display name with a slash",
       R"({"identifier":"i","name":"x","displayName":"Ex/ample","version":"1","channel":"dev"})", "ok", "Ex/ample"},
      {"empty display name", R"({"identifier":"i","name":"Example","displayName":"","version":"1","channel":"dev"})",
       "InvalidInstalledIdentity"},
      {"bad name without display name", R"({"identifier":"i","name":"a\nb","version":"1","channel":"dev"})",
       "InvalidInstalledIdentity"},
      {"empty version", R"({"identifier":"i","name":"Example","version":"","channel":"dev"})",
       "InvalidInstalledIdentity"},
      {"unsafe identifier", R"({"identifier":"..","name":"Example","version":"1","channel":"dev"})",
       "InvalidInstalledIdentity"},
      {"not a build channel", R"({"identifier":"i","name":"Example","version":"1","channel":"beta"})",
       "InvalidInstalledIdentity"},
      {"unsafe hash", R"({"identifier":"i","name":"Example","version":"1","channel":"dev","hash":"a/b"})",
       "InvalidInstalledIdentity"},
      {"missing name", R"({"identifier":"i","version":"1","channel":"dev"})", "MissingField"},
      {"version a number", R"({"identifier":"i","name":"Example","version":1,"channel":"dev"})", "UnexpectedToken"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    // The rows share one directory, and each overwrites the record of the row before.
    writeFile(tmp / "version.json", c.doc);
    auto r = readBootstrapMetadata(tmp / "version.json");
    // MissingField and UnexpectedToken come from reading the record and pass through unchanged;
    // InvalidInstalledIdentity comes from the checks on its values.
    EXPECT_EQ(outcome(r), c.expected) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->identifier, "i");
    EXPECT_EQ(r->name, c.displayed) << c.name;
    EXPECT_EQ(r->channel, "dev");
    EXPECT_EQ(r->hash, c.hash) << c.name;
  }
  EXPECT_EQ(outcome(readBootstrapMetadata(tmp / "missing.json")), "FileNotFound");
}

// A home with an installed bundle, its install root with both records, some
// recipe state, user data, caches and logs.
struct Install {
  // Members are initialised in the order they are declared, and each path is built from earlier
  // ones, so tmp has to stay first, with home and root before what uses them.
  TempDir tmp;
  std::string home = tmp / "home";
  std::string root = test_support::makeInstallRoot(home, "com.example.app", "stable");
  std::string bundle = test_support::makeAppBundle(home + "/Applications/Example.app", BundleSpec{});
  std::string manager = root + "/uninstall";
  std::string caches = home + "/Library/Caches/com.example.app/stable";
  std::string logs = home + "/Library/Logs/com.example.app/stable";

  Install() {
    MacosInstallIdentity id{"com.example.app", "Example", "stable", "abc123", std::nullopt};
    // The installer writes a line to standard error; swallowing it here keeps it out of the test
    // output.
    testing::internal::CaptureStderr();
    auto st = installMacosUninstallManagerAtRoot(root, bundle, bundle, id);
    testing::internal::GetCapturedStderr();
    // The real installer makes the records, so the manifest passes validation in the tests. EXPECT
    // is used because the fatal ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(st) << outcome(st);
    // Recipe state belongs to the installer and goes even when user data stays; the cache and log
    // files go only with the data.
    writeFile(root + "/self-extraction/abc123.recipe.json", "{}");
    writeFile(root + "/self-extraction/abc123.tar", "tar");
    writeFile(caches + "/cache.bin", "c");
    writeFile(logs + "/app.log", "l");
  }
  // Kept out of the constructor so that a row can choose between a root that ends up empty and one
  // that does not.
  void addUserData() const { writeFile(root + "/settings.json", "{}"); }
};

// Each row changes a fresh install, runs a quiet uninstall that must succeed, and then looks at
// what is left on disk.
TEST(Uninstall, Quiet) {
  struct Case {
    const char* name;
    bool deleteData;
    std::function<void(Install&)> setup;
    std::function<void(Install&)> check;
  } cases[] = {
      {"app only, user data stays", false, [](Install& f) { f.addUserData(); },
       [](Install& f) {
         EXPECT_FALSE(exists(f.bundle));
         // Comparing the whole set proves that the manager, the manifest and self-extraction are
         // gone as well as that the user's file stayed.
         EXPECT_EQ(treeOf(f.root), (std::set<std::string>{"settings.json"}));
         EXPECT_TRUE(exists(f.caches + "/cache.bin"));
         EXPECT_TRUE(exists(f.logs + "/app.log"));
         EXPECT_TRUE(exists(f.home + "/Applications"));
       }},
      {"app only, empty root removed", false, [](Install&) {},
       [](Install& f) {
         EXPECT_FALSE(exists(f.bundle));
         EXPECT_FALSE(exists(f.root));
         // Only the root "stable" is removed; the identifier directory that could hold other roots
         // stays.
         EXPECT_TRUE(exists(f.home + "/Library/Application Support/com.example.app"));
         EXPECT_TRUE(exists(f.caches + "/cache.bin"));
       }},
      {"app and data", true, [](Install& f) { f.addUserData(); },
       [](Install& f) {
         EXPECT_FALSE(exists(f.bundle));
         EXPECT_FALSE(exists(f.root));
         EXPECT_FALSE(exists(f.caches));
         EXPECT_FALSE(exists(f.logs));
         // The same holds for caches and logs: their "stable" entries are gone, but the identifier
         // directories remain.
         EXPECT_TRUE(exists(f.home + "/Library/Caches/com.example.app"));
         EXPECT_TRUE(exists(f.home + "/Library/Logs/com.example.app"));
       }},
      {"data without a caches directory", true,
       [](Install& f) { test_support::removeTree(f.home + "/Library/Caches"); },
       [](Install& f) {
         // An absent Caches level is reported as nullopt, so that deletion is skipped while the
         // root and the logs are still removed.
         EXPECT_FALSE(exists(f.bundle));
         EXPECT_FALSE(exists(f.root));
         EXPECT_FALSE(exists(f.logs));
       }},
      {"bundle already gone", false,
       [](Install& f) {
         f.addUserData();
         // The manifest still validates without the bundle, and deleteTreeIfPresent counts the
         // absent entry as deleted. The next row removes the whole folder, so there is not even a
         // parent directory to open.
         test_support::removeTree(f.bundle);
       },
       [](Install& f) { EXPECT_EQ(treeOf(f.root), (std::set<std::string>{"settings.json"})); }},
      {"bundle's folder gone", true, [](Install& f) { test_support::removeTree(f.home + "/Applications"); },
       [](Install& f) { EXPECT_FALSE(exists(f.root)); }},
      {"read-only directories inside the bundle", false,
       [](Install& f) {
         test_support::makeDirs(f.bundle + "/Contents/Frozen");
         writeFile(f.bundle + "/Contents/Frozen/f", "x");
         // Mode 0555 denies an ordinary user the write permission needed to remove f, so the tree
         // deletion has to get past it for the bundle to disappear.
         ASSERT_EQ(::chmod((f.bundle + "/Contents/Frozen").c_str(), 0555), 0);
       },
       [](Install& f) { EXPECT_FALSE(exists(f.bundle)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install f;
    // Setup runs before the capture starts, so the empty output expected below concerns the
    // uninstall alone.
    c.setup(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(outcome(uninstallMacosAt(f.manager, /*quiet=*/true, c.deleteData)), "ok");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the command prints nothing
    c.check(f);
  }
}

TEST(Uninstall, RefusalsDeleteNothing) {
  struct Case {
    const char* name;
    std::function<std::string(Install&)> setup;  // returns the manager path to run
    const char* expected;
  } cases[] = {
      {"tampered token",
       [](Install& f) {
         std::string text = test_support::readFile(f.root + "/.velmora-uninstall.json");
         // The searched text is 19 characters long, so `at` is the index of the token's first
         // character.
         const auto at = text.find("\"app_path_token\": \"") + 19;
         // Picks a letter different from the present one, so the token is sure to change while
         // keeping its length.
         text[at] = text[at] == 'a' ? 'b' : 'a';
         writeFile(f.root + "/.velmora-uninstall.json", text);
         return f.manager;
       },
       "InvalidUninstallManifest"},
      {"bundle replaced by a link",
       [](Install& f) {
         // The victim is a complete bundle, so the link is the one thing to object to. It lies
         // inside f.tmp, so the tree comparison would notice if it were deleted through the link.
         test_support::makeAppBundle(f.tmp / "victim/Example.app", BundleSpec{});
         test_support::removeTree(f.bundle);
         EXPECT_EQ(::symlink((f.tmp / "victim/Example.app").c_str(), f.bundle.c_str()), 0);
         return f.manager;
       },
       "InvalidUninstallManifest"},
      {"bundle's folder replaced by a link",
       [](Install& f) {
         // Here the link is one level higher: Example.app is a real directory, reached through a
         // linked Applications folder.
         test_support::makeAppBundle(f.tmp / "victim/Example.app", BundleSpec{});
         test_support::removeTree(f.home + "/Applications");
         EXPECT_EQ(::symlink((f.tmp / "victim").c_str(), (f.home + "/Applications").c_str()), 0);
         return f.manager;
       },
       "InvalidUninstallManifest"},
      {"logs directory a link",
       [](Install& f) {
         // If the link were followed, Logs/com.example.app/stable would be victim/stable and would
         // be deleted with the logs.
         test_support::makeDirs(f.tmp / "victim/stable");
         test_support::removeTree(f.home + "/Library/Logs/com.example.app");
         EXPECT_EQ(::symlink((f.tmp / "victim").c_str(), (f.home + "/Library/Logs/com.example.app").c_str()), 0);
         return f.manager;
       },
       "InvalidUninstallLocation"},
      {"manager not named uninstall",
       [](Install& f) {
         // The file is still a valid manager in the right root; the name check alone refuses it,
         // before the manifest is read.
         EXPECT_EQ(::rename(f.manager.c_str(), (f.root + "/manager").c_str()), 0);
         return f.root + "/manager";
       },
       "InvalidUninstallLocation"},
      {"manager a link",
       [](Install& f) {
         // The link and its target are both named `uninstall`, so the name check passes and the
         // no-follow file type check has to refuse it.
         EXPECT_EQ(::rename(f.manager.c_str(), (f.tmp / "uninstall").c_str()), 0);
         EXPECT_EQ(::symlink((f.tmp / "uninstall").c_str(), f.manager.c_str()), 0);
         return f.manager;
       },
       "InvalidUninstallLocation"},
      {"run from the bundle's own copy",
       [](Install& f) { return f.bundle + "/Contents/Resources/uninstall"; }, "FileNotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install f;
    // The last row runs the bundle's copy: its Resources directory is taken for the root and holds
    // no manifest, hence FileNotFound.
    const std::string manager = c.setup(f);
    // Taken after setup, so that the changes made there are not counted as changes by the
    // uninstall.
    const auto before = treeOf(f.tmp.path());
    // Deleting data is requested because only then are the caches and logs directories opened,
    // which the row with the linked logs depends on.
    EXPECT_EQ(outcome(uninstallMacosAt(manager, /*quiet=*/true, /*deleteData=*/true)), c.expected);
    EXPECT_EQ(treeOf(f.tmp.path()), before);
  }
}

TEST(Uninstall, PromptCancelChangesNothing) {
  // The headless prompt answers cancel; the command still succeeds.
  Install f;
  const auto before = treeOf(f.tmp.path());
  // deleteData is passed as true to show that a cancel wins over the argument.
  EXPECT_EQ(outcome(uninstallMacosAt(f.manager, /*quiet=*/false, /*deleteData=*/true)), "ok");
  EXPECT_EQ(treeOf(f.tmp.path()), before);
}

// A bundle that carries the manager, with its install root made beforehand.
struct BootstrapFixture {
  // Unlike Install this writes no records, so a manifest found in the root later must come from
  // the bootstrap under test.
  TempDir tmp;
  std::string home = tmp / "home";
  std::string root = test_support::makeInstallRoot(home, "com.example.app", "stable");
  std::string bundle;
  std::string manager;

  explicit BootstrapFixture(BundleSpec desc = {}) {
    // Built in the body rather than in a member initialiser because the bundle depends on the spec
    // passed in, and the manager path on the bundle.
    bundle = test_support::makeAppBundle(home + "/Applications/Example.app", desc);
    manager = bundle + "/Contents/Resources/uninstall";
  }
};

struct Captured {
  std::string result;
  std::string err;
};

// Runs one bootstrap and, if it fails, reports it while the capture is still active, so err holds
// the trace, the installer's line and the failure line together.
Captured runBootstrap(const std::string& manager, const std::string& root, bool trace) {
  bootstrap_trace_enabled = trace;
  testing::internal::CaptureStderr();
  auto st = bootstrapMacosInstallAt(manager, root);
  if (!st) reportBootstrapFailure(st.error());
  Captured c{outcome(st), testing::internal::GetCapturedStderr()};
  // The flag is global; leaving it set would add trace lines to the output of later tests.
  bootstrap_trace_enabled = false;
  return c;
}

TEST(Bootstrap, InstallsRecordsWithTrace) {
  BootstrapFixture f;
  auto c = runBootstrap(f.manager, f.root, /*trace=*/true);
  ASSERT_EQ(c.result, "ok") << c.err;
  // The installer's own line falls between the last two stages, because it is written during the
  // install step and "complete" is set only after that step has succeeded.
  EXPECT_EQ(c.err,
            "Bootstrap trace: macos: validate bundled manager\n"
            "Bootstrap trace: macos: validate requested root\n"
            "Bootstrap trace: macos: read version metadata\n"
            "Bootstrap trace: macos: install integration\n"
            "Installed macOS uninstaller: " +
                f.root +
                "/uninstall\n"
                "Bootstrap trace: macos: complete\n");
  // The label outlives the call: it keeps the last stage until another one is set.
  EXPECT_EQ(currentBootstrapStage(), "macos: complete");
  // Loading through the validating reader shows that the new manifest is accepted for this root,
  // not merely that a file exists.
  auto m = loadAndValidateMacosManifest(f.root + "/.velmora-uninstall.json", f.root);
  ASSERT_TRUE(m) << outcome(m);
  EXPECT_EQ(m->app_bundle_path, f.bundle);
  EXPECT_EQ(m->install_root_name, "stable");

  // Without tracing only the installation line is written.
  c = runBootstrap(f.manager, f.root, /*trace=*/false);
  // This second run uses the same root, so it also shows that the bootstrap succeeds over existing
  // records.
  EXPECT_EQ(c.result, "ok");
  EXPECT_EQ(c.err, "Installed macOS uninstaller: " + f.root + "/uninstall\n");
}

TEST(Bootstrap, NamesAndRoots) {
  {
    BundleSpec desc;
    // Without a displayName the record's plain name has to reach the manifest.
    desc.displayName = std::nullopt;
    desc.name = "Plain Name";
    BootstrapFixture f(desc);
    ASSERT_EQ(runBootstrap(f.manager, f.root, false).result, "ok");
    EXPECT_EQ(loadAndValidateMacosManifest(f.root + "/.velmora-uninstall.json", f.root)->name, "Plain Name");
  }
  {
    // Any safe root name is accepted: it becomes the manifest's root name.
    BundleSpec desc;
    desc.displayName = "Shown";
    BootstrapFixture f(desc);
    // A second root beside the fixture's own. Its name contains a space and is no channel name,
    // yet it is accepted and recorded as it stands.
    const std::string legacy = test_support::makeInstallRoot(f.home, "com.example.app", "Legacy Root");
    ASSERT_EQ(runBootstrap(f.manager, legacy, false).result, "ok");
    auto m = loadAndValidateMacosManifest(legacy + "/.velmora-uninstall.json", legacy);
    ASSERT_TRUE(m) << outcome(m);
    EXPECT_EQ(m->name, "Shown");
    EXPECT_EQ(m->install_root_name, "Legacy Root");
  }
}

// The rows follow the order of the bootstrap stages, and each expects both the stage and the
// error. The malformed roots (empty, ending in a slash, relative, containing a dot-dot) stop at
// the second stage, before version.json is read.
TEST(Bootstrap, FailureLines) {
  struct Case {
    const char* name;
    std::function<void(BootstrapFixture&, std::string& manager, std::string& root)> setup;
    const char* stage;
    const char* error;
  } cases[] = {
      {"manager outside Contents/Resources",
       [](BootstrapFixture& f, std::string& manager, std::string&) {
         // The name and file type are right, so the refusal comes from the parent directory,
         // "loose" instead of "Resources".
         manager = f.tmp / "loose/uninstall";
         writeFile(manager, "x", 0755);
       },
       "macos: validate bundled manager", "InvalidUninstallLocation"},
      {"bundle without .app",
       [](BootstrapFixture& f, std::string& manager, std::string&) {
         // The directory layout inside is complete; the bundle's name merely lacks the .app
         // ending.
         test_support::makeAppBundle(f.tmp / "Example", BundleSpec{});
         manager = f.tmp / "Example/Contents/Resources/uninstall";
       },
       "macos: validate bundled manager", "InvalidUninstallLocation"},
      {"manager of another name",
       [](BootstrapFixture& f, std::string& manager, std::string&) {
         // A regular file in the right directory, refused for its name alone.
         manager = f.bundle + "/Contents/Resources/launcher";
         writeFile(manager, "x", 0755);
       },
       "macos: validate bundled manager", "InvalidUninstallLocation"},
      {"manager not at its real path",
       [](BootstrapFixture& f, std::string& manager, std::string&) {
         // The alias stands for home, so the last component is a real file and opens without
         // trouble, but the resolved path differs from the one given.
         EXPECT_EQ(::symlink(f.home.c_str(), (f.tmp / "alias").c_str()), 0);
         manager = f.tmp / "alias/Applications/Example.app/Contents/Resources/uninstall";
       },
       "macos: validate bundled manager", "InvalidUninstallLocation"},
      {"manager a directory",
       [](BootstrapFixture& f, std::string& manager, std::string&) {
         // Puts a directory under the manager's name, so the name check passes and the file type
         // check refuses it.
         test_support::removeTree(manager);
         test_support::makeDirs(manager);
         (void)f;
       },
       "macos: validate bundled manager", "InvalidUninstallLocation"},
      {"manager missing", [](BootstrapFixture&, std::string& manager, std::string&) { test_support::removeTree(manager); },
       "macos: validate bundled manager", "FileNotFound"},
      {"empty root", [](BootstrapFixture&, std::string&, std::string& root) { root = ""; },
       "macos: validate requested root", "InvalidUninstallLocation"},
      {"root ending in a slash", [](BootstrapFixture&, std::string&, std::string& root) { root += "/"; },
       "macos: validate requested root", "InvalidUninstallLocation"},
      {"relative root", [](BootstrapFixture&, std::string&, std::string& root) { root = root.substr(1); },
       "macos: validate requested root", "InvalidUninstallLocation"},
      {"root with a dot-dot",
       [](BootstrapFixture&, std::string&, std::string& root) { root += "/../stable"; },
       "macos: validate requested root", "InvalidUninstallLocation"},
      {"missing version record",
       [](BootstrapFixture& f, std::string&, std::string&) {
         test_support::removeTree(f.bundle + "/Contents/Resources/version.json");
       },
       "macos: read version metadata", "FileNotFound"},
      {"version record of a bad channel",
       [](BootstrapFixture& f, std::string&, std::string&) {
         BundleSpec s;
         // The record is complete and readable; its channel value is what the check refuses.
         s.channel = "nightly";
         writeFile(f.bundle + "/Contents/Resources/version.json", test_support::versionJsonFor(s));
       },
       "macos: read version metadata", "InvalidInstalledIdentity"},
      {"root not created yet",
       [](BootstrapFixture& f, std::string&, std::string& root) {
         // The path is well formed, so the failure comes from the install step: the bootstrap does
         // not create a root.
         root = f.home + "/Library/Application Support/com.example.app/canary";
       },
       "macos: install integration", "FileNotFound"},
      {"root under another identifier",
       [](BootstrapFixture& f, std::string&, std::string& root) {
         // This root exists, but under com.example.other, while the bundle's record names
         // com.example.app.
         root = test_support::makeInstallRoot(f.home, "com.example.other", "stable");
       },
       "macos: install integration", "InvalidUninstallLocation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootstrapFixture f;
    // Copies, so that a row can change either argument while f keeps the original paths.
    std::string manager = f.manager;
    std::string root = f.root;
    c.setup(f, manager, root);
    auto r = runBootstrap(manager, root, /*trace=*/false);
    EXPECT_EQ(r.result, c.error);
    // Tracing is off and nothing is installed, so the failure line has to be the entire output.
    EXPECT_EQ(r.err, std::string("Bootstrap install failed during ") + c.stage + ": " + c.error + "\n");
    EXPECT_FALSE(exists(f.root + "/.velmora-uninstall.json"));
  }
}

TEST(Refresh, RewritesVersionOnly) {
  Install f;
  const std::string manifestPath = f.root + "/.velmora-uninstall.json";
  // The installer's manifest is the reference: the refresh may change its version and nothing
  // else.
  auto before = loadAndValidateMacosManifest(manifestPath, f.root);
  ASSERT_TRUE(before);

  // A manifest written before the root name was recorded gains it.
  MacosUninstallManifest old = *before;
  old.install_root_name = std::nullopt;
  {
    // Written through the same function the refresh uses, so the older form differs only in the
    // root name it lacks.
    auto dir = base::fs::openDir(base::fs::kCwd, f.root);
    ASSERT_TRUE(dir);
    ASSERT_TRUE(writeMacosUninstallManifest(dir->get(), old));
  }
  BundleSpec next;
  // Identifier and channel keep the spec's defaults, so the identity check passes and just the
  // version is new.
  next.version = "2.0.0";
  writeFile(f.bundle + "/Contents/Resources/version.json", test_support::versionJsonFor(next));

  testing::internal::CaptureStderr();
  EXPECT_EQ(outcome(refreshMacosUninstallMetadataAt(f.manager)), "ok");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto after = loadAndValidateMacosManifest(manifestPath, f.root);
  ASSERT_TRUE(after) << outcome(after);
  MacosUninstallManifest expected = *before;
  expected.version = "2.0.0";
  // Comparing the file byte for byte covers every field at once, nonce and token included.
  // expected is copied from before, not old, so the root name has to be back as well.
  EXPECT_EQ(test_support::readFile(manifestPath), serializeMacosUninstallManifest(expected));

  struct Case {
    const char* name;
    std::function<std::string(Install&)> setup;
    const char* expected;
  } refusals[] = {
      {"manager of another name", [](Install& f) { return f.root + "/manager"; }, "InvalidUninstallLocation"},
      {"bundle gone",
       [](Install& f) {
         // The manifest itself stays in place; it is the bundle, whose version the refresh needs,
         // that is not found.
         test_support::removeTree(f.bundle);
         return f.manager;
       },
       "FileNotFound"},
      {"bundle of another channel",
       [](Install& f) {
         BundleSpec s;
         s.channel = "dev";
         // Rebuilt at the same path, so the bundle's place still agrees with the manifest and its
         // channel does not.
         test_support::makeAppBundle(f.bundle, s);
         return f.manager;
       },
       "InvalidUninstallManifest"},
      {"no manifest",
       [](Install& f) {
         test_support::removeTree(f.root + "/.velmora-uninstall.json");
         return f.manager;
       },
       "FileNotFound"},
  };
  for (const auto& c : refusals) {
    // The setups delete or replace parts of the install, so each row needs its own.
    Install g;
    const std::string manager = c.setup(g);
    EXPECT_EQ(outcome(refreshMacosUninstallMetadataAt(manager)), c.expected) << c.name;
  }
}

TEST(Bootstrap, FailureLineNamesStage) {
  // Sets the stage directly, without a bootstrap, so the test does not depend on the label an
  // earlier test left behind.
  bootstrapTrace("macos: read version metadata");
  testing::internal::CaptureStderr();
  reportBootstrapFailure(Error::FileNotFound);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Bootstrap install failed during macos: read version metadata: FileNotFound\n");
}

}  // namespace
}  // namespace extractor

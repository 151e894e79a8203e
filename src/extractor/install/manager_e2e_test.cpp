// The uninstall manager's commands run as the real `uninstall` executables
// that a real install leaves behind.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/bundle_builder.h"
#include "support/installer_builder.h"
#include "support/process_runner.h"
#include "support/stalling_files.h"

namespace {

using namespace test_support;

// Everything the installation touches lies inside one temporary directory, so a single
// listTree(dir.path()) before and after a command shows any change. The members initialise in
// declaration order: bundle and home are built from dir, and root, caches and logs from home, so
// dir must stay first.
struct Installed {
  TempDir dir;
  SampleApp app;
  std::string bundle = dir / "Applications/Demo.app";
  std::string home = dir / "home";
  std::string root = home + "/Library/Application Support/com.example.demo/stable";
  std::string caches = home + "/Library/Caches/com.example.demo/stable";
  std::string logs = home + "/Library/Logs/com.example.demo/stable";
  StallingFiles stalling;

  Installed() {
    makeDirs(dir / "src");
    makeDirs(home);
    makeDirs(dir / "Applications");
    makeDirs(dir / "fakebin");
    // A finished install ends by spawning `open -n <bundle>`. run() puts fakebin first on PATH so
    // that this stub, which just exits 0, answers in place of the system's command and no
    // application is launched.
    writeFile(dir / "fakebin/open", "#!/bin/sh\nexit 0\n", 0755);
    makeSampleApp(dir / "src", app);
    makeTarZst(dir / "src", "Demo.app", dir / "app.tar.zst");
    makeInstallerBundle(bundle, metadataFor(app), dir / "app.tar.zst", app.hash);
    // The installer does read HOME, unlike the manager, so the default from run() is overridden
    // here; that is what places the records under root. EXPECT is used because a fatal assertion
    // cannot return from a constructor: after a failed install the test body still runs.
    auto r = run(bundle + "/Contents/MacOS/Installer", {}, {{"HOME", home}});
    EXPECT_EQ(r.status, 0) << r.err;
    makeDirs(caches);
    makeDirs(logs);
    writeFile(caches + "/c", "cache");
    writeFile(logs + "/l", "log");
  }

  ProcessResult run(const std::string& program, std::vector<std::string> args,
                    std::map<std::string, std::string> extraEnv = {}) {
    ProcessSpec command;
    command.program = program;
    command.args = {program};
    command.args.insert(command.args.end(), args.begin(), args.end());
    // The manager takes every path from its own location, never from HOME.
    command.env = {{"HOME", dir / "elsewhere"}, {"PATH", dir / "fakebin" + ":/usr/bin:/bin"}};
    // Applied last, so an entry given by the caller replaces the default of the same name.
    for (auto& [k, v] : extraEnv) command.env[k] = v;
    return runProcess(command);
  }
  // Runs the copy that the install left in the root, not the one inside the bundle.
  ProcessResult manager(std::vector<std::string> args) { return run(root + "/uninstall", std::move(args)); }
};

TEST(ManagerEndToEnd, UninstallWithDataRemovesEverything) {
  Installed i;
  auto r = i.manager({"--quiet", "--delete-data"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (auto& p : {i.bundle, i.root, i.caches, i.logs}) EXPECT_FALSE(exists(p)) << p;
  // Only the channel folder "stable" goes; its parent, named after the identifier, stays.
  EXPECT_TRUE(exists(i.home + "/Library/Application Support/com.example.demo"));
}

TEST(ManagerEndToEnd, UninstallWithoutDataKeepsDataAndOtherFiles) {
  Installed i;
  writeFile(i.root + "/user-settings", "keep me");
  auto r = i.manager({"--uninstall", "--quiet"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(i.bundle));
  // The manager's executable and manifest are gone, but the folder survives because it still holds
  // a file that the install did not create.
  EXPECT_EQ(listTree(i.root), std::vector<std::string>{"user-settings"});
  EXPECT_TRUE(exists(i.caches + "/c"));
  EXPECT_TRUE(exists(i.logs + "/l"));
}

TEST(ManagerEndToEnd, InteractiveUninstallIsCancelledByTheHeadlessPrompt) {
  Installed i;
  auto before = listTree(i.dir.path());
  // No arguments and a bare --uninstall must behave alike: without --quiet both reach the prompt,
  // and a cancelled prompt counts as success, not as an error. The second pass can reuse the
  // installation because the first must have left it untouched.
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--uninstall"}}) {
    auto r = i.manager(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listTree(i.dir.path()), before);
  }
}

// Nothing is deleted when a check fails.
struct Refusal {
  const char* label;
  const char* lastLine;
  // A plain function pointer, so the lambdas in the table cannot capture anything; all they need
  // comes through the Installed argument.
  void (*arrange)(Installed&);
};
// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.label; }

class ManagerRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ManagerRefusal, DeletesNothing) {
  Installed i;
  // The damage comes before the snapshot, so `before` already includes it and the final comparison
  // sees only what the manager did.
  GetParam().arrange(i);
  auto before = listTree(i.dir.path());
  // The most destructive command is used, so an unchanged tree shows that the checks come before
  // the first deletion.
  auto r = i.manager({"--quiet", "--delete-data"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.lastErrLine(), GetParam().lastLine) << r.err;
  EXPECT_EQ(listTree(i.dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ManagerRefusal,
    ::testing::Values(
        Refusal{"tampered_token", "error: InvalidUninstallManifest",
                [](Installed& i) {
                  std::string m = readFile(i.root + "/.velmora-uninstall.json");
                  // The searched text is 19 characters long, so `at` is the first character of the
                  // token's value.
                  auto at = m.find("\"app_path_token\": \"") + 19;
                  // Picks a character that differs from the present one: '0' becomes '1', anything
                  // else becomes '0'. The length and the JSON syntax stay intact, so the refusal
                  // comes from the token's value and not from a parse error.
                  m[at] = m[at] == '0' ? '1' : '0';
                  writeFile(i.root + "/.velmora-uninstall.json", m);
                }},
        Refusal{"bundle_folder_is_a_link", "error: InvalidUninstallManifest",
                [](Installed& i) {
                  // The recorded folder now leads elsewhere.
                  shell("mv " + shellQuote(i.dir / "Applications") + " " + shellQuote(i.dir / "Real"));
                  // The recorded path still resolves to the same bundle, but now through a link,
                  // and that alone must be enough for a refusal.
                  ASSERT_EQ(::symlink((i.dir / "Real").c_str(), (i.dir / "Applications").c_str()), 0);
                }},
        // A manifest that is a FIFO with a writer reads as an empty one would.
        Refusal{"manifest_empty", "error: UnexpectedEndOfInput",
                [](Installed& i) { writeFile(i.root + "/.velmora-uninstall.json", ""); }},
        Refusal{"manifest_fifo_with_writer", "error: UnexpectedEndOfInput",
                [](Installed& i) { i.stalling.fifoWithWriter(i.root + "/.velmora-uninstall.json"); }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ManagerEndToEnd, MissingBundleStillRemovesTheRecords) {
  Installed i;
  // A bundle that the user has already removed is no error; the uninstall goes on to clear the
  // records.
  removeTree(i.bundle);
  auto r = i.manager({"--uninstall", "--quiet"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(i.root));  // empty once the records are gone
}

TEST(ManagerEndToEnd, BundleCopyCannotUninstall) {
  Installed i;
  // This file has the same bytes as root/uninstall, as the bootstrap test below checks; only the
  // place it is started from differs, and that decides the refusal.
  auto r = i.run(i.bundle + "/Contents/Resources/uninstall", {"--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(exists(i.bundle));
}

TEST(ManagerEndToEnd, BootstrapRecreatesMissingRecords) {
  Installed i;
  ::unlink((i.root + "/uninstall").c_str());
  ::unlink((i.root + "/.velmora-uninstall.json").c_str());
  // Here the bundle's copy is the right one to run: it writes the manager and the manifest into
  // the root it is given. The variable brings the "Bootstrap trace" lines; the failure test below
  // runs without it and expects none.
  auto r = i.run(i.bundle + "/Contents/Resources/uninstall", {"--bootstrap-install", i.root, "--quiet"},
                 {{"VELMORA_BOOTSTRAP_TRACE", ""}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.errLines(), (std::vector<std::string>{"Bootstrap trace: macos: validate bundled manager",
                                                    "Bootstrap trace: macos: validate requested root",
                                                    "Bootstrap trace: macos: read version metadata",
                                                    "Bootstrap trace: macos: install integration",
                                                    "Installed macOS uninstaller: " + i.root + "/uninstall",
                                                    "Bootstrap trace: macos: complete"}));
  EXPECT_EQ(readFile(i.root + "/uninstall"), readFile(i.bundle + "/Contents/Resources/uninstall"));
  // The recreated records work: the uninstall goes through.
  EXPECT_EQ(i.manager({"--quiet"}).status, 0);
  EXPECT_FALSE(exists(i.bundle));
}

TEST(ManagerEndToEnd, BootstrapFailureNamesItsStage) {
  Installed i;
  // The added slash still names the same directory, yet the root is refused: it has to be spelled
  // exactly as expected.
  auto r = i.run(i.bundle + "/Contents/Resources/uninstall", {"--bootstrap-install", i.root + "/", "--quiet"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errLines(), (std::vector<std::string>{
                              "Bootstrap install failed during macos: validate requested root: InvalidUninstallLocation",
                              "error: InvalidUninstallLocation"}));
}

TEST(ManagerEndToEnd, RefreshRecordsTheNewVersionOnly) {
  Installed i;
  std::string before = readFile(i.root + "/.velmora-uninstall.json");
  std::string v = readFile(i.bundle + "/Contents/Resources/version.json");
  // Both versions have five characters, so the rest of the file keeps its layout.
  v.replace(v.find("1.0.0"), 5, "1.0.1");
  writeFile(i.bundle + "/Contents/Resources/version.json", v);
  auto r = i.manager({"--refresh-metadata", "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string after = readFile(i.root + "/.velmora-uninstall.json");
  // The quotes are part of the search, hence 7 characters, so only a complete JSON string matches
  // and not a longer one containing 1.0.0. Comparing the whole text then proves that every other
  // byte of the manifest, the token included, was kept.
  before.replace(before.find("\"1.0.0\""), 7, "\"1.0.1\"");
  EXPECT_EQ(after, before);
}

}  // namespace

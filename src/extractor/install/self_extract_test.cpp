// The real installer run on real installer bundles in a temporary HOME.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "support/bundle_builder.h"
#include "support/installer_builder.h"
#include "support/process_runner.h"
#include "support/stalling_files.h"
#include "support/tar_builder.h"

namespace {

using namespace test_support;

// Has to agree with the identifier and channel in the sample app's metadata, from which the
// installer derives this directory.
constexpr const char* kRootRel = "home/Library/Application Support/com.example.demo/stable";

struct Fixture {
  TempDir dir;
  SampleApp app;
  std::string installer;  // the installer bundle the user opened
  std::string archive;    // the app archive inside it
  std::string openLog = dir / "open.log";
  StallingFiles stalling;

  explicit Fixture(SampleApp a = {}, std::string installerName = "Demo Installer.app") : app(std::move(a)) {
    makeDirs(dir / "src");
    makeDirs(dir / "home");
    makeDirs(dir / "fakebin");
    makeDirs(dir / "Downloads");
    // The order matters from here: the app is packed into the archive, and the archive is then
    // placed in the installer bundle.
    makeSampleApp(dir / "src", app);
    archive = dir / "app.tar.zst";
    // The archive's top-level entry carries the file name that the installer works out from the
    // metadata.
    makeTarZst(dir / "src", bundleFileName(app), archive);
    installer = makeInstallerBundle(dir / ("Downloads/" + installerName), metadataFor(app), archive, app.hash);
    // A scripted `open` that records what it was given.
    writeFile(dir / "fakebin/open", "#!/bin/sh\nprintf '%s\\n' \"$*\" > " + shellQuote(openLog) + "\n", 0755);
  }

  std::string root() const { return dir / kRootRel; }

  ProcessResult run(const std::string& home = "", const std::string& path = "") {
    ProcessSpec command;
    command.program = installer + "/Contents/MacOS/Installer";
    command.args = {command.program};
    command.env = {{"HOME", home.empty() ? dir / "home" : home},
                   {"PATH", path.empty() ? dir / "fakebin" + ":/usr/bin:/bin" : path}};
    return runProcess(command);
  }
};

TEST(SelfExtract, InstallsInPlaceOfTheInstallerBundle) {
  Fixture f;
  auto r = f.run();
  ASSERT_EQ(r.status, 0) << r.err;

  // The whole dialogue without a window.
  auto lines = r.errLines();
  ASSERT_EQ(lines.size(), 12u) << r.err;
  EXPECT_EQ(lines[0], "Self-extractor v1.3 starting...");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Installing Demo...");
  EXPECT_EQ(lines[3], "Preparing installation...");
  EXPECT_EQ(lines[4], "compressedBundleFileName: h1.tar.zst");
  EXPECT_EQ(lines[5], "Extracting application files...");
  EXPECT_TRUE(std::regex_match(lines[6], std::regex("Time taken to decompress and extract: [0-9]+ ns")))
      << lines[6];
  EXPECT_EQ(lines[7], "bundleFileName: Demo.app");
  EXPECT_EQ(lines[8], "Installing application files...");
  EXPECT_EQ(lines[9], "Creating shortcuts and integration...");
  EXPECT_EQ(lines[10], "Installed macOS uninstaller: " + f.root() + "/uninstall");
  EXPECT_EQ(lines[11], "Installation completed successfully.");

  // The application took the installer bundle's path and file name.
  std::string app = f.installer;
  EXPECT_EQ(readFile(app + "/Contents/Resources/version.json"),
            readFile(f.dir / "src/Demo.app/Contents/Resources/version.json"));
  EXPECT_FALSE(exists(app + "/Contents/Resources/metadata.json"));
  EXPECT_FALSE(exists(app + ".previous"));
  struct stat st;
  ASSERT_EQ(::stat((app + "/Contents/MacOS/main").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // The install root holds exactly the records, the recipe and the lock the
  // records were written under.
  EXPECT_EQ(listTree(f.root()), (std::vector<std::string>{".velmora-prepare.lock", ".velmora-uninstall.json",
                                                          "self-extraction/", "self-extraction/h1.recipe.json",
                                                          "uninstall"}));
  EXPECT_EQ(readFile(f.root() + "/uninstall"), readFile(f.dir / "src/Demo.app/Contents/Resources/uninstall"));
  ASSERT_EQ(::stat((f.root() + "/uninstall").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
  std::string manifest = readFile(f.root() + "/.velmora-uninstall.json");
  EXPECT_NE(manifest.find("\"app_bundle_path\": " + jsonString(app)), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"version\": \"1.0.0\""), std::string::npos) << manifest;
  std::string recipe = readFile(f.root() + "/self-extraction/h1.recipe.json");
  EXPECT_NE(recipe.find("\"root\":\"Demo.app\""), std::string::npos) << recipe.substr(0, 200);

  EXPECT_EQ(readFile(f.openLog), "-n " + app + "\n");
}

// Installed in full, but nothing can open it: the command succeeds and its
// last line says so, as the window would.
TEST(SelfExtract, SaysWhenTheInstalledApplicationCannotBeLaunched) {
  Fixture f;
  makeDirs(f.dir / "emptybin");
  auto r = f.run("", f.dir / "emptybin");
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = r.errLines();
  ASSERT_EQ(lines.size(), 13u) << r.err;
  EXPECT_EQ(lines[10], "Installed macOS uninstaller: " + f.root() + "/uninstall");
  EXPECT_EQ(lines[11], "Failed to spawn child process: error.FileNotFound");
  EXPECT_EQ(lines[12], "The application was installed, but it could not be launched.");
  EXPECT_EQ(r.err.find("Installation failed."), std::string::npos) << r.err;
  EXPECT_EQ(readFile(f.installer + "/Contents/Resources/version.json"),
            readFile(f.dir / "src/Demo.app/Contents/Resources/version.json"));
  EXPECT_TRUE(exists(f.root() + "/.velmora-uninstall.json"));
  EXPECT_FALSE(exists(f.openLog));
}

TEST(SelfExtract, ReplacesAnEarlierInstallAndItsRecipes) {
  Fixture f;
  ASSERT_EQ(f.run().status, 0);
  // The user downloads the next version and opens it from the same folder.
  SampleApp next;
  next.version = "2.0.0";
  // A new hash changes the archive and recipe names, which lets the last check tell the two
  // installs apart.
  next.hash = "h2";
  makeDirs(f.dir / "src2");
  makeSampleApp(f.dir / "src2", next);
  makeTarZst(f.dir / "src2", "Demo.app", f.dir / "app2.tar.zst");
  // After the first run this path holds the installed app; it is removed so that the new installer
  // bundle can take the same place.
  removeTree(f.installer);
  makeInstallerBundle(f.installer, metadataFor(next), f.dir / "app2.tar.zst", "h2");
  // A stale backup from an interrupted run is cleared first.
  makeDirs(f.installer + ".previous/Contents");
  // Both the target and its backup exist now, which takes the branch that deletes the backup
  // before the switch.
  auto r = f.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(readFile(f.installer + "/Contents/Resources/version.json").find("2.0.0"), std::string::npos);
  EXPECT_FALSE(exists(f.installer + ".previous"));
  // The first recipe is gone, so publishing replaces the earlier state and does not add to it.
  EXPECT_EQ(listTree(f.root() + "/self-extraction"), std::vector<std::string>{"h2.recipe.json"});
}

// A small download that would make 204,000 directories: 100 files, each at
// the end of its own chain of 2,040 directories that no entry lists. The
// count of implied directories refuses it, and nothing of it stays behind.
TEST(SelfExtract, RefusesADirectoryBombLeavingNothing) {
  Fixture f;
  TarBuilder tar;
  tar.dir("Demo.app");
  for (int k = 0; k < 100; ++k) {
    std::string path = "Demo.app/c" + std::to_string(k) + "/";
    for (int i = 1; i < 2040; ++i) path += "a/";
    tar.longName(path + "f").header(TarHeader::file("f", 1)).data("x");
  }
  writeFile(f.dir / "bomb.tar", tar.end().bytes());
  shell("zstd -q -f " + shellQuote(f.dir / "bomb.tar") + " -o " + shellQuote(f.installer + "/Contents/Resources/h1.tar.zst"));
  auto before = listTree(f.dir / "Downloads");
  auto r = f.run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lastErrLine(), "error: TooManyArchiveEntries") << r.err;
  EXPECT_EQ(listTree(f.dir / "Downloads"), before);
  EXPECT_EQ(listTree(f.dir / "home"),
            (std::vector<std::string>{"Library/", "Library/Application Support/",
                                      "Library/Application Support/com.example.demo/",
                                      "Library/Application Support/com.example.demo/stable/"}));
}

// Every failure leaves the installer bundle and everything outside the
// install root as they were, and ends with its error name.
struct FailureCase {
  const char* label;
  const char* lastLine;
  std::function<void(Fixture&)> arrange;
  std::string home = "";  // "" is <dir>/home
  bool createsNothing = false;  // the home is left exactly as it was
};
// GoogleTest finds this by its name and uses it to describe the parameter; without it a failure
// would not show the readable label.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.label; }

class SelfExtractFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SelfExtractFailure, LeavesEverythingAsItWas) {
  const auto& c = GetParam();
  Fixture f;
  c.arrange(f);
  auto before = listTree(f.dir / "Downloads");
  auto beforeHome = listTree(f.dir / "home");
  auto r = f.run(c.home);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.lastErrLine(), c.lastLine) << r.err;
  EXPECT_EQ(listTree(f.dir / "Downloads"), before);
  EXPECT_FALSE(exists(f.openLog));
  // Outside the install root nothing appeared but the root's own levels.
  const std::vector<std::string> levels = {"Library/", "Library/Application Support/",
                                           "Library/Application Support/com.example.demo/",
                                           "Library/Application Support/com.example.demo/stable/"};
  for (auto& p : listTree(f.dir / "home")) {
    bool known = std::find(beforeHome.begin(), beforeHome.end(), p) != beforeHome.end() ||
                 std::find(levels.begin(), levels.end(), p) != levels.end() || p.rfind(levels.back(), 0) == 0;
    EXPECT_TRUE(known) << p;
  }
  EXPECT_FALSE(exists(f.root() + "/self-extraction.partial"));
  if (c.createsNothing) {
    EXPECT_EQ(listTree(f.dir / "home"), beforeHome);
  }
}

void writeMetadataName(Fixture& f, std::string_view name) {
  writeFile(f.installer + "/Contents/Resources/metadata.json",
            jsonObject({{"identifier", jsonString("com.example.demo")},
                        {"name", jsonString(name)},
                        {"channel", jsonString("stable")},
                        {"hash", jsonString("h1")}}));
}

std::string resources(const Fixture& f) { return f.installer + "/Contents/Resources/"; }

INSTANTIATE_TEST_SUITE_P(
    Table, SelfExtractFailure,
    ::testing::Values(
        FailureCase{"metadata_not_json", "error: SyntaxError",
                    [](Fixture& f) { writeFile(resources(f) + "metadata.json", "{\"identifier\": }"); }},
        FailureCase{"metadata_hash_number", "error: UnexpectedToken",
                    [](Fixture& f) {
                      writeFile(resources(f) + "metadata.json",
                                R"({"identifier":"com.example.demo","name":"Demo","channel":"stable","hash":1})");
                    }},
        FailureCase{"metadata_without_hash", "error: MissingField",
                    [](Fixture& f) {
                      writeFile(resources(f) + "metadata.json",
                                R"({"identifier":"com.example.demo","name":"Demo","channel":"stable"})");
                    }},
        FailureCase{"channel_not_a_build_channel", "error: InvalidInstallIdentity",
                    [](Fixture& f) {
                      writeFile(resources(f) + "metadata.json",
                                R"({"identifier":"com.example.demo","name":"Demo","channel":"beta","hash":"h1"})");
                    }},
        FailureCase{"metadata_missing", "error: FileNotFound",
                    [](Fixture& f) { ::unlink((resources(f) + "metadata.json").c_str()); }},
        // The metadata is read like any file of the bundle: a link is followed
        // (here to a document that is not JSON) and a FIFO reads as empty.
        FailureCase{"metadata_link_followed", "error: SyntaxError",
                    [](Fixture& f) {
                      writeFile(f.dir / "metadata.json", "{\"identifier\": }");
                      ::unlink((resources(f) + "metadata.json").c_str());
                      ASSERT_EQ(::symlink((f.dir / "metadata.json").c_str(), (resources(f) + "metadata.json").c_str()),
                                0);
                    }},
        FailureCase{"metadata_fifo", "error: UnexpectedEndOfInput",
                    [](Fixture& f) {
                      ::unlink((resources(f) + "metadata.json").c_str());
                      ASSERT_EQ(::mkfifo((resources(f) + "metadata.json").c_str(), 0644), 0);
                    }},
        // A FIFO with a writer, or a terminal, reads as no data, like the
        // FIFO above: the install never waits for it.
        FailureCase{"metadata_fifo_with_writer", "error: UnexpectedEndOfInput",
                    [](Fixture& f) { f.stalling.fifoWithWriter(resources(f) + "metadata.json"); }},
        FailureCase{"metadata_link_to_terminal", "error: UnexpectedEndOfInput",
                    [](Fixture& f) { f.stalling.linkToTerminal(resources(f) + "metadata.json"); }},
        // The name becomes the bundle's file name: one component, or nothing is made.
        FailureCase{"name_with_slash", "error: InvalidInstallIdentity", [](Fixture& f) { writeMetadataName(f, "x/Demo"); },
                    "", true},
        FailureCase{"name_dot_dot", "error: InvalidInstallIdentity", [](Fixture& f) { writeMetadataName(f, ".."); }, "",
                    true},
        FailureCase{"name_dot", "error: InvalidInstallIdentity", [](Fixture& f) { writeMetadataName(f, "."); }, "",
                    true},
        FailureCase{"name_with_nul", "error: InvalidInstallIdentity",
                    [](Fixture& f) { writeMetadataName(f, std::string("De\0mo", 5)); }, "", true},
        FailureCase{"name_empty", "error: InvalidInstallIdentity", [](Fixture& f) { writeMetadataName(f, ""); }, "",
                    true},
        FailureCase{"home_relative", "error: InvalidUninstallLocation", [](Fixture&) {}, "relative/home"},
        // HOME that is "/" however it is written: nothing is made at the top
        // of the file system (as root that would succeed).
        FailureCase{"home_is_root", "error: InvalidUninstallLocation", [](Fixture&) {}, "/"},
        FailureCase{"home_is_root_dot", "error: InvalidUninstallLocation", [](Fixture&) {}, "/."},
        FailureCase{"home_climbs_to_root", "error: InvalidUninstallLocation", [](Fixture&) {}, "/tmp/.."},
        FailureCase{"home_is_root_repeated", "error: InvalidUninstallLocation", [](Fixture&) {}, "//./"},
        FailureCase{"library_symlink", "error: InvalidUninstallLocation",
                    [](Fixture& f) {
                      makeDirs(f.dir / "elsewhere");
                      ASSERT_EQ(::symlink((f.dir / "elsewhere").c_str(), (f.dir / "home/Library").c_str()), 0);
                    }},
        FailureCase{"archive_missing", "error: FileNotFound",
                    [](Fixture& f) { ::unlink((resources(f) + "h1.tar.zst").c_str()); }},
        FailureCase{"archive_symlink", "error: SymLinkLoop",
                    [](Fixture& f) {
                      ::unlink((resources(f) + "h1.tar.zst").c_str());
                      ASSERT_EQ(::symlink(f.archive.c_str(), (resources(f) + "h1.tar.zst").c_str()), 0);
                    }},
        FailureCase{"archive_directory", "error: InvalidInstaller",
                    [](Fixture& f) {
                      ::unlink((resources(f) + "h1.tar.zst").c_str());
                      makeDirs(resources(f) + "h1.tar.zst");
                    }},
        FailureCase{"bad_hash", "error: InvalidArchiveHash",
                    [](Fixture& f) {
                      writeFile(resources(f) + "metadata.json",
                                R"({"identifier":"com.example.demo","name":"Demo","channel":"stable","hash":"h.1"})");
                      writeFile(resources(f) + "h.1.tar.zst", readFile(f.archive));
                    }},
        FailureCase{"misnamed_top_level", "error: FileNotFound",
                    [](Fixture& f) {
                      shell("mv " + shellQuote(f.dir / "src/Demo.app") + " " + shellQuote(f.dir / "src/Other.app"));
                      makeTarZst(f.dir / "src", "Other.app", resources(f) + "h1.tar.zst");
                    }},
        // Contents/l leads to the root; on a volume that folds case,
        // contents/l is the same link and m would lead above the bundle.
        FailureCase{"link_through_a_name_in_another_case", "error: InvalidLinkTarget",
                    [](Fixture& f) {
                      const std::string app = f.dir / "src/Demo.app";
                      ASSERT_EQ(::symlink("..", (app + "/Contents/l").c_str()), 0);
                      ASSERT_EQ(::symlink("contents/l/..", (app + "/m").c_str()), 0);
                      makeTarZst(f.dir / "src", "Demo.app", resources(f) + "h1.tar.zst");
                    }},
        FailureCase{"truncated_zstd", "error: UnexpectedEndOfStream",
                    [](Fixture& f) {
                      std::string a = readFile(f.archive);
                      writeFile(resources(f) + "h1.tar.zst", a.substr(0, a.size() / 2));
                    }},
        FailureCase{"window_too_large", "error: WindowTooLarge",
                    [](Fixture& f) {
                      // A frame that declares a 16 MiB window, content too big to be single-segment.
                      shell("head -c 20000000 /dev/urandom > " + shellQuote(f.dir / "big") + " && zstd -q -f --long=24 -1 " +
                            shellQuote(f.dir / "big") + " -o " + shellQuote(resources(f) + "h1.tar.zst"));
                    }},
        FailureCase{"previous_is_a_file", "error: InvalidUninstallLocation",
                    [](Fixture& f) { writeFile(f.installer + ".previous", "obstacle"); }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

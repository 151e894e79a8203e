// An application whose archive makes its bundle directory and some inner
// directories read-only (0o555, as build outputs often are) goes through its
// whole life with the real executables: the installer, the preparer fed by a
// loopback update server, the applier and the uninstall manager, run by the
// owner without root's powers (as an ordinary user forked off when the suite
// runs as root). Every step that moves such a directory to another parent
// must still work and leave the recorded modes in place.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "extractor/apply/apply_test_fixture.h"
#include "support/http_server.h"
#include "support/patch_writer.h"
#include "support/process_runner.h"
#include "support/system.h"

namespace {

using namespace apply_test;

constexpr const char* kTxid = "0123456789abcdef0123456789abcdef";
constexpr const char* kArtifact = "stable-macos-arm64.tar.zst";
// The directories the archives carry as read-only, below the bundle.
const std::vector<std::string> kReadOnly = {"", "/Contents", "/Contents/MacOS"};

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct ReadOnlyApp {
  TempDir dir;
  HttpServer server;
  std::string home = dir / "home";
  std::string bundle = dir / "Applications/Demo.app";
  std::string root = home + "/Library/Application Support/com.example.demo/stable";
  std::string se = root + "/self-extraction";
  std::string openedLog = dir / "opened.log";
  SampleApp v1, v2;
  std::string tar1, tar2;

  ReadOnlyApp() {
    // Adopted, the application that the applier opens detached can be waited for.
    EXPECT_TRUE(test_support::sys::adoptOrphans());
    for (SampleApp* v : {&v1, &v2}) v->baseUrl = server.origin() + "/updates";
    v1.mainScript = "#!/bin/sh\necho 1.0.0 >> " + shellQuote(openedLog) + "\n";
    v2.version = "2.0.0";
    v2.hash = "h2";
    v2.mainScript = "#!/bin/sh\necho 2.0.0 >> " + shellQuote(openedLog) + "\n";
    makeDirs(home);
    makeDirs(dir / "Applications");
    makeDirs(dir / "quietbin");
    writeFile(dir / "quietbin/open", "#!/bin/sh\nexit 0\n", 0755);
    tar1 = archive(v1, "v1");
    tar2 = archive(v2, "v2");
    makeInstallerBundle(bundle, metadataFor(v1), dir / "v1.tar.zst", v1.hash);
  }

  // The version archived with its read-only directories; returns the tar
  // and leaves <name>.tar.zst beside it.
  std::string archive(const SampleApp& app, const std::string& name) {
    std::string src = dir / name;
    makeSampleApp(src, app);
    for (auto it = kReadOnly.rbegin(); it != kReadOnly.rend(); ++it)
      shell("chmod 555 " + shellQuote(src + "/Demo.app" + *it));
    makeTarZst(src, "Demo.app", dir / (name + ".tar.zst"));
    shell("zstd -q -d -f " + shellQuote(dir / (name + ".tar.zst")) + " -o " + shellQuote(dir / (name + ".tar")));
    return readFile(dir / (name + ".tar"));
  }

  ProcessResult run(const std::string& program, std::vector<std::string> args) {
    ProcessSpec command;
    command.program = program;
    command.args = {program};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = {{"HOME", home}, {"PATH", dir / "quietbin" + ":/usr/bin:/bin"}};
    return runProcess(command);
  }

  ProcessResult prepare() {
    std::string request = root + "/.velmora-prepare-" + kTxid + ".json";
    writeFile(request, jsonObject({{"schema_version", "1"},
                                   {"transaction_id", jsonString(kTxid)},
                                   {"identifier", jsonString(v2.identifier)},
                                   {"channel", jsonString("stable")},
                                   {"version", jsonString(v2.version)},
                                   {"hash", jsonString(v2.hash)},
                                   {"base_hash", jsonString(v1.hash)},
                                   {"platform", jsonString("macos")},
                                   {"arch", jsonString("arm64")},
                                   {"base_url", jsonString(v2.baseUrl + "/")},
                                   {"channel_root", jsonString(root)},
                                   {"app_bundle_path", jsonString(bundle)},
                                   {"artifact_file", jsonString(kArtifact)},
                                   {"tar_sha256", jsonString(base::toHex(base::Sha256::of(tar2)))},
                                   {"tar_size", std::to_string(tar2.size())}}));
    return run(extractorPath(), {"--prepare-update", request, "--quiet"});
  }

  // The plan the application writes for the prepared stage, run by the
  // helper copy of the extractor.
  ProcessResult apply() {
    extractor::ApplyUpdatePlan p;
    p.schema_version = 2;
    p.transaction_id = kTxid;
    p.identifier = v2.identifier;
    p.channel = "stable";
    p.platform = "macos";
    p.arch = "arm64";
    p.version = v2.version;
    p.hash = v2.hash;
    p.app_bundle_path = bundle;
    p.channel_root = root;
    p.parent_pid = goneProcessId();
    p.result_path = root + "/.velmora-update-" + kTxid + ".result.json";
    p.staging_path = bundle + ".prepared-h2";
    p.recipe_path = se + "/h2.recipe.json";
    p.recipe_sha256 = base::toHex(base::Sha256::of(readFile(*p.recipe_path)));
    std::string plan = root + "/.velmora-update-" + kTxid + ".json";
    writeFile(plan, planJson(p));
    std::string helper = dir / (std::string("helper/velmora-update-") + kTxid);
    writeFile(helper, readFile(extractorPath()), 0755);
    return run(helper, {"--apply-update", plan, "--quiet"});
  }

  void expectReadOnly(const std::string& app) {
    for (const auto& d : kReadOnly) EXPECT_EQ(modeOf(app + d), 0555u) << app + d;
    EXPECT_EQ(modeOf(app + "/Contents/Resources"), 0755u);
  }
};

void lifeOfAReadOnlyBundle(bool patch) {
  ReadOnlyApp a;
  auto installed = a.run(a.bundle + "/Contents/MacOS/Installer", {});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(Install::versionAt(a.bundle), "1.0.0");
  a.expectReadOnly(a.bundle);
  EXPECT_EQ(listTree(a.dir / "Applications"), listTree(a.dir / "v1"));

  if (patch) {
    PatchOptions o;
    o.control.streamWindowLog = o.diff.streamWindowLog = o.extra.streamWindowLog = 23;
    a.server.on("/updates/stable-macos-arm64-h1.patch", HttpReply{.body = makePatch(a.tar1, a.tar2, o)});
  }
  a.server.on(std::string("/updates/") + kArtifact, HttpReply{.body = readFile(a.dir / "v2.tar.zst")});
  auto prepared = a.prepare();
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  EXPECT_EQ(prepared.err.empty(), patch) << prepared.err;
  a.expectReadOnly(a.bundle + ".prepared-h2/Demo.app");
  a.expectReadOnly(a.bundle);

  auto applied = a.apply();
  auto opened = reapAndReadLines(a.openedLog);
  ASSERT_EQ(applied.status, 0) << applied.err;
  std::string result = readFile(a.root + "/.velmora-update-" + kTxid + ".result.json");
  EXPECT_NE(result.find("\"success\": true"), std::string::npos) << result;
  EXPECT_EQ(Install::versionAt(a.bundle), "2.0.0");
  EXPECT_EQ(opened, std::vector<std::string>{"2.0.0"});
  a.expectReadOnly(a.bundle);
  EXPECT_EQ(listTree(a.bundle), listTree(a.dir / "v2/Demo.app"));
  EXPECT_EQ(listTree(a.dir / "Applications"), listTree(a.dir / "v2"));

  auto removed = a.run(a.root + "/uninstall", {"--quiet", "--delete-data"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.err, "");
  EXPECT_FALSE(exists(a.bundle));
  EXPECT_FALSE(exists(a.root));
  EXPECT_TRUE(listTree(a.dir / "Applications").empty());
}

TEST(ReadOnlyBundleEndToEnd, InstallsUpdatesAndUninstalls) {
  if (!test_support::sys::adoptOrphans()) GTEST_SKIP() << "this system lets no process adopt its orphans";
  for (bool patch : {true, false}) {
    SCOPED_TRACE(patch ? "patch" : "full archive");
    asOrdinaryUser([patch] { lifeOfAReadOnlyBundle(patch); });
  }
}

}  // namespace

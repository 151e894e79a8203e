// A real install for end-to-end runs of `extractor --prepare-update`: the
// sample application installed by the real installer in a temporary HOME,
// versions of it archived by GNU tar and zstd, and a loopback update server
// that serves their patches and full archives.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "support/bundle_builder.h"
#include "support/http_server.h"
#include "support/installer_builder.h"
#include "support/patch_writer.h"
#include "support/process_runner.h"

namespace prepare_e2e {

using namespace test_support;

inline const char* kTxid = "0123456789abcdef0123456789abcdef";
inline const char* kTxid2 = "fedcba9876543210fedcba9876543210";
inline const char* kArtifact = "stable-macos-arm64.tar.zst";

inline std::string digestOf(std::string_view bytes) { return base::toHex(base::Sha256::of(bytes)); }

// The names directly inside `dir`, sorted; none when it does not exist.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The application's request to prepare `version` (archive `tar`) of the
// sample application installed as h1 in `root` at `bundle`.
inline std::string requestDocument(const char* txid, const std::string& version, const std::string& hash,
                                   std::string_view tar, const std::string& baseUrl, const std::string& root,
                                   const std::string& bundle) {
  return jsonObject({{"schema_version", "1"},
                     {"transaction_id", jsonString(txid)},
                     {"identifier", jsonString("com.example.demo")},
                     {"channel", jsonString("stable")},
                     {"version", jsonString(version)},
                     {"hash", jsonString(hash)},
                     {"base_hash", jsonString("h1")},
                     {"platform", jsonString("macos")},
                     {"arch", jsonString("arm64")},
                     {"base_url", jsonString(baseUrl + "/")},
                     {"channel_root", jsonString(root)},
                     {"app_bundle_path", jsonString(bundle)},
                     {"artifact_file", jsonString(kArtifact)},
                     {"tar_sha256", jsonString(digestOf(tar))},
                     {"tar_size", std::to_string(tar.size())}});
}

// One version of the sample application: its tree, its tar and tar.zst.
struct Version {
  SampleApp app;
  std::string src;  // holds Demo.app
  std::string tar, zst;
};

struct Update {
  TempDir dir;
  HttpServer server;
  std::string baseUrl = server.origin() + "/updates";
  std::string home = dir / "home";
  std::string apps = dir / "Applications";
  std::string bundle = apps + "/Demo.app";
  std::string root = home + "/Library/Application Support/com.example.demo/stable";
  std::string se = root + "/self-extraction";
  // Without the real extractor as the bundle's manager copy the archives stay
  // small, for runs that never start that copy.
  bool smallManager;
  // Directories below Demo.app (the bundle itself as "") that the archives
  // carry read-only, as build outputs often are.
  std::vector<std::string> readOnly;
  Version v1, v2;

  explicit Update(bool smallManagerCopy = false, std::vector<std::string> readOnlyDirs = {})
      : smallManager(smallManagerCopy), readOnly(std::move(readOnlyDirs)) {
    makeDirs(home);
    makeDirs(apps);
    makeDirs(dir / "fakebin");
    writeFile(dir / "fakebin/open", "#!/bin/sh\nexit 0\n", 0755);
    v1 = version("h1", "1.0.0");
    v2 = version("h2", "2.0.0", "#!/bin/sh\necho \"Demo 2 is running\"\n");
    makeInstallerBundle(bundle, metadataFor(v1.app), v1.src + ".tar.zst", v1.app.hash);
    auto r = run(bundle + "/Contents/MacOS/Installer", {});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // The sample app with its update server in the version record, archived by
  // GNU tar.
  Version version(const std::string& hash, const std::string& ver,
                  const std::string& mainScript = "#!/bin/sh\necho \"Demo main is running\"\n") {
    Version v;
    v.app.hash = hash;
    v.app.version = ver;
    v.app.mainScript = mainScript;
    v.src = dir / ("src-" + hash);
    makeSampleApp(v.src, v.app);
    if (smallManager) writeFile(v.src + "/Demo.app/Contents/Resources/uninstall", "#!/bin/sh\nexit 0\n", 0755);
    writeFile(v.src + "/Demo.app/Contents/Resources/version.json",
              jsonObject({{"identifier", jsonString(v.app.identifier)},
                          {"channel", jsonString(v.app.channel)},
                          {"version", jsonString(v.app.version)},
                          {"hash", jsonString(v.app.hash)},
                          {"name", jsonString(v.app.name)},
                          {"displayName", jsonString(v.app.name)},
                          {"baseUrl", jsonString(baseUrl)}}));
    for (const std::string& d : readOnly) shell("chmod 555 " + shellQuote(v.src + "/Demo.app" + d));
    makeTarZst(v.src, "Demo.app", v.src + ".tar.zst");
    shell("zstd -q -d -f " + shellQuote(v.src + ".tar.zst") + " -o " + shellQuote(v.src + ".tar"));
    v.tar = readFile(v.src + ".tar");
    v.zst = readFile(v.src + ".tar.zst");
    return v;
  }

  std::string patch(const Version& from, const Version& to) const {
    PatchOptions o;
    o.control.streamWindowLog = o.diff.streamWindowLog = o.extra.streamWindowLog = 23;
    return makePatch(from.tar, to.tar, o);
  }
  // The patch from the installed version; its name depends only on that.
  void servePatch(std::string body) {
    server.on("/updates/stable-macos-arm64-h1.patch", HttpReply{.body = std::move(body)});
  }
  void servePatch(const Version& to) { servePatch(patch(v1, to)); }
  void serveFull(const Version& v) { server.on("/updates/" + std::string(kArtifact), HttpReply{.body = v.zst}); }
  // Both roads to `v`.
  void serve(const Version& v) {
    servePatch(v);
    serveFull(v);
  }

  std::string writeRequest(const char* txid, const Version& target) const {
    std::string path = root + "/.velmora-prepare-" + txid + ".json";
    writeFile(path, requestDocument(txid, target.app.version, target.app.hash, target.tar, baseUrl, root, bundle));
    return path;
  }
  std::string writeRequest(const char* txid) const { return writeRequest(txid, v2); }

  // `program` run with `args` in this HOME, `extraEnv` over the usual environment.
  ProcessSpec command(const std::string& program, std::vector<std::string> args,
                      std::map<std::string, std::string> extraEnv = {}) const {
    ProcessSpec c;
    c.program = program;
    c.args = {program};
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.env = {{"HOME", home}, {"PATH", dir / "fakebin" + ":/usr/bin:/bin"}};
    for (auto& [k, v] : extraEnv) c.env[k] = v;
    return c;
  }
  ProcessResult run(const std::string& program, std::vector<std::string> args,
                    std::map<std::string, std::string> extraEnv = {}) const {
    return runProcess(command(program, std::move(args), std::move(extraEnv)));
  }
  ProcessResult prepare(const char* txid, const Version& target, std::map<std::string, std::string> extraEnv = {}) {
    return run(extractorPath(), {"--prepare-update", writeRequest(txid, target), "--quiet"}, std::move(extraEnv));
  }
  ProcessResult prepare(const char* txid) { return prepare(txid, v2); }

  std::string expectedRecord(const Version& target) const {
    const std::string& h = target.app.hash;
    return "{\"schema_version\":2,\"identifier\":\"com.example.demo\",\"channel\":\"stable\",\"platform\":\"macos\","
           "\"arch\":\"arm64\",\"version\":\"" + target.app.version + "\",\"hash\":\"" + h +
           "\",\"staging_path\":\"" + bundle + ".prepared-" + h + "\",\"recipe_path\":\"" + se + "/" + h +
           ".recipe.json\",\"recipe_sha256\":\"" + digestOf(readFile(se + "/" + h + ".recipe.json")) +
           "\",\"artifact_file\":\"" + kArtifact + "\"}";
  }
  std::string expectedRecord() const { return expectedRecord(v2); }

  // `target` is prepared beside the bundle exactly as it was archived, and
  // self-extraction holds nothing but the two recipes and the record.
  void expectPrepared(const Version& target) const {
    const std::string& h = target.app.hash;
    EXPECT_EQ(listTree(bundle + ".prepared-" + h + "/Demo.app"), listTree(target.src + "/Demo.app"));
    EXPECT_EQ(readFile(bundle + ".prepared-" + h + "/Demo.app/Contents/MacOS/main"), target.app.mainScript);
    EXPECT_EQ(namesIn(se), (std::vector<std::string>{".velmora-prepared-update.json", "h1.recipe.json", h + ".recipe.json"}));
    EXPECT_EQ(readFile(se + "/.velmora-prepared-update.json"), expectedRecord(target));
    // The installed bundle is untouched.
    EXPECT_EQ(readFile(bundle + "/Contents/Resources/version.json"),
              readFile(v1.src + "/Demo.app/Contents/Resources/version.json"));
  }
  void expectPrepared() const {
    EXPECT_EQ(namesIn(apps), (std::vector<std::string>{"Demo.app", "Demo.app.prepared-h2"}));
    EXPECT_EQ(readFile(bundle + ".prepared-h2/Demo.app/Contents/Resources/uninstall"), readFile(extractorPath()));
    expectPrepared(v2);
  }

  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
};

}  // namespace prepare_e2e

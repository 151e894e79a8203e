// A preparation's world for in-process tests: a temporary home with an
// install root, an application bundle installed from a tar archive with its
// recipe, a loopback update server, requests and engines for target versions.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/fs.h"
#include "extractor/archive_recipe/indexer.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/prepare_update/engine.h"
#include "extractor/prepare_update/run.h"
#include "support/bundle_builder.h"
#include "support/http_server.h"
#include "support/installer_builder.h"
#include "support/patch_writer.h"
#include "support/tar_builder.h"

namespace prepare_test {

using namespace test_support;
using extractor::Error;

inline constexpr const char* kIdentifier = "com.example.demo";
inline constexpr const char* kTxid = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kArtifact = "stable-macos-arm64.tar.zst";

// One version of the application as an archive of Demo.app.
struct AppVersion {
  std::string hash;
  std::string version;
  // This goes into version.json and expectedRecord(), while request() uses kIdentifier regardless;
  // another value here makes an archive that disagrees with its request.
  std::string identifier = kIdentifier;
  // When false, the archive still has Contents/MacOS/ but no launcher in it.
  bool launcher = true;
  // Top directory of the archive. With another name, install() extracts beside the fixture's
  // bundle path instead of at it.
  std::string root = "Demo.app";
  // A chain of this many directories below Contents/Resources/deep, each
  // holding a few files.
  int deepDirs = 0;
};

inline std::string digestOf(std::string_view bytes) { return base::toHex(base::Sha256::of(bytes)); }

// The names directly inside `dir`, sorted.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  // This iterator form throws when the directory does not exist, so a missing directory fails the
  // test instead of looking empty.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no specified order; sorting lets tests compare against a fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

inline archive_recipe::Owned recipeOf(const std::string& tar) {
  // With no destination the stream is indexed without being extracted; install() passes one to get
  // both from a single pass.
  archive_recipe::MemoryReader reader(tar);
  auto r = archive_recipe::indexStream(reader, tar.size(), nullptr);
  EXPECT_TRUE(r) << extractor::errorName(r.error());
  return std::move(*r);
}

struct PrepareFixture {
  // Members are initialised in declaration order: the paths below need dir, bundle needs apps, and
  // baseUrl needs a server that already has its origin. Keep that order when adding members.
  TempDir dir;
  HttpServer server;
  std::string home = dir / "home";
  std::string apps = dir / "Applications";
  std::string bundle = apps + "/Demo.app";
  std::string root;
  std::string se;
  std::string baseUrl = server.origin() + "/updates";

  PrepareFixture() {
    // The bundle itself does not exist after construction. A test that needs an installed base
    // calls install() first.
    makeDirs(apps);
    root = makeInstallRoot(home, kIdentifier, "stable");
    se = root + "/self-extraction";
    makeDirs(se, 0700);
  }

  std::string versionJson(const AppVersion& v) const {
    return jsonObject({{"identifier", jsonString(v.identifier)},
                       {"channel", jsonString("stable")},
                       {"version", jsonString(v.version)},
                       {"hash", jsonString(v.hash)},
                       {"name", jsonString("Demo")},
                       {"baseUrl", jsonString(baseUrl)}});
  }

  // Called anew for installing, patching and serving, so equal arguments must give equal bytes: a
  // patch made from tarOf(from) fits an installed base only if that base came from the same
  // archive. The bytes include baseUrl through version.json, so archives are not interchangeable
  // between fixtures.
  std::string tarOf(const AppVersion& v) const {
    std::string r = v.root + "/";
    TarBuilder t;
    t.dir(r).dir(r + "Contents/").dir(r + "Contents/MacOS/");
    if (v.launcher) t.file(r + "Contents/MacOS/launcher", "#!/bin/sh\nexit 0\n", 0755);
    t.dir(r + "Contents/Resources/")
        .file(r + "Contents/Resources/version.json", versionJson(v))
        .file(r + "Contents/Resources/payload.txt", "payload of " + v.version + "\n" + std::string(3000, 'p'));
    std::string deep = r + "Contents/Resources/deep/";
    if (v.deepDirs > 0) t.dir(deep);
    for (int d = 1; d <= v.deepDirs; ++d) {
      // The path grows with each round. With deepDirs = 2 the entries are deep/d1/ with f0 to f7,
      // then deep/d1/d2/ with f0 to f7: two directories and sixteen files.
      deep += "d" + std::to_string(d) + "/";
      // The real path goes into a long-name entry, and the header after it carries a placeholder,
      // because a deep chain outgrows the 100-byte name field of a tar header.
      t.longName(deep).dir("long/");
      for (int k = 0; k < 8; ++k)
        t.longName(deep + "f" + std::to_string(k)).file("long", "file " + std::to_string(k) + " at depth " + std::to_string(d));
    }
    t.end();
    return t.bytes();
  }

  // Extracts the version into <dir>/<root> and keeps its recipe in self-extraction.
  void install(const AppVersion& v) {
    std::string tar = tarOf(v);
    // Extraction starts in the parent directory because the archive's entries already begin with
    // v.root.
    auto parent = base::fs::openDirFollow(base::fs::kCwd, apps);
    // A failed ASSERT here leaves install() but not the calling test, which carries on without a
    // complete installation.
    ASSERT_TRUE(parent);
    archive_recipe::MemoryReader reader(tar);
    archive_recipe::Destination dest;
    dest.dir = parent->get();
    auto r = archive_recipe::indexStream(reader, tar.size(), &dest);
    ASSERT_TRUE(r) << extractor::errorName(r.error());
    // The name carries the version's hash. A request with the default base hash therefore needs a
    // version installed as "h1".
    writeFile(se + "/" + v.hash + ".recipe.json", archive_recipe::stringifyToString(r->recipe), 0600);
  }

  // The name depends on the installed version alone, not on the target.
  std::string patchPath(const std::string& fromHash) const {
    return "/updates/stable-macos-arm64-" + fromHash + ".patch";
  }
  void servePatch(const AppVersion& from, const AppVersion& to) {
    server.on(patchPath(from.hash), HttpReply{.body = makePatch(tarOf(from), tarOf(to))});
  }
  void serveFull(const AppVersion& v) {
    server.on("/updates/" + std::string(kArtifact), HttpReply{.body = zstdFrame(tarOf(v))});
  }
  // Paths the server was asked for, in order.
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    // The query is cut off, so "/updates/a.patch?cache=01" is listed as "/updates/a.patch".
    // Without a '?', find() returns npos and substr() keeps the whole target.
    for (const auto& r : server.requests()) out.push_back(r.target.substr(0, r.target.find('?')));
    return out;
  }

  prepare_update::PrepareRequest request(const AppVersion& target, const std::string& baseHash = "h1",
                                         const std::string& txid = kTxid) const {
    // tar_size and tar_sha256 are not set here; a test that wants the archive checked against them
    // fills them in before using the request.
    prepare_update::PrepareRequest q;
    q.schema_version = 1;
    q.transaction_id = txid;
    q.identifier = kIdentifier;
    q.channel = "stable";
    q.version = target.version;
    q.hash = target.hash;
    q.base_hash = baseHash;
    q.platform = "macos";
    q.arch = "arm64";
    q.base_url = baseUrl;
    q.channel_root = root;
    q.app_bundle_path = bundle;
    q.artifact_file = kArtifact;
    return q;
  }

  prepare_update::Engine engine(prepare_update::PrepareRequest q) const {
    // Both directories must exist by now. Their descriptors are handed to the engine by move, so
    // each call opens a fresh pair.
    auto s = base::fs::openDirFollow(base::fs::kCwd, se);
    auto p = base::fs::openDirFollow(base::fs::kCwd, apps);
    EXPECT_TRUE(s && p);
    return prepare_update::Engine::make(std::move(q), std::move(*s), std::move(*p));
  }

  // The request document in the install root; returns its path.
  std::string writeRequest(const prepare_update::PrepareRequest& q,
                           std::vector<std::pair<std::string, std::string>> extra = {}) const {
    // Values are raw JSON text, hence jsonString() for strings and bare digits for numbers. The
    // schema version is fixed at 1 here and does not follow q.schema_version.
    std::vector<std::pair<std::string, std::string>> m = {
        {"schema_version", "1"},
        {"transaction_id", jsonString(q.transaction_id)},
        {"identifier", jsonString(q.identifier)},
        {"channel", jsonString(q.channel)},
        {"version", jsonString(q.version)},
        {"hash", jsonString(q.hash)},
        {"base_hash", jsonString(q.base_hash)},
        {"platform", jsonString(q.platform)},
        {"arch", jsonString(q.arch)},
        {"base_url", jsonString(q.base_url)},
        {"channel_root", jsonString(q.channel_root)},
        {"app_bundle_path", jsonString(q.app_bundle_path)},
        {"artifact_file", jsonString(q.artifact_file)}};
    // The optional members are left out of the document when unset, not written as null.
    if (q.tar_size) m.emplace_back("tar_size", std::to_string(*q.tar_size));
    if (q.tar_sha256) m.emplace_back("tar_sha256", jsonString(*q.tar_sha256));
    // Extras are appended, not merged: a key already listed is then in the list twice, which lets
    // a test write duplicate as well as unknown keys.
    for (auto& e : extra) m.push_back(std::move(e));
    // The transaction id is part of the name, so requests with different ids stand side by side,
    // while the same id overwrites the earlier document.
    std::string path = root + "/.velmora-prepare-" + q.transaction_id + ".json";
    writeFile(path, jsonObject(m));
    return path;
  }

  extractor::Status run(const std::string& requestPath) const {
    // The run happens inside the test process, with an environment that holds nothing but the
    // temporary HOME.
    extractor::Process p;
    p.args = {"extractor", "--prepare-update", requestPath, "--quiet"};
    p.env = {{"HOME", home}};
    return prepare_update::run(p, requestPath);
  }

  // The record exactly as the preparer must write it for `target`.
  std::string expectedRecord(const AppVersion& target) const {
    // The digest comes from the recipe on disk at the time of the call, so call this after the
    // preparation. It shows that record and recipe belong together, not that the recipe is
    // correct.
    std::string recipe = readFile(se + "/" + target.hash + ".recipe.json");
    return "{\"schema_version\":2,\"identifier\":\"" + target.identifier +
           "\",\"channel\":\"stable\",\"platform\":\"macos\",\"arch\":\"arm64\",\"version\":\"" + target.version +
           "\",\"hash\":\"" + target.hash + "\",\"staging_path\":\"" + bundle + ".prepared-" + target.hash +
           "\",\"recipe_path\":\"" + se + "/" + target.hash + ".recipe.json\",\"recipe_sha256\":\"" +
           digestOf(recipe) + "\",\"artifact_file\":\"" + kArtifact + "\"}";
  }
  std::string record() const { return readFile(se + "/.velmora-prepared-update.json"); }
};

// For use inside EXPECT_TRUE or ASSERT_TRUE: a failure then prints the error's name instead of a
// bare false.
inline testing::AssertionResult succeeded(const extractor::Status& s) {
  if (s) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "error." << extractor::errorName(s.error());
}

}  // namespace prepare_test

// `extractor --prepare-update <request> --quiet` run as the real executable on
// an install made by the real installer, against a loopback update server
// that serves a patch made from GNU tar archives and the zstd-compressed
// full archive.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "support/bundle_builder.h"
#include "support/http_server.h"
#include "support/installer_builder.h"
#include "support/patch_writer.h"
#include "support/process_runner.h"

namespace {

using namespace test_support;

// The id ends up in the request's file name and document, and returns as the cache query of the
// patch download.
const char* kTxid = "0123456789abcdef0123456789abcdef";
// A second id makes a later request for the same target distinct from the first.
const char* kTxid2 = "fedcba9876543210fedcba9876543210";
const char* kArtifact = "stable-macos-arm64.tar.zst";

std::string digestOf(std::string_view bytes) { return base::toHex(base::Sha256::of(bytes)); }

// Directory iteration has no defined order, so the names are sorted to let callers compare them
// with literal lists. Hidden names are included, which is how a stray dot file would show up.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A finished installation of version 1 with version 2 ready to be served. The constructor does all
// the setup; a test then chooses what the server offers, calls prepare and checks the result with
// expectPrepared.
struct Update {
  TempDir dir;
  HttpServer server;
  // Member initializers run in declaration order, so dir and server must stay above the strings
  // built from them.
  std::string baseUrl = server.origin() + "/updates";
  std::string home = dir / "home";
  std::string bundle = dir / "Applications/Demo.app";
  std::string root = home + "/Library/Application Support/com.example.demo/stable";
  std::string se = root + "/self-extraction";
  SampleApp v1, v2;
  std::string tar1, tar2, tar2zst;

  Update() {
    v1.version = "1.0.0";
    v1.hash = "h1";
    v2.version = "2.0.0";
    v2.hash = "h2";
    v2.mainScript = "#!/bin/sh\necho \"Demo 2 is running\"\n";
    makeDirs(home);
    makeDirs(dir / "Applications");
    makeDirs(dir / "fakebin");
    // run puts this directory first in PATH, so a lookup of `open` there finds a script that does
    // nothing and succeeds.
    writeFile(dir / "fakebin/open", "#!/bin/sh\nexit 0\n", 0755);
    // archive also leaves v1.tar.zst and v2.tar.zst in dir, which the next steps read, so both
    // calls must come before the installer bundle is made.
    tar1 = archive(v1, "v1");
    tar2 = archive(v2, "v2");
    tar2zst = readFile(dir / "v2.tar.zst");
    // The installer bundle is built at the very path where the application will live and is then
    // run in place; expectPrepared later finds version 1's files there.
    makeInstallerBundle(bundle, metadataFor(v1), dir / "v1.tar.zst", v1.hash);
    auto r = run(bundle + "/Contents/MacOS/Installer", {});
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // installation is recorded and the test carries on.
    EXPECT_EQ(r.status, 0) << r.err;
  }

  // The sample app with its update server in the version record, archived
  // by GNU tar; returns the uncompressed archive and leaves <name>.tar.zst.
  std::string archive(const SampleApp& app, const std::string& name) {
    // The source tree is kept after archiving because expectPrepared compares the stage with
    // src-v2 and the installed bundle with src-v1.
    std::string src = dir / ("src-" + name);
    makeSampleApp(src, app);
    // Replaces the sample's version record before the tree is archived, so that the archive
    // carries the address of this test's server.
    writeFile(src + "/Demo.app/Contents/Resources/version.json",
              jsonObject({{"identifier", jsonString(app.identifier)},
                          {"channel", jsonString(app.channel)},
                          {"version", jsonString(app.version)},
                          {"hash", jsonString(app.hash)},
                          {"name", jsonString(app.name)},
                          {"displayName", jsonString(app.name)},
                          {"baseUrl", jsonString(baseUrl)}}));
    makeTarZst(src, "Demo.app", dir / (name + ".tar.zst"));
    // The tar is unpacked from the compressed file instead of being built a second time, so both
    // forms hold the same bytes. The patch, tar_sha256 and tar_size all refer to this uncompressed
    // form.
    shell("zstd -q -d -f " + shellQuote(dir / (name + ".tar.zst")) + " -o " + shellQuote(dir / (name + ".tar")));
    return readFile(dir / (name + ".tar"));
  }

  void servePatch(std::string body) {
    // A patch is named after the hash it starts from, here h1, and not after its target.
    server.on("/updates/stable-macos-arm64-h1.patch", HttpReply{.body = std::move(body)});
  }
  std::string patch() const {
    PatchOptions o;
    o.control.streamWindowLog = o.diff.streamWindowLog = o.extra.streamWindowLog = 23;
    return makePatch(tar1, tar2, o);
  }
  void serveFull() { server.on("/updates/" + std::string(kArtifact), HttpReply{.body = tar2zst}); }

  std::string writeRequest(const char* txid) {
    std::string path = root + "/.velmora-prepare-" + txid + ".json";
    // The digest and size describe the uncompressed tar, not the .tar.zst. base_url ends in a
    // slash here, unlike the one in version.json, yet the patch is expected under "/updates/" with
    // a single slash, so joining must not double it.
    writeFile(path, jsonObject({{"schema_version", "1"},
                                {"transaction_id", jsonString(txid)},
                                {"identifier", jsonString("com.example.demo")},
                                {"channel", jsonString("stable")},
                                {"version", jsonString("2.0.0")},
                                {"hash", jsonString("h2")},
                                {"base_hash", jsonString("h1")},
                                {"platform", jsonString("macos")},
                                {"arch", jsonString("arm64")},
                                {"base_url", jsonString(baseUrl + "/")},
                                {"channel_root", jsonString(root)},
                                {"app_bundle_path", jsonString(bundle)},
                                {"artifact_file", jsonString(kArtifact)},
                                {"tar_sha256", jsonString(digestOf(tar2))},
                                {"tar_size", std::to_string(tar2.size())}}));
    return path;
  }

  // Runs a program with its own path as first argument and an environment that names HOME and
  // PATH, so that the home directory it sees is the temporary one.
  ProcessResult run(const std::string& program, std::vector<std::string> args) {
    ProcessSpec command;
    command.program = program;
    command.args = {program};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = {{"HOME", home}, {"PATH", dir / "fakebin" + ":/usr/bin:/bin"}};
    return runProcess(command);
  }
  ProcessResult prepare(const char* txid) {
    return run(extractorPath(), {"--prepare-update", writeRequest(txid), "--quiet"});
  }

  // The recipe's digest is taken from the file on disk, so this can be called only once the
  // preparation has written h2.recipe.json.
  std::string expectedRecord() const {
    return "{\"schema_version\":2,\"identifier\":\"com.example.demo\",\"channel\":\"stable\",\"platform\":\"macos\","
           "\"arch\":\"arm64\",\"version\":\"2.0.0\",\"hash\":\"h2\",\"staging_path\":\"" +
           bundle + ".prepared-h2\",\"recipe_path\":\"" + se + "/h2.recipe.json\",\"recipe_sha256\":\"" +
           digestOf(readFile(se + "/h2.recipe.json")) + "\",\"artifact_file\":\"" + kArtifact + "\"}";
  }

  // The prepared stage holds version 2 exactly as it was archived, and the
  // install root nothing but the recipes and the record.
  void expectPrepared() {
    EXPECT_EQ(namesIn(dir / "Applications"), (std::vector<std::string>{"Demo.app", "Demo.app.prepared-h2"}));
    std::string staged = bundle + ".prepared-h2/Demo.app";
    EXPECT_EQ(listTree(staged), listTree(dir / "src-v2/Demo.app"));
    EXPECT_EQ(readFile(staged + "/Contents/MacOS/main"), v2.mainScript);
    // The staged uninstall program must be byte for byte the extractor under test.
    EXPECT_EQ(readFile(staged + "/Contents/Resources/uninstall"), readFile(extractorPath()));
    // h1.recipe.json belongs to the installed version and must survive; a leftover temporary file
    // would break this exact list.
    EXPECT_EQ(namesIn(se), (std::vector<std::string>{".velmora-prepared-update.json", "h1.recipe.json", "h2.recipe.json"}));
    EXPECT_EQ(readFile(se + "/.velmora-prepared-update.json"), expectedRecord());
    // The installed bundle is untouched.
    EXPECT_EQ(readFile(bundle + "/Contents/Resources/version.json"),
              readFile(dir / "src-v1/Demo.app/Contents/Resources/version.json"));
  }

  // Targets are returned with their query, so a test can check the cache parameter too.
  std::vector<std::string> fetched() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
};

TEST(PrepareEndToEnd, PatchChainStagesTheNewVersion) {
  Update u;
  u.servePatch(u.patch());
  u.serveFull();
  auto r = u.prepare(kTxid);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  u.expectPrepared();
  // The full archive is on offer as well, so a list with just the patch shows that it was not
  // needed.
  EXPECT_EQ(u.fetched(), std::vector<std::string>{"/updates/stable-macos-arm64-h1.patch?cache=" + std::string(kTxid)});
}

TEST(PrepareEndToEnd, BrokenPatchFallsBackToTheFullArchive) {
  Update u;
  std::string p = u.patch();
  // XOR with a nonzero value always changes the byte, so the patch is damaged while its length
  // stays the same.
  p[p.size() - 2] = static_cast<char>(p[p.size() - 2] ^ 0x55);
  u.servePatch(p);
  u.serveFull();
  auto r = u.prepare(kTxid);
  EXPECT_EQ(r.status, 0) << r.err;
  // The fallback must be reported in a single line. The reason inside the parentheses is left open
  // because this test does not fix which check notices the damage.
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_TRUE(r.errLines()[0].starts_with("Delta preparation unavailable (")) << r.err;
  EXPECT_TRUE(r.errLines()[0].ends_with("); streaming the full update.")) << r.err;
  u.expectPrepared();
  // One request for the patch and one for the full archive.
  EXPECT_EQ(u.fetched().size(), 2u);
}

TEST(PrepareEndToEnd, MissingPatchFallsBackToTheFullArchive) {
  Update u;
  u.serveFull();
  auto r = u.prepare(kTxid);
  EXPECT_EQ(r.status, 0) << r.err;
  // Nothing is registered under the patch's path, so the reason is known and the whole message can
  // be compared.
  EXPECT_EQ(r.err, "Delta preparation unavailable (UpdateArtifactNotFound); streaming the full update.\n");
  u.expectPrepared();
}

TEST(PrepareEndToEnd, SecondRequestReusesTheEarlierPreparation) {
  Update u;
  u.servePatch(u.patch());
  ASSERT_EQ(u.prepare(kTxid).status, 0);
  auto downloads = u.fetched().size();
  // Removes the record but leaves the stage and h2.recipe.json, so the second request has
  // everything except the record. It must write that again without a download, which the unchanged
  // request count proves.
  removeTree(u.se + "/.velmora-prepared-update.json");
  auto r = u.prepare(kTxid2);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(u.fetched().size(), downloads);
  u.expectPrepared();
}

// A flock belongs to the open file description, so the lock taken here also conflicts with one the
// extractor tries to take through its own open of the file.
TEST(PrepareEndToEnd, PreparationWhileTheLockIsHeldIsBusy) {
  Update u;
  u.servePatch(u.patch());
  std::string lock = u.root + "/.velmora-prepare.lock";
  writeFile(lock, "", 0600);
  int held = ::open(lock.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // The request is written before the snapshot, and run is called directly because prepare would
  // write it after. Any later difference in the tree is then the extractor's doing.
  std::string request = u.writeRequest(kTxid);
  auto before = listTree(u.dir.path());
  auto r = u.run(extractorPath(), {"--prepare-update", request, "--quiet"});
  ::close(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lastErrLine(), "error: UpdatePreparationBusy");
  // A busy preparation must leave everything as it was, including the request document.
  EXPECT_EQ(listTree(u.dir.path()), before);
  EXPECT_TRUE(u.fetched().empty());
}

}  // namespace

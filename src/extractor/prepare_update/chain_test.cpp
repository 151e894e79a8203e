// The patch chain, the full-archive consumer and the stage identity check on
// real files, with patches and archives served over loopback HTTP.
#include "extractor/prepare_update/chain.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "extractor/prepare_update/http.h"
#include "extractor/prepare_update/prepare_test_fixture.h"
#include "support/patch_writer.h"
#include "support/workers.h"

namespace {

using namespace prepare_test;
using prepare_update::Engine;

// The first value is the version hash that names recipes, patches and stages, the second is the
// version kept in version.json.
const AppVersion kV1{"h1", "1.0.0"};
const AppVersion kV2{"h2", "2.0.0"};
const AppVersion kV3{"h3", "3.0.0"};

// Gives tables one string to compare: a row that should pass expects "success", any other row the
// error's name.
std::string errorOf(const auto& r) { return r ? "success" : std::string(extractor::errorName(r.error())); }

// Two rounds of the loop: the h1 patch stages h2, which is not the requested hash, so the next old
// archive is rebuilt from that stage and the h2 patch leads to h3.
TEST(PatchChain, AppliesPatchesUntilTheTargetIsStaged) {
  PrepareFixture f;
  f.install(kV1);
  f.servePatch(kV1, kV2);
  f.servePatch(kV2, kV3);
  Engine e = f.engine(f.request(kV3));
  auto r = e.patchChain();
  ASSERT_TRUE(r) << errorOf(r);
  // The recipe returned after two patches must equal the one taken straight from the target's
  // archive.
  EXPECT_EQ(r->recipe, recipeOf(f.tarOf(kV3)).recipe);
  EXPECT_TRUE(e.stage_exists);
  EXPECT_EQ(readFile(e.stage_path + "/Demo.app/Contents/Resources/version.json"), f.versionJson(kV3));
  // A patch is named after the hash it starts from, so the order of names shows the order of
  // steps.
  EXPECT_EQ(f.fetched(), (std::vector<std::string>{f.patchPath("h1"), f.patchPath("h2")}));
  // Only the recipes are left in self-extraction: no patch file, no second stage.
  EXPECT_EQ(namesIn(f.se), std::vector<std::string>{"h1.recipe.json"});
  // Both steps use the same stage name. The first stage is deleted once the second old image is in
  // memory, which frees the name for makeDir.
  EXPECT_EQ(namesIn(f.apps), (std::vector<std::string>{"Demo.app", "Demo.app.prepare-" + std::string(kTxid)}));
  auto sent = f.server.requests();
  ASSERT_FALSE(sent.empty());
  // The raw request target still carries the query that artifactUrl adds; the list from fetched()
  // compares equal without it.
  EXPECT_EQ(sent[0].target, f.patchPath("h1") + "?cache=" + kTxid);
}

// Without h1.recipe.json the base recipe is indexed from h1.tar. The chain then writes the recipe
// and only afterwards removes the archive.
TEST(PatchChain, LegacyArchiveOfTheInstalledVersionBecomesItsRecipe) {
  PrepareFixture f;
  f.install(kV1);
  // Kept before the file is removed, so the recipe the chain writes can be compared with it byte
  // for byte.
  std::string recipe = readFile(f.se + "/h1.recipe.json");
  removeTree(f.se + "/h1.recipe.json");
  writeFile(f.se + "/h1.tar", f.tarOf(kV1));
  f.servePatch(kV1, kV2);
  Engine e = f.engine(f.request(kV2));
  auto r = e.patchChain();
  ASSERT_TRUE(r) << errorOf(r);
  EXPECT_FALSE(exists(f.se + "/h1.tar"));
  EXPECT_EQ(readFile(f.se + "/h1.recipe.json"), recipe);
}

// Each case arranges one fault; the chain must stop with its name.
struct ChainFault {
  // Becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* label;
  const char* error;
  // Called after kV1 is installed and before the engine is made, so it can change the disk, the
  // server and the request.
  void (*arrange)(PrepareFixture&, prepare_update::PrepareRequest&);
  bool leftoverPatchStays = false;  // the step-0 patch name was taken before the chain
};
// GoogleTest finds this by argument-dependent lookup and prints the label instead of the struct's
// raw bytes.
void PrintTo(const ChainFault& c, std::ostream* os) { *os << c.label; }

class PatchChainFault : public ::testing::TestWithParam<ChainFault> {};

// The same failure whether the patch is applied on one thread or read ahead
// on another.
TEST_P(PatchChainFault, Fails) {
  for (unsigned workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    test_support::ScopedWorkers scoped(workers);
    PrepareFixture f;
    f.install(kV1);
    auto q = f.request(kV2);
    GetParam().arrange(f, q);
    Engine e = f.engine(q);
    EXPECT_EQ(errorOf(e.patchChain()), GetParam().error);
    // Downloaded patches never stay behind; a file the chain did not create is not removed.
    const std::string leftover = ".patch-" + std::string(kTxid) + "-0.partial";
    for (auto& name : namesIn(f.se)) {
      if (GetParam().leftoverPatchStays && name == leftover) continue;
      EXPECT_EQ(name.find(".patch-"), std::string::npos) << name;
    }
    if (GetParam().leftoverPatchStays) {
      EXPECT_EQ(readFile(f.se + "/" + leftover), "old");
    }
  }
}

// A patch that produces `next` but whose output stops 1024 bytes short of it:
// the patch reader fails only at its very end.
std::string patchEndingEarly(const std::string& old, const std::string& next) {
  std::string shorter = next.substr(0, next.size() - 1024);
  auto streams = test_support::patchStreams(old, shorter, test_support::simpleTuples(old, shorter));
  return test_support::patchParts(streams, next.size()).bytes();
}

// An archive larger than what the indexer asks of its source at once.
std::string archiveOfMegabytes(std::size_t n) {
  return TarBuilder()
      .dir("Demo.app/")
      .file("Demo.app/big", test_support::pseudoRandomBytes(n << 20, 3))
      .end()
      .bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Table, PatchChainFault,
    ::testing::Values(
        ChainFault{"no_patch_on_the_server", "UpdateArtifactNotFound",
                   [](PrepareFixture&, prepare_update::PrepareRequest&) {}},
        ChainFault{"leftover_patch_file", "PathAlreadyExists",
                   [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                     f.servePatch(kV1, kV2);
                     writeFile(f.se + "/.patch-" + std::string(kTxid) + "-0.partial", "old");
                   },
                   true},
        ChainFault{"legacy_archive_is_a_directory", "NotRegularFile",
                   [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                     removeTree(f.se + "/h1.recipe.json");
                     makeDirs(f.se + "/h1.tar");
                   }},
        // The patch is fetched before anything is rebuilt.
        ChainFault{"installed_file_changed_and_no_patch", "UpdateArtifactNotFound",
                   [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                     writeFile(f.bundle + "/Contents/Resources/payload.txt", "changed");
                   }},
        // The indexer meets the damaged header long before the patch reader
        // would fail at its end: the first failure in stream order counts.
        ChainFault{"archive_damaged_before_the_patch_fails", "InvalidTarChecksum",
                   [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                     std::string next = archiveOfMegabytes(3);
                     next[512 + 148] ^= 1;  // the second header's checksum
                     f.server.on(f.patchPath("h1"), HttpReply{.body = patchEndingEarly(f.tarOf(kV1), next)});
                   }},
        // The same within one read of the patch: the bytes made before the
        // patch fails still reach the indexer.
        ChainFault{"archive_damaged_in_the_read_where_the_patch_fails", "InvalidTarChecksum",
                   [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                     std::string next = TarBuilder()
                                            .dir("Demo.app/")
                                            .file("Demo.app/a", test_support::pseudoRandomBytes(100000, 4))
                                            .file("Demo.app/b", "b")
                                            .end()
                                            .bytes();
                     next[512 + 148] ^= 1;
                     f.server.on(f.patchPath("h1"), HttpReply{.body = patchEndingEarly(f.tarOf(kV1), next)});
                   }},
        ChainFault{"patch_fails_before_the_archive_ends", "CorruptPatch",
                   [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                     f.server.on(f.patchPath("h1"),
                                 HttpReply{.body = patchEndingEarly(f.tarOf(kV1), archiveOfMegabytes(3))});
                   }},
        ChainFault{"installed_file_changed", "FileHashMismatch",
                   [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                     f.servePatch(kV1, kV2);
                     std::string p = f.bundle + "/Contents/Resources/payload.txt";
                     std::string s = readFile(p);
                     s[0] = 'P';
                     writeFile(p, s);
                   }},
        ChainFault{"patch_back_to_the_installed_version", "UpdatePatchCycle",
                   [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                     f.servePatch(kV1, kV3);
                     f.servePatch(kV3, kV1);
                   }},
        ChainFault{"patch_leaves_the_version_unchanged", "UpdatePatchCycle",
                   [](PrepareFixture& f, prepare_update::PrepareRequest&) { f.servePatch(kV1, kV1); }},
        ChainFault{"truncated_patch", "CorruptPatch",
                   [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                     std::string p = makePatch(f.tarOf(kV1), f.tarOf(kV2));
                     f.server.on(f.patchPath("h1"), HttpReply{.body = p.substr(0, p.size() - 1)});
                   }},
        ChainFault{"staged_version_differs", "InvalidUpdateIdentity",
                   [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                     f.servePatch(kV1, AppVersion{"h2", "2.0.1"});
                   }},
        ChainFault{"staged_bundle_without_launcher", "FileNotFound",
                   [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                     AppVersion v = kV2;
                     v.launcher = false;
                     f.servePatch(kV1, v);
                   }},
        ChainFault{"tar_size_differs", "ArchiveSizeMismatch",
                   [](PrepareFixture& f, prepare_update::PrepareRequest& q) {
                     f.servePatch(kV1, kV2);
                     q.tar_size = f.tarOf(kV2).size() + 512;
                   }},
        ChainFault{"tar_sha256_in_upper_case", "ArchiveHashMismatch",
                   [](PrepareFixture& f, prepare_update::PrepareRequest& q) {
                     f.servePatch(kV1, kV2);
                     std::string d = digestOf(f.tarOf(kV2));
                     for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                     q.tar_sha256 = d;
                   }}),
    [](const auto& info) { return std::string(info.param.label); });

// Patches lead from h1 through x1 to x64. At n = 63 the check n + 1 == kMaxPatches holds and x64
// is not the target, so the chain ends there.
TEST(PatchChain, StopsAfterSixtyFourPatches) {
  PrepareFixture f;
  f.install(kV1);
  AppVersion from = kV1;
  for (int i = 1; i <= 64; ++i) {
    // Each hash is new, x1, x2 and so on, so the cycle check cannot fire before the limit does.
    AppVersion next{"x" + std::to_string(i), "1." + std::to_string(i)};
    f.servePatch(from, next);
    from = next;
  }
  // The requested h2 is not on the served path, so no step can end the chain early with success.
  Engine e = f.engine(f.request(kV2));
  EXPECT_EQ(errorOf(e.patchChain()), "UpdatePatchChainTooLong");
  EXPECT_EQ(f.fetched().size(), 64u);
  // The last patch was applied and staged before the chain gave up.
  EXPECT_EQ(readFile(e.stage_path + "/Demo.app/Contents/Resources/version.json"), f.versionJson(from));
}

// Rebuild workers share a small budget of open files: many of them on a deep
// tree, under a limit of 128 descriptors, still take the patch.
TEST(PatchChain, DeepTreeUnderAFewOpenFilesAtAnyWorkerCount) {
  AppVersion from = kV1, to = kV2;
  from.deepDirs = to.deepDirs = 40;
  // The child starts afresh: the loopback server's thread is not forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (unsigned workers : {1u, 8u, 24u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    PrepareFixture f;
    f.install(from);
    f.servePatch(from, to);
    Engine e = f.engine(f.request(to));
    // In a child of its own, which alone gets the limit.
    auto underTheLimit = [&] {
      test_support::ScopedWorkers scoped(workers);
      rlimit few{128, 128};
      if (::setrlimit(RLIMIT_NOFILE, &few) != 0) std::_Exit(2);
      auto r = e.patchChain();
      std::fputs(errorOf(r).c_str(), stderr);
      std::_Exit(r ? 0 : 1);
    };
    EXPECT_EXIT(underTheLimit(), ::testing::ExitedWithCode(0), "^success$");
  }
}

// The stage's shape and its version record, on stages arranged by hand.
struct StageCase {
  const char* label;
  const char* error;
  // Passed on as verifyTree: when false, file contents are not compared with the recipe.
  bool verify;
  // Gets the stage's path once the good bundle has been moved into it.
  void (*arrange)(const std::string& stage);
};
void PrintTo(const StageCase& c, std::ostream* os) { *os << c.label; }

class StageIdentity : public ::testing::TestWithParam<StageCase> {};

// The recipe describes the untouched bundle, so whatever arrange changes is judged against the
// original state.
TEST_P(StageIdentity, Checks) {
  PrepareFixture f;
  f.install(kV2);  // Demo.app at version 2, used as the stage's content
  std::string stage = f.apps + "/Demo.app.prepared-h2";
  makeDirs(stage);
  // The installed tree itself is moved, so the stage holds what the fixture's recipe describes,
  // and self-extraction keeps that recipe.
  shell("mv " + shellQuote(f.bundle) + " " + shellQuote(stage + "/Demo.app"));
  GetParam().arrange(stage);
  Engine e = f.engine(f.request(kV2));
  auto recipe = archive_recipe::parse(readFile(f.se + "/h2.recipe.json"));
  ASSERT_TRUE(recipe);
  auto r = e.stageIdentityAt("Demo.app.prepared-h2", recipe->recipe, GetParam().verify);
  EXPECT_EQ(errorOf(r), GetParam().error);
  // Two rows get here, the untouched stage and the changed file that is not verified; both leave
  // version.json as it was.
  if (r) {
    EXPECT_EQ(r->version, "2.0.0");
  }
}

// Rows without verification show what the shape and identity checks find by themselves; the same
// changed file passes or fails depending on that flag alone.
INSTANTIATE_TEST_SUITE_P(
    Table, StageIdentity,
    ::testing::Values(
        StageCase{"as_extracted", "success", true, [](const std::string&) {}},
        StageCase{"extra_entry_beside_the_root", "InvalidUpdateStage", false,
                  [](const std::string& s) { writeFile(s + "/stray", ""); }},
        StageCase{"root_under_another_name", "InvalidUpdateStage", false,
                  [](const std::string& s) { shell("mv " + shellQuote(s + "/Demo.app") + " " + shellQuote(s + "/Other.app")); }},
        StageCase{"root_is_a_link", "InvalidUpdateStage", false,
                  [](const std::string& s) {
                    // The link has the expected name and leads to a good bundle one level up, so
                    // only the kind of the directory entry can give it away.
                    shell("mv " + shellQuote(s + "/Demo.app") + " " + shellQuote(s + "/../Real.app") + " && ln -s ../Real.app " +
                          shellQuote(s + "/Demo.app"));
                  }},
        StageCase{"changed_file_unverified", "success", false,
                  [](const std::string& s) { writeFile(s + "/Demo.app/Contents/Resources/payload.txt", "changed"); }},
        StageCase{"changed_file_verified", "FileSizeMismatch", true,
                  [](const std::string& s) { writeFile(s + "/Demo.app/Contents/Resources/payload.txt", "changed"); }},
        StageCase{"launcher_missing", "FileNotFound", false,
                  [](const std::string& s) { removeTree(s + "/Demo.app/Contents/MacOS/launcher"); }},
        StageCase{"launcher_is_a_directory", "NotRegularFile", false,
                  [](const std::string& s) {
                    // The file must be gone before a directory can take its name; the path then
                    // exists but is not a regular file.
                    removeTree(s + "/Demo.app/Contents/MacOS/launcher");
                    makeDirs(s + "/Demo.app/Contents/MacOS/launcher");
                  }},
        StageCase{"another_identifier", "InvalidUpdateIdentity", false,
                  [](const std::string& s) {
                    // Channel, version and hash are still right, so the identifier alone causes
                    // the refusal.
                    writeFile(s + "/Demo.app/Contents/Resources/version.json",
                              R"({"identifier":"com.example.other","channel":"stable","version":"2.0.0","hash":"h2"})");
                  }},
        StageCase{"hash_in_upper_case", "InvalidUpdateIdentity", false,
                  [](const std::string& s) {
                    // stageIdentityAt does not compare the hash with the request, so the refusal
                    // comes from the hash's form: capitals are not accepted.
                    writeFile(s + "/Demo.app/Contents/Resources/version.json",
                              R"({"identifier":"com.example.demo","channel":"stable","version":"2.0.0","hash":"H2"})");
                  }},
        StageCase{"version_with_a_tab", "InvalidUpdateIdentity", false,
                  [](const std::string& s) {
                    // In the raw string \t stays a backslash and a letter, which is JSON's own
                    // escape. The file is valid JSON, and the tab appears in the version only
                    // after parsing.
                    writeFile(s + "/Demo.app/Contents/Resources/version.json",
                              R"({"identifier":"com.example.demo","channel":"stable","version":"2.0\t","hash":"h2"})");
                  }}),
    [](const auto& info) { return std::string(info.param.label); });

// The full-archive consumer fed the compressed body directly.
struct FullCase {
  const char* label;
  const char* error;
  std::string (*body)(const std::string& tar);
  // Nothing leaves the request's tar_size alone, 0 means the real size of the archive, and any
  // other number is used as it is.
  std::optional<std::uint64_t> tarSize = std::nullopt;
};
void PrintTo(const FullCase& c, std::ostream* os) { *os << c.label; }

class FullDownload : public ::testing::TestWithParam<FullCase> {};

TEST_P(FullDownload, Consumes) {
  PrepareFixture f;
  std::string tar = f.tarOf(kV2);
  auto q = f.request(kV2);
  // The archive is built inside the test, so the table cannot know its size and writes 0 in its
  // place.
  if (GetParam().tarSize) q.tar_size = *GetParam().tarSize == 0 ? tar.size() : *GetParam().tarSize;
  Engine e = f.engine(q);
  // The consumer extracts into a directory that is already open and does not create the stage
  // itself.
  makeDirs(e.stage_path, 0700);
  auto stage = base::fs::openDirFollow(base::fs::kCwd, e.stage_path);
  ASSERT_TRUE(stage);
  // The context holds a reference to the engine and a borrowed descriptor, so both must outlive
  // it.
  Engine::FullDownloadContext ctx{e, stage->get(), std::nullopt};
  std::string body = GetParam().body(tar);
  archive_recipe::MemoryReader reader(body);
  auto r = ctx.consume(reader);
  EXPECT_EQ(errorOf(r), GetParam().error);
  if (r) {
    ASSERT_TRUE(ctx.recipe);
    EXPECT_EQ(ctx.recipe->recipe, recipeOf(tar).recipe);
    EXPECT_EQ(readFile(e.stage_path + "/Demo.app/Contents/Resources/version.json"), f.versionJson(kV2));
  }
}

// A zstd frame with a checksum ends in four checksum bytes. Flipping a bit in the last one leaves
// the compressed data intact, so decoding works until the final comparison.
std::string corruptChecksum(const std::string& tar) {
  std::string z = zstdFrame(tar);
  z.back() = static_cast<char>(z.back() ^ 1);
  return z;
}

// The decoder's own failure is reported ahead of the indexer's, so rows with a bad frame expect
// decoder errors. Window log 24 means 16 MiB, twice what is allowed. The last row's frame is good,
// and the indexer runs out of archive before 1 MiB.
INSTANTIATE_TEST_SUITE_P(
    Table, FullDownload,
    ::testing::Values(
        FullCase{"one_frame", "success", [](const std::string& t) { return zstdFrame(t); }},
        FullCase{"exact_tar_size", "success", [](const std::string& t) { return zstdFrame(t); }, 0},
        FullCase{"frame_without_checksum", "success",
                 [](const std::string& t) { return zstdFrame(t, FrameOptions{.checksum = false}); }},
        FullCase{"bad_content_checksum", "ChecksumFailure", corruptChecksum},
        FullCase{"cut_inside_the_frame", "UnexpectedEndOfStream",
                 [](const std::string& t) {
                   std::string z = zstdFrame(t);
                   // Six bytes are the four of the checksum and two before them, so the cut
                   // reaches into the last block.
                   return z.substr(0, z.size() - 6);
                 }},
        FullCase{"window_above_eight_mib", "WindowTooLarge",
                 [](const std::string& t) { return zstdFrame(t, FrameOptions{.streamWindowLog = 24}); }},
        FullCase{"not_zstd", "MalformedFrame", [](const std::string& t) { return t; }},
        FullCase{"tar_size_larger_than_the_archive", "TruncatedTar",
                 [](const std::string& t) { return zstdFrame(t); }, 1u << 20}),
    [](const auto& info) { return std::string(info.param.label); });

// The full archive over a real connection: a damaged header 11 MB in
// decides, whatever the connection does after it, and the run ends at once
// instead of waiting on the network for bytes nobody needs any more. Many
// small files come first, so that the read-ahead runs well ahead of the
// extraction when it meets the header.
TEST(FullDownload, DamagedHeaderDecidesWhateverTheConnectionDoesAfterIt) {
  TarBuilder builder;
  builder.dir("Demo.app/");
  const std::string small = test_support::pseudoRandomBytes(4096, 5);
  for (int i = 0; i < 2400; ++i) builder.file("Demo.app/f" + std::to_string(i), small);
  const std::size_t header = 512 + 2400 * (512 + 4096);
  std::string tar = builder.file("Demo.app/b", test_support::pseudoRandomBytes(std::size_t{8} << 20, 6)).end().bytes();
  tar[header + 148] ^= 1;  // b's header checksum
  // The first frame ends with the damaged header, so it is decoded in full
  // from exactly the bytes the connection carried before the cut.
  const std::string head = zstdFrame(tar.substr(0, header + 512));
  const std::string body = head + zstdFrame(tar.substr(header + 512));
  struct Cut {
    const char* label;
    std::size_t after;  // bytes sent after the header's frame
    HttpReply::Ending ending;
  };
  const Cut cuts[] = {
      {"the server stalls 3 MB later", 3000000, HttpReply::Ending::Stall},
      {"a reset 20 KB later", 20000, HttpReply::Ending::Reset},
      {"a reset 6 MB later", 6000000, HttpReply::Ending::Reset},
  };
  for (const Cut& c : cuts) {
    for (unsigned workers : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::string(c.label) + ", " + std::to_string(workers) + " workers");
      test_support::ScopedWorkers scoped(workers);
      PrepareFixture f;
      auto q = f.request(kV2);
      q.tar_size = tar.size();
      Engine e = f.engine(q);
      makeDirs(e.stage_path, 0700);
      auto stage = base::fs::openDirFollow(base::fs::kCwd, e.stage_path);
      ASSERT_TRUE(stage);
      f.server.on("/full", HttpReply{.body = body.substr(0, head.size() + c.after),
                                     .announcedLength = body.size(),
                                     .ending = c.ending});
      Engine::FullDownloadContext ctx{e, stage->get(), std::nullopt};
      prepare_update_http::FetchOptions options;
      options.timeout_ms = 60000;  // a run left waiting on the network ends UpdateDownloadTimeout
      auto r = prepare_update_http::fetch(
          f.server.origin() + "/full", [&ctx](archive_recipe::Reader& b) { return ctx.consume(b); }, options);
      EXPECT_EQ(errorOf(r), "InvalidTarChecksum");
    }
  }
}

}  // namespace

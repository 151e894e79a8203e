// Building a new prepared stage: either road, the fallback rule, and the
// finishing steps with what each failure leaves on disk.
#include "extractor/prepare_update/stage.h"


#include <gtest/gtest.h>

#include "extractor/prepare_update/prepare_test_fixture.h"

namespace {

using namespace prepare_test;
using prepare_update::Engine;

// kV1 is the version each test installs first and kV2 the one it asks for. The short hashes end up
// in file names, so h2 gives h2.recipe.json and Demo.app.prepared-h2.
const AppVersion kV1{"h1", "1.0.0"};
const AppVersion kV2{"h2", "2.0.0"};

// Turning results into text lets success and failure share one comparison against a table's
// string.
std::string errorOf(const extractor::Status& r) {
  return r ? "success" : std::string(extractor::errorName(r.error()));
}

// buildNewStage, then the run's own clean-up of a failed build.
std::string build(Engine& e, std::string* notice = nullptr) {
  // The fallback notice goes to stderr, so capture has to start before the build and end before
  // anything is compared.
  testing::internal::CaptureStderr();
  auto r = prepare_update::buildNewStage(e);
  std::string err = testing::internal::GetCapturedStderr();
  if (notice) *notice = err;
  // The build leaves a failed work stage to its caller. The clean-up's own result is dropped so
  // that the build's error is the one returned.
  if (!r) (void)e.clearStage();
  return errorOf(r);
}

struct Road {
  const char* label;
  void (*serve)(PrepareFixture&);
  const char* notice;  // the chain's failure, or "" when the chain succeeds
};
void PrintTo(const Road& c, std::ostream* os) { *os << c.label; }

class NewStage : public ::testing::TestWithParam<Road> {};

TEST_P(NewStage, IsPublishedWithItsRecipeAndRecord) {
  PrepareFixture f;
  f.install(kV1);
  GetParam().serve(f);
  Engine e = f.engine(f.request(kV2));
  std::string notice;
  EXPECT_EQ(build(e, &notice), "success");
  // An empty notice in the row means the chain worked, and then nothing at all may be printed.
  // Otherwise the whole message is compared, including the error name and the line end.
  std::string expected = *GetParam().notice == '\0'
                             ? ""
                             : "Delta preparation unavailable (" + std::string(GetParam().notice) +
                                   "); streaming the full update.\n";
  EXPECT_EQ(notice, expected);
  EXPECT_FALSE(e.stage_exists);
  // The complete listing is compared, so a work stage left beside the bundle would fail here too.
  EXPECT_EQ(namesIn(f.apps), (std::vector<std::string>{"Demo.app", "Demo.app.prepared-h2"}));
  // The recipe is worked out again from the target tar. Both roads must therefore store the same
  // text, however the archive arrived.
  EXPECT_EQ(readFile(f.se + "/h2.recipe.json"), archive_recipe::stringifyToString(recipeOf(f.tarOf(kV2)).recipe));
  EXPECT_EQ(f.record(), f.expectedRecord(kV2));
  EXPECT_EQ(readFile(e.prepared_path + "/Demo.app/Contents/Resources/version.json"), f.versionJson(kV2));
  struct stat st;
  ASSERT_EQ(::stat((f.se + "/.velmora-prepared-update.json").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the record is readable and
  // writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, NewStage,
    ::testing::Values(Road{"patch_chain",
                           [](PrepareFixture& f) {
                             f.servePatch(kV1, kV2);
                             // Were this archive used, the version "wrong" would not match the
                             // 2.0.0 asked for, so the row could not end in success.
                             f.serveFull(AppVersion{"h2", "wrong"});  // never fetched
                           },
                           ""},
                      Road{"no_patch_then_full_archive", [](PrepareFixture& f) { f.serveFull(kV2); },
                           "UpdateArtifactNotFound"},
                      // The chain staged a wrong version; its stage is replaced.
                      Road{"wrong_patch_then_full_archive",
                           [](PrepareFixture& f) {
                             // The hash matches the request but the version is 2.0.1 instead of
                             // 2.0.0, which gives InvalidUpdateIdentity on the chain and sends the
                             // build to the full archive.
                             f.servePatch(kV1, AppVersion{"h2", "2.0.1"});
                             f.serveFull(kV2);
                           },
                           "InvalidUpdateIdentity"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NewStage, FullArchiveComesFromTheDownloadBaseUrl) {
  PrepareFixture f;
  f.install(kV1);
  // The archive is registered under /cdn/ and no patch is registered, so success depends on the
  // base URL being used for the full download.
  f.server.on("/cdn/" + std::string(kArtifact), HttpReply{.body = zstdFrame(f.tarOf(kV2))});
  auto q = f.request(kV2);
  q.download_base_url = f.server.origin() + "/cdn/";
  Engine e = f.engine(q);
  EXPECT_EQ(build(e), "success");
  // The order matters as well: the patch for the installed h1 is asked for first, and the archive
  // follows when that fails.
  EXPECT_EQ(f.fetched(), (std::vector<std::string>{"/cdn/stable-macos-arm64-h1.patch", "/cdn/" + std::string(kArtifact)}));
}

// Failures of the full-archive road and of the finishing steps.
struct Failure {
  const char* label;
  const char* error;
  void (*arrange)(PrepareFixture&, prepare_update::PrepareRequest&);
  std::vector<std::string> apps;  // what the bundle's folder holds afterwards
  bool newRecipe = false;         // h2.recipe.json was stored
};
void PrintTo(const Failure& c, std::ostream* os) { *os << c.label; }

class NewStageFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(NewStageFailure, LeavesNoWorkStage) {
  PrepareFixture f;
  f.install(kV1);
  // An earlier record is planted so that a failed build which overwrote it would be noticed.
  writeFile(f.se + "/.velmora-prepared-update.json", "earlier");
  auto q = f.request(kV2);
  GetParam().arrange(f, q);
  Engine e = f.engine(q);
  EXPECT_EQ(build(e), GetParam().error);
  EXPECT_FALSE(e.stage_exists);
  EXPECT_EQ(namesIn(f.apps), GetParam().apps);
  EXPECT_EQ(exists(f.se + "/h2.recipe.json"), GetParam().newRecipe);
  // The row that puts a directory in the record's place has no text to compare, so it is stepped
  // around here.
  if (exists(f.se + "/.velmora-prepared-update.json") &&
      !std::filesystem::is_directory(f.se + "/.velmora-prepared-update.json")) {
    EXPECT_EQ(f.record(), "earlier");
  }
}

const std::vector<std::string> kOnlyBundle{"Demo.app"};

INSTANTIATE_TEST_SUITE_P(
    Table, NewStageFailure,
    ::testing::Values(
        Failure{"full_archive_of_another_version", "InvalidUpdateIdentity",
                [](PrepareFixture& f, prepare_update::PrepareRequest&) { f.serveFull(AppVersion{"h2", "2.0.1"}); },
                kOnlyBundle},
        Failure{"full_archive_missing", "UpdateArtifactNotFound",
                [](PrepareFixture&, prepare_update::PrepareRequest&) {}, kOnlyBundle},
        Failure{"full_archive_of_another_digest", "ArchiveHashMismatch",
                [](PrepareFixture& f, prepare_update::PrepareRequest& q) {
                  f.servePatch(kV1, kV2);
                  f.serveFull(kV2);
                  // Both roads are served with a proper kV2 archive, but the requested digest
                  // belongs to other bytes. Falling back cannot help, and the full archive's error
                  // is the result.
                  q.tar_sha256 = digestOf("another archive");
                },
                kOnlyBundle},
        Failure{"prepared_name_taken_meanwhile", "PathAlreadyExists",
                [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                  f.servePatch(kV1, kV2);
                  // The final name is occupied before the build gets there. The recipe is expected
                  // on disk all the same, because it is stored before the stage is published.
                  makeDirs(f.apps + "/Demo.app.prepared-h2");
                },
                {"Demo.app", "Demo.app.prepared-h2"}, true},
        Failure{"record_name_is_a_directory", "InvalidUpdatePath",
                [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                  f.servePatch(kV1, kV2);
                  // The planted record is a plain file under this name and has to go before a
                  // directory can be made there.
                  removeTree(f.se + "/.velmora-prepared-update.json");
                  makeDirs(f.se + "/.velmora-prepared-update.json");
                },
                kOnlyBundle, true},
        // The directory stays where the recipe would have gone.
        Failure{"recipe_name_is_a_directory", "InvalidUpdatePath",
                [](PrepareFixture& f, prepare_update::PrepareRequest&) {
                  f.servePatch(kV1, kV2);
                  makeDirs(f.se + "/h2.recipe.json");
                },
                kOnlyBundle, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NewStage, CancellationSkipsTheFullArchive) {
  PrepareFixture f;
  f.install(kV1);
  f.servePatch(kV1, kV2);
  f.serveFull(kV2);
  Engine e = f.engine(f.request(kV2));
  // Cancelling before the build starts, with both roads served, leaves the cancellation as the one
  // reason to fail. The empty notice and empty request list show that it does not count as a chain
  // failure worth a fallback.
  e.cancel.request();
  std::string notice;
  EXPECT_EQ(build(e, &notice), "Canceled");
  EXPECT_EQ(notice, "");
  EXPECT_TRUE(f.fetched().empty());
  EXPECT_EQ(namesIn(f.apps), kOnlyBundle);
}

}  // namespace

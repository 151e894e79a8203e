// `extractor --prepare-update <request> --quiet` run as the real executable on
// an install made by the real installer, against a loopback update server
// that serves a patch made from GNU tar archives and the zstd-compressed
// full archive.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "extractor/prepare_update/prepare_e2e_fixture.h"

namespace {

using namespace prepare_e2e;

// Both routes are served, so a fetch list holding just the patch request proves that the full
// archive was not touched.
TEST(PrepareEndToEnd, PatchChainStagesTheNewVersion) {
  Update u;
  u.servePatch(u.patch(u.v1, u.v2));
  u.serveFull(u.v2);
  auto r = u.prepare(kTxid);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  u.expectPrepared();
  EXPECT_EQ(u.fetched(), std::vector<std::string>{"/updates/stable-macos-arm64-h1.patch?cache=" + std::string(kTxid)});
}

TEST(PrepareEndToEnd, BrokenPatchFallsBackToTheFullArchive) {
  Update u;
  std::string p = u.patch(u.v1, u.v2);
  // XOR with the non-zero 0x55 is certain to change the byte, whatever the patch holds at that
  // place.
  p[p.size() - 2] = static_cast<char>(p[p.size() - 2] ^ 0x55);
  u.servePatch(p);
  u.serveFull(u.v2);
  auto r = u.prepare(kTxid);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.errLines().size(), 1u) << r.err;
  EXPECT_TRUE(r.errLines()[0].starts_with("Delta preparation unavailable (")) << r.err;
  EXPECT_TRUE(r.errLines()[0].ends_with("); streaming the full update.")) << r.err;
  u.expectPrepared();
  // One request is for the patch and one for the full archive; the failed delta costs a warning
  // line but not the exit status.
  EXPECT_EQ(u.fetched().size(), 2u);
}

TEST(PrepareEndToEnd, MissingPatchFallsBackToTheFullArchive) {
  Update u;
  u.serveFull(u.v2);
  auto r = u.prepare(kTxid);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Delta preparation unavailable (UpdateArtifactNotFound); streaming the full update.\n");
  u.expectPrepared();
}

TEST(PrepareEndToEnd, SecondRequestReusesTheEarlierPreparation) {
  Update u;
  u.servePatch(u.patch(u.v1, u.v2));
  ASSERT_EQ(u.prepare(kTxid).status, 0);
  auto downloads = u.fetched().size();
  // The stage and h2.recipe.json stay in place, so the second run has to write the record again
  // from them, without another download.
  removeTree(u.se + "/.velmora-prepared-update.json");
  auto r = u.prepare(kTxid2);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(u.fetched().size(), downloads);
  u.expectPrepared();
}

TEST(PrepareEndToEnd, PreparationWhileTheLockIsHeldIsBusy) {
  Update u;
  u.servePatch(u.patch(u.v1, u.v2));
  std::string lock = u.root + "/.velmora-prepare.lock";
  writeFile(lock, "", 0600);
  // An flock belongs to the open file description, so the child process, which opens the lock file
  // itself, conflicts with this descriptor until it is closed.
  int held = ::open(lock.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // The request is written before the tree is listed, and the extractor started through run()
  // instead of prepare(), which would write the request after the snapshot and spoil the
  // comparison below.
  std::string request = u.writeRequest(kTxid);
  auto before = listTree(u.dir.path());
  auto r = u.run(extractorPath(), {"--prepare-update", request, "--quiet"});
  ::close(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lastErrLine(), "error: UpdatePreparationBusy");
  EXPECT_EQ(listTree(u.dir.path()), before);
  EXPECT_TRUE(u.fetched().empty());
}

}  // namespace

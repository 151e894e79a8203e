// The order in which every road of the real programs changes the disk, read
// from the fault trace of an undisturbed run, checked against what a power
// cut may keep: data flushed before the rename that publishes it, and a
// rename's directory flushed before anything it replaces is deleted.
#include <algorithm>

#include <gtest/gtest.h>

#include "extractor/apply/roads_fixture.h"
#include "support/persistence_order.h"

namespace {

using namespace prepare_e2e;
using roads::Roads;
using test_support::persistenceFaults;
using test_support::TracedOp;

// --- the check itself, on traces made by hand ---------------------------------------

TracedOp op(std::string kind, std::vector<std::string> paths, bool exchange = false) {
  static unsigned long long n = 0;
  return TracedOp{std::move(kind), ++n, n, "", std::move(paths), exchange};
}

struct Order {
  const char* label;
  std::vector<TracedOp> ops;
  std::size_t faults;
};
void PrintTo(const Order& o, std::ostream* os) { *os << o.label; }

class PersistenceOrder : public ::testing::TestWithParam<Order> {};

TEST_P(PersistenceOrder, FindsWhatACutCouldReorder) {
  const Order& o = GetParam();
  EXPECT_EQ(persistenceFaults(o.ops).size(), o.faults) << ::testing::PrintToString(persistenceFaults(o.ops));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PersistenceOrder,
    ::testing::Values(
        // An unpacked stage renamed into place without a flush.
        Order{"stage_published_unflushed",
              {op("write", {"/a/S/A.app/f"}), op("rename", {"/a/S/A.app", "/a/A.app.previous"})}, 1},
        Order{"stage_flushed_by_the_file_system",
              {op("write", {"/a/S/A.app/f"}), op("syncfs", {"/a/S"}), op("rename", {"/a/S/A.app", "/a/P"})}, 0},
        Order{"document_flushed_by_itself",
              {op("write", {"/r/.t"}), op("fsync", {"/r/.t"}), op("rename", {"/r/.t", "/r/doc"})}, 0},
        // Data follows its tree: the flush under the new name counts.
        Order{"written_moved_flushed_moved",
              {op("write", {"/a/S/f"}), op("rename", {"/a/S", "/a/T"}), op("fsync", {"/a/T/f"}),
               op("rename", {"/a/T", "/a/U"})},
              1},
        // The old bundle deleted while the exchange may still be lost.
        Order{"exchange_then_delete",
              {op("rename", {"/a/P", "/a/A.app"}, true), op("unlink", {"/a/P/f"}), op("unlink", {"/a/P"})}, 1},
        Order{"exchange_flushed_then_delete",
              {op("rename", {"/a/P", "/a/A.app"}, true), op("dirsync", {"/a"}), op("unlink", {"/a/P/f"})}, 0},
        // The wrong directory flushed: the result's is not the plan's.
        // Deleting elsewhere does not wait for the flush.
        Order{"rename_then_delete_elsewhere",
              {op("rename", {"/r/.t", "/r/uninstall"}), op("unlink", {"/a/S.prepared"})}, 0},
        Order{"result_then_plan_other_directory_flushed",
              {op("rename", {"/r/.t", "/r/result"}), op("dirsync", {"/a"}), op("unlink", {"/r/plan"})}, 1},
        Order{"result_flushed_then_plan",
              {op("rename", {"/r/.t", "/r/result"}), op("dirsync", {"/r"}), op("unlink", {"/r/plan"})}, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// --- every road of the real programs ------------------------------------------------

struct RoadRun {
  const char* label;
  ProcessResult (*run)(Roads&);
  int status = 0;
};
void PrintTo(const RoadRun& r, std::ostream* os) { *os << r.label; }

class EveryRoad : public ::testing::TestWithParam<RoadRun> {};

TEST_P(EveryRoad, SurvivesAPowerCutAtAnyInstant) {
  VELMORA_SKIP_WITHOUT_FAULT_HOOKS();
  const RoadRun& road = GetParam();
  Roads u;
  auto r = road.run(u);
  EXPECT_EQ(r.status, road.status) << r.err;
  const std::vector<TracedOp> ops = u.operations();
  ASSERT_GT(ops.size(), 3u);
  // The trace names what each operation works on, or the check would pass for nothing.
  ASSERT_TRUE(std::any_of(ops.begin(), ops.end(), [](const TracedOp& t) { return t.paths.size() == 2; }));
  EXPECT_EQ(persistenceFaults(ops), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, EveryRoad,
    ::testing::Values(
        RoadRun{"install",
                [](Roads& u) { return u.installAgain(); }},
        RoadRun{"bootstrap",
                [](Roads& u) {
                  removeTree(u.root + "/uninstall");
                  removeTree(u.root + "/.velmora-uninstall.json");
                  return u.run(u.bundle + "/Contents/Resources/uninstall", {"--bootstrap-install", u.root, "--quiet"},
                               u.traced());
                }},
        RoadRun{"prepare_by_patch",
                [](Roads& u) {
                  u.servePatch(u.v2);
                  return u.prepare(kTxid, u.v2, u.traced());
                }},
        RoadRun{"prepare_by_full_archive",
                [](Roads& u) {
                  u.serveFull(u.v2);
                  return u.prepare(kTxid, u.v2, u.traced());
                }},
        RoadRun{"prepare_by_a_chain_of_two_patches",
                [](Roads& u) {
                  Version v3 = u.version("h3", "3.0.0");
                  u.servePatch(u.v2);
                  u.server.on("/updates/stable-macos-arm64-h2.patch", HttpReply{.body = u.patch(u.v2, v3)});
                  auto r = u.prepare(kTxid, v3, u.traced());
                  EXPECT_EQ(r.err, "");  // no fallback to the full archive
                  return r;
                }},
        // The preparation of version 2 is obsolete then: removed after the new record.
        RoadRun{"prepare_over_an_obsolete_one",
                [](Roads& u) {
                  u.prepareUntraced(u.v2);
                  Version v3 = u.version("h3", "3.0.0");
                  u.serve(v3);
                  return u.prepare(kTxid, v3, u.traced());
                }},
        RoadRun{"apply_prepared", [](Roads& u) { return u.applyPrepared(); }},
        RoadRun{"apply_prepared_rolled_back",
                [](Roads& u) {
                  u.occupyUninstallManager();
                  return u.applyPrepared();
                },
                1},
        RoadRun{"apply_retained", [](Roads& u) { return u.applyRetained(); }},
        RoadRun{"apply_retained_rolled_back",
                [](Roads& u) {
                  u.occupyUninstallManager();
                  return u.applyRetained();
                },
                1},
        RoadRun{"uninstall", [](Roads& u) { return u.uninstall({"--uninstall", "--quiet"}); }},
        RoadRun{"uninstall_with_data",
                [](Roads& u) { return u.uninstall({"--uninstall", "--quiet", "--delete-data"}); }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

/*
 * Checks that copies share one flag, that wakers run at most once and that another thread can end
 * a wait.
 */
#include "base/cancel.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace {

using base::CancelFlag;

TEST(CancelFlag, CopiesShareOneFlagAndWakersRunOnce) {
  CancelFlag owner;
  const CancelFlag task = owner;
  int before = 0, gone = 0, after = 0;
  CancelFlag::Waker early(task, [&] { ++before; });
  // Built in place, as a waker can't be copied; reset() then unregisters it before the request.
  std::optional<CancelFlag::Waker> dropped(std::in_place, task, [&] { ++gone; });
  dropped.reset();
  EXPECT_FALSE(task.requested());
  EXPECT_FALSE(task.waitFor(1000));

  owner.request();
  // Finds the flag already raised and returns before the waker loop.
  owner.request();
  EXPECT_TRUE(task.requested());
  EXPECT_EQ(before, 1);
  EXPECT_EQ(gone, 0) << "a destroyed waker never runs";
  CancelFlag::Waker late(task, [&] { ++after; });
  EXPECT_EQ(after, 1) << "a waker made after the request runs at once";
  EXPECT_TRUE(task.waitFor(0));
}

TEST(CancelFlag, RequestFromAnotherThreadEndsTheWait) {
  CancelFlag flag;
  // The request may land before the wait starts; waitFor then returns true at once.
  std::thread owner([flag] { flag.request(); });
  // Far longer than any run: only the request can end it.
  EXPECT_TRUE(flag.waitFor(std::uint64_t{3600} * 1000000000u));
  owner.join();
}

}  // namespace

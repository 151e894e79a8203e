#include "base/cancel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

struct CancelFlag::State {
  std::atomic<bool> raised{false};
  // Guards wakers and orders a raise against every wait and registration.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Waker*> wakers;
};

CancelFlag::CancelFlag() : state_(std::make_shared<State>()) {}

void CancelFlag::request() const {
  std::lock_guard lock(state_->mutex);
  if (state_->raised.exchange(true)) return;
  state_->changed.notify_all();
  // Under the lock, so that no waker is destroyed while it runs.
  for (Waker* w : state_->wakers) w->wake_();
}

bool CancelFlag::requested() const { return state_->raised.load(); }

bool CancelFlag::waitFor(std::uint64_t ns) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, std::chrono::nanoseconds(ns), [this] { return requested(); });
}

CancelFlag::Waker::Waker(const CancelFlag& flag, std::function<void()> wake)
    : state_(flag.state_), wake_(std::move(wake)) {
  std::lock_guard lock(state_->mutex);
  if (state_->raised.load())
    wake_();
  else
    state_->wakers.push_back(this);
}

CancelFlag::Waker::~Waker() {
  std::lock_guard lock(state_->mutex);
  std::erase(state_->wakers, this);
}

}  // namespace base

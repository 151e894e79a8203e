// Tasks on worker threads, a queue that collects their outcomes, and the
// group's cancellation: what a download needs to race its timer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "extractor/error.h"

namespace prepare_update_http {

// Outcomes posted by tasks. Posting never blocks: the queue has room for one
// outcome per task, and posts after close() are dropped.
template <class T>
class OutcomeQueue {
 public:
  explicit OutcomeQueue(std::size_t capacity) : capacity_(capacity) {}

  void post(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return;
      items_.push_back(std::move(value));
    }
    ready_.notify_all();
  }

  // The first outcome, or nothing when `cancel` was raised before one came.
  std::optional<T> waitFirst(const base::CancelFlag& cancel) {
    // Made before the queue's lock is taken: the flag's lock comes first.
    base::CancelFlag::Waker wake(cancel, [this] {
      std::lock_guard lock(mutex_);
      ready_.notify_all();
    });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || cancel.requested(); });
    if (items_.empty()) return std::nullopt;
    T first = std::move(items_.front());
    items_.pop_front();
    return first;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    items_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// Tasks that each run on a thread of their own and share one cancellation.
// Destroying the group cancels and waits for every task.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // ConcurrencyUnavailable when no thread can be had for it.
  extractor::Status start(std::function<void(const base::CancelFlag&)> task);
  // Asks every task to stop; their blocking operations then end with Canceled.
  void cancel() { stop_.request(); }
  // Waits until every started task has returned.
  void wait();

 private:
  base::CancelFlag stop_;
  std::vector<std::thread> threads_;
};

// Sleeps until `deadlineNanos` on the platform's monotonic clock, or until
// `stop` is raised. True when the deadline was reached.
bool sleepUntil(std::uint64_t deadlineNanos, const base::CancelFlag& stop);

}  // namespace prepare_update_http

// A request to stop, shared by the owner that makes it and the tasks that
// watch it. Copies share one flag; a task polls it, waits on it, or has a
// waker run when it is raised (to break a wait of its own).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace base {

class CancelFlag {
  struct State;

 public:
  // A new flag, not raised.
  CancelFlag();

  // Raises the flag: wakes every waitFor and runs every registered waker once.
  void request() const;
  bool requested() const;
  // Waits up to `ns` nanoseconds on the steady clock for the flag; true when raised.
  bool waitFor(std::uint64_t ns) const;

  // Runs its function once when the flag is raised (at once when it already
  // is) for as long as it lives; destroying it waits for a run in progress.
  class Waker {
   public:
    Waker(const CancelFlag& flag, std::function<void()> wake);
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    ~Waker();

   private:
    friend class CancelFlag;
    std::shared_ptr<State> state_;
    std::function<void()> wake_;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace base

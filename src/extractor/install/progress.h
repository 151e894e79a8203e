// Progress of an installation: drives the installer panel when one can be
// opened and, with or without it, prints each new phase on standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace extractor {

class ProgressIndicator {
 public:
  enum class Phase : std::uint8_t {
    Preparing = 0,
    Decompressing = 1,
    Extracting = 2,
    Installing = 3,
    Integrating = 4,
    Completed = 5,
    Failed = 6,
  };

  // The text shown and printed for a phase.
  static std::string_view phaseText(Phase phase);
  // The percentage a phase shows for `completed` of `total`: 100 for
  // Completed; inside the phase's band for Preparing..Integrating when both
  // counts are given and the total is not 0; none otherwise.
  static std::optional<std::uint32_t> percentFor(Phase phase, std::optional<std::uint64_t> completed,
                                                 std::optional<std::uint64_t> total);

  // Opens the panel for `applicationName` (borrowed: it must outlive the
  // indicator) or, without one, prints the banner; then shows Preparing.
  // Never fails.
  explicit ProgressIndicator(std::string_view applicationName);
  ~ProgressIndicator();  // deinit()

  ProgressIndicator(const ProgressIndicator&) = delete;
  ProgressIndicator& operator=(const ProgressIndicator&) = delete;
  ProgressIndicator(ProgressIndicator&& other) noexcept;
  ProgressIndicator& operator=(ProgressIndicator&&) = delete;

  // Sends the panel only what changed; prints the phase when it changed.
  void update(Phase phase, std::optional<std::uint64_t> completed = std::nullopt,
              std::optional<std::uint64_t> total = std::nullopt);

  // At most once: shows Completed (100 %) or Failed (and marks a failure as
  // shown for the process), then hands the message to the panel, which waits
  // for the user. In text mode the message is not printed.
  void complete(bool success, std::string_view message);
  // At most once, like complete(): an installation that finished but whose
  // application could not be started. The panel shows it as a failure with
  // `message`; the printed line is `message` itself, never "Installation
  // failed.", since nothing failed to install.
  void completeInstalledNotLaunched(std::string_view message);

  // Closes the panel, if any. Idempotent.
  void deinit();

  bool hasWindow() const { return window_ != nullptr; }
  bool completed() const { return completed_; }

 private:
  // update(), printing `printed` in place of the phase's text.
  void show(Phase phase, std::optional<std::uint64_t> completed, std::optional<std::uint64_t> total,
            std::string_view printed);
  void finish(bool success, std::string_view message, std::string_view printed);

  std::string_view applicationName_;
  void* window_ = nullptr;
  std::optional<std::uint64_t> completedCount_;
  std::optional<std::uint64_t> totalCount_;
  Phase phase_ = Phase::Preparing;
  std::optional<Phase> lastPhase_;
  std::optional<std::uint32_t> lastPercent_;
  std::optional<bool> lastIndeterminate_;
  bool completed_ = false;
};

// Shows `message` as a failed installation of "Application", unless a failure
// has already been shown in this process.
void presentGenericInstallerFailure(std::string_view message);

}  // namespace extractor

/*
 * Turns the steps of an installation into calls on the installer panel and lines in the log.
 * update() and finish() both go through show(), which works out a percentage, compares it with
 * what was last shown and passes on only the differences. finish() lets the first outcome win and
 * records a failure in the process-wide installer_failure_shown, which
 * presentGenericInstallerFailure() consults. The indicator owns the window handle until deinit();
 * a null handle means text mode.
 */
#include "extractor/install/progress.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "base/log.h"
#include "extractor/process.h"
#include "extractor/ui/installer_window.h"

namespace extractor {
namespace {

// Indexed by the value of Phase, Preparing to Integrating. Each band starts where the one before
// ends, so the bar does not jump back between phases, and the last stops at 99 to leave 100 to
// Completed.
constexpr std::uint32_t kBandLow[] = {0, 5, 45, 70, 90};
constexpr std::uint32_t kBandHigh[] = {5, 45, 70, 90, 99};

// A NUL-terminated copy for the window; null when it cannot be allocated.
std::unique_ptr<char[]> cString(std::string_view s) {
  std::unique_ptr<char[]> out(new (std::nothrow) char[s.size() + 1]);
  if (out) {
    std::memcpy(out.get(), s.data(), s.size());
    out[s.size()] = '\0';
  }
  return out;
}

}  // namespace

std::string_view ProgressIndicator::phaseText(Phase phase) {
  switch (phase) {
    case Phase::Preparing:
      return "Preparing installation...";
    case Phase::Decompressing:
      return "Decompressing application...";
    case Phase::Extracting:
      return "Extracting application files...";
    case Phase::Installing:
      return "Installing application files...";
    case Phase::Integrating:
      return "Creating shortcuts and integration...";
    case Phase::Completed:
      return "Installation completed successfully.";
    case Phase::Failed:
      return "Installation failed.";
  }
  // Reached only by a value outside the enumerators. Every return here must stay a string literal,
  // since show() passes data() on as a C string.
  return "";
}

std::optional<std::uint32_t> ProgressIndicator::percentFor(Phase phase, std::optional<std::uint64_t> completed,
                                                           std::optional<std::uint64_t> total) {
  // Must come before the range check: Completed has the value 5, just past the tables, and would
  // otherwise get no percentage.
  if (phase == Phase::Completed) return 100;
  const auto i = static_cast<std::size_t>(phase);
  if (i >= std::size(kBandLow) || !completed || !total || *total == 0) return std::nullopt;
  const std::uint32_t low = kBandLow[i];
  const std::uint32_t high = kBandHigh[i];
  // The clamp keeps the result inside the band, and the 128-bit type keeps the product from
  // overflowing for huge counts. Decompressing 50 of 100 gives 5 + 50 * 40 / 100 = 25.
  const unsigned __int128 done = std::min(*completed, *total);
  return low + static_cast<std::uint32_t>(done * (high - low) / *total);
}

ProgressIndicator::ProgressIndicator(std::string_view applicationName) : applicationName_(applicationName) {
  // Either failure, no memory for the name or no panel, leaves window_ null and so selects text
  // mode.
  if (auto name = cString(applicationName)) window_ = velmora_macos_installer_ui_start(name.get());
  if (window_ == nullptr) {
    std::string banner = "\nInstalling ";
    banner.append(applicationName);
    banner.append("...\n");
    base::log::write(banner);
  }
  update(Phase::Preparing);
}

ProgressIndicator::~ProgressIndicator() { deinit(); }

// Taking the handle out of `other` leaves one owner, so the destructor of the moved-from indicator
// closes nothing.
ProgressIndicator::ProgressIndicator(ProgressIndicator&& other) noexcept
    : applicationName_(other.applicationName_),
      window_(std::exchange(other.window_, nullptr)),
      completedCount_(other.completedCount_),
      totalCount_(other.totalCount_),
      phase_(other.phase_),
      lastPhase_(other.lastPhase_),
      lastPercent_(other.lastPercent_),
      lastIndeterminate_(other.lastIndeterminate_),
      completed_(other.completed_) {}

void ProgressIndicator::update(Phase phase, std::optional<std::uint64_t> completed,
                               std::optional<std::uint64_t> total) {
  show(phase, completed, total, phaseText(phase));
}

void ProgressIndicator::show(Phase phase, std::optional<std::uint64_t> completed, std::optional<std::uint64_t> total,
                             std::string_view printed) {
  phase_ = phase;
  completedCount_ = completed;
  totalCount_ = total;

  const std::optional<std::uint32_t> percent = percentFor(phase, completed, total);
  const bool indeterminate = phase != Phase::Completed && !percent;

  // The last values start out empty, and an empty optional equals no phase, so the first call
  // always counts as a change.
  const bool phaseChanged = lastPhase_ != phase;
  const bool percentChanged = lastPercent_ != percent;
  const bool indeterminateChanged = lastIndeterminate_ != indeterminate;
  if (!phaseChanged && !percentChanged && !indeterminateChanged) return;

  // Phase texts are constants, already NUL-terminated: no copy can fail here.
  const std::string_view text = phaseText(phase);
  if (window_ != nullptr) {
    // The indeterminate flag travels with the phase text, so the text is sent again when only the
    // flag changes. That alone prints nothing.
    if (phaseChanged || indeterminateChanged)
      velmora_macos_installer_ui_set_phase(window_, text.data(), indeterminate ? 1 : 0);
    if (!indeterminate && percent) velmora_macos_installer_ui_set_progress(window_, *percent);
  }
  if (phaseChanged) base::log::line(printed);

  lastPhase_ = phase;
  lastPercent_ = percent;
  lastIndeterminate_ = indeterminate;
}

void ProgressIndicator::complete(bool success, std::string_view message) {
  finish(success, message, phaseText(success ? Phase::Completed : Phase::Failed));
}

void ProgressIndicator::completeInstalledNotLaunched(std::string_view message) { finish(false, message, message); }

void ProgressIndicator::finish(bool success, std::string_view message, std::string_view printed) {
  if (completed_) return;
  completed_ = true;
  if (success) {
    show(Phase::Completed, 1, 1, printed);
  } else {
    // Set before the window check, so a failure in text mode counts as shown too, as does an
    // application that was installed but not launched.
    installer_failure_shown = true;
    show(Phase::Failed, std::nullopt, std::nullopt, printed);
  }
  if (window_ == nullptr) return;
  // If the copy cannot be allocated, the panel keeps the phase sent by show() and is not asked to
  // complete.
  if (auto text = cString(message)) velmora_macos_installer_ui_complete(window_, success ? 1 : 0, text.get());
}

void ProgressIndicator::deinit() {
  // The handle is cleared before the close call runs, so a second deinit() or the destructor finds
  // nothing to close.
  if (window_ != nullptr) velmora_macos_installer_ui_close(std::exchange(window_, nullptr));
}

void presentGenericInstallerFailure(std::string_view message) {
  if (installer_failure_shown) return;
  // The panel lives only for this call: the destructor closes it once complete() returns.
  ProgressIndicator indicator("Application");
  indicator.complete(false, message);
}

}  // namespace extractor

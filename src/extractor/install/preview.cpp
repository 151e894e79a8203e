/*
 * Plays a made-up installation on a ProgressIndicator, sleeping after each step so that a person
 * can follow it, and picks the ending from the argument.
 */
#include "extractor/install/preview.h"

#include "extractor/install/progress.h"
#include "extractor/ui/uninstall_prompt.h"
#include "extractor/ui/window_system.h"

namespace extractor {

Status runInstallerUiPreview(std::string_view value) {
  using Phase = ProgressIndicator::Phase;
  constexpr unsigned kPauseMs = 80;
  auto& ws = ui::windowSystem();

  ProgressIndicator indicator("Example App");
  auto step = [&](Phase phase, std::optional<std::uint64_t> done, std::optional<std::uint64_t> total) {
    indicator.update(phase, done, total);
    ws.sleepMillis(kPauseMs);
  };
  // The constructor has already shown Preparing, so this adds a pause and nothing new to see.
  step(Phase::Preparing, std::nullopt, std::nullopt);
  for (Phase phase : {Phase::Decompressing, Phase::Extracting}) {
    // Both ends are included, giving eleven steps a phase; with the three steps without counts
    // that makes 25 pauses, two seconds in total.
    for (std::uint64_t done = 0; done <= 100; done += 10) step(phase, done, 100);
  }
  step(Phase::Installing, std::nullopt, std::nullopt);
  step(Phase::Integrating, std::nullopt, std::nullopt);

  if (value == "error") {
    indicator.complete(false, "Preview of an installation failure. No files were changed.");
  } else {
    indicator.complete(true, "Preview completed. No application was installed.");
    // Shown even without a panel; the answer changes nothing.
    (void)velmora_preview_macos_uninstall_prompt("Example App");
  }
  indicator.deinit();
  return {};
}

}  // namespace extractor

/*
 * Shows the uninstall alert and ends running copies of an application, with all platform work
 * going through windowSystem(). The two prompt functions differ only in the informative text they
 * hand to one shared helper, which maps the chosen button to an answer. Termination is separate
 * from the prompt: it collects the matching applications once, then polls that list until all have
 * ended or the pauses run out.
 */
#include "extractor/ui/uninstall_prompt.h"

#include <string>
#include <vector>

#include "extractor/ui/window_system.h"

namespace extractor::ui {
namespace {

// The tests compare the recorded sleeps with both numbers, so a change here needs one there.
constexpr unsigned kTerminationPauseMs = 100;
constexpr unsigned kTerminationPauses = 50;

int velmora_show_macos_uninstall_prompt(const char* name, const char* informative) {
  if (name == nullptr || informative == nullptr) return VELMORA_UNINSTALL_CANCEL;
  auto& ws = windowSystem();
  ws.prepareApplication();
  if (!validUtf8(name)) return VELMORA_UNINSTALL_CANCEL;

  Alert alert{std::string("Uninstall ") + name + "?", informative, {"App", "App and Data", "Cancel"}};
  ws.activate();
  // Buttons are numbered from 1000 in the order of the list above, so reordering the list changes
  // what the cases mean. Cancel (1002) and the values returned when no alert could be shown share
  // the default, so a failed alert never counts as consent.
  switch (ws.runModalAlert(alert)) {
    case kFirstAlertButton:
      return VELMORA_UNINSTALL_APP;
    case kFirstAlertButton + 1:
      return VELMORA_UNINSTALL_APP_DATA;
    default:
      return VELMORA_UNINSTALL_CANCEL;
  }
}

}  // namespace
}  // namespace extractor::ui

extern "C" {

int velmora_show_uninstall_prompt(const char* display_name) {
  return extractor::ui::velmora_show_macos_uninstall_prompt(display_name,
                                                            "The application will be removed.");
}

int velmora_preview_macos_uninstall_prompt(const char* display_name) {
  return extractor::ui::velmora_show_macos_uninstall_prompt(
      display_name, "UI preview only; no files will be removed.");
}

int velmora_terminate_app_at_path(const char* bundle_path) {
  using namespace extractor::ui;
  if (bundle_path == nullptr || !validUtf8(bundle_path)) return 0;
  auto& ws = windowSystem();
  const std::string target = ws.resolvePath(bundle_path);

  // A path that resolves to nothing names no bundle; two such must not match.
  std::vector<std::unique_ptr<RunningApplication>> matches;
  if (!target.empty()) {
    for (auto& app : ws.runningApplications()) {
      const auto path = app->bundlePath();
      if (!path || ws.resolvePath(*path) != target) continue;
      // Must come before the move below, which leaves `app` null.
      app->terminate();
      matches.push_back(std::move(app));
    }
  }

  // The pauses are counted across scans: five seconds in all, then force.
  unsigned pauses = 0;
  for (;;) {
    // Checked before the first pause, so an empty list or applications that quit at once cost no
    // waiting.
    bool allEnded = true;
    for (auto& app : matches) {
      if (!app->isTerminated()) {
        allEnded = false;
        break;
      }
    }
    if (allEnded) break;
    ws.sleepMillis(kTerminationPauseMs);
    if (++pauses == kTerminationPauses) {
      for (auto& app : matches) {
        // Asked again after the last pause, so a copy that quit during it isn't forced.
        if (!app->isTerminated()) app->forceTerminate();
      }
      break;
    }
  }
  return 1;
}

}  // extern "C"

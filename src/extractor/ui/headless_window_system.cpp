// Linux has no window server here: no panel opens (installs report as text),
// alerts answer nothing (the prompt cancels) and no application bundle runs
// (nothing is ever terminated). Built everywhere but macOS, which has AppKit.
#include "base/platform.h"
#include "extractor/ui/window_system.h"

namespace extractor::ui {
namespace {

class HeadlessWindowSystem final : public WindowSystem {
 public:
  bool isMainThread() override { return base::platform::isMainThread(); }
  void* enterScope() override { return nullptr; }
  void leaveScope(void*) override {}
  void prepareApplication() override {}
  void activate() override {}
  std::unique_ptr<Panel> openPanel(const PanelTexts&, PanelEvents&) override { return nullptr; }
  bool dispatchNextEvent(double) override { return false; }
  void updateWindows() override {}
  void beep() override {}
  long runModalAlert(const Alert&) override { return 0; }
  std::vector<std::unique_ptr<RunningApplication>> runningApplications() override { return {}; }
  std::string resolvePath(std::string_view utf8) override { return std::string(utf8); }
  void sleepMillis(unsigned ms) override { base::platform::sleepNanos(std::uint64_t{ms} * 1'000'000); }
};

}  // namespace

WindowSystem& headlessWindowSystem() {
  static HeadlessWindowSystem ws;
  return ws;
}

WindowSystem& platformWindowSystem() { return headlessWindowSystem(); }

}  // namespace extractor::ui

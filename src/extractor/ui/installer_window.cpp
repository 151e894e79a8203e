/*
 * Drives the installer's progress window behind a C interface with an opaque handle. Start opens
 * the panel and returns the handle, phase and progress calls update it, complete shows the outcome
 * and blocks until the user dismisses it, and close frees it. Two flags on the handle, terminal
 * and dismissed, decide whether later updates still act, and user events reach them through the
 * PanelEvents callbacks. With no event loop of its own, each update pumps waiting events itself.
 */
#include "extractor/ui/installer_window.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "extractor/ui/window_system.h"

namespace extractor::ui {

namespace {

// Not owned: whoever installs a window system must keep it alive until it is replaced or cleared
// with null.
WindowSystem* installed = nullptr;

// Pairs enterScope with leaveScope on every return path; copying is disabled because a copy would
// leave the same scope twice.
class Scope {
 public:
  explicit Scope(WindowSystem& ws) : ws_(ws), token_(ws.enterScope()) {}
  ~Scope() { ws_.leaveScope(token_); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  WindowSystem& ws_;
  void* token_;
};

// Dispatches every event already waiting, then lets the windows redraw.
void pumpEvents(WindowSystem& ws) {
  while (ws.dispatchNextEvent(0)) {
  }
  ws.updateWindows();
}

bool validText(const char* s) { return s != nullptr && validUtf8(s); }

bool autoclose() {
  const char* v = std::getenv("VELMORA_INSTALLER_UI_AUTOCLOSE");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// The handle: the panel and the two facts that decide which calls still act.
class InstallerWindow final : public PanelEvents {
 public:
  explicit InstallerWindow(WindowSystem& ws) : ws(ws) {}

  // Hides the panel but keeps it alive, so the handle stays valid until close is called.
  void dismiss() {
    dismissed = true;
    panel->orderOut();
  }

  void closeClicked() override { dismiss(); }

  bool closeBoxClicked() override {
    if (terminal) {
      // Setting this flag ends the wait loop in complete.
      dismissed = true;
      return true;
    }
    // The installation is still running: the user may not close it.
    ws.beep();
    return false;
  }

  WindowSystem& ws;
  // Filled after construction, because openPanel needs this object as its event sink.
  std::unique_ptr<Panel> panel;
  bool terminal = false;
  bool dismissed = false;
};

// The window for a handle that may still change, or null.
InstallerWindow* live(void* handle) {
  // Null is tested first since the other checks read the handle. Testing terminal also makes a
  // second complete call do nothing.
  auto* w = static_cast<InstallerWindow*>(handle);
  if (w == nullptr || !w->ws.isMainThread() || w->terminal || w->dismissed) return nullptr;
  return w;
}

}  // namespace

WindowSystem& windowSystem() { return installed != nullptr ? *installed : platformWindowSystem(); }

void setWindowSystem(WindowSystem* ws) { installed = ws; }

// Decodes each sequence to its code point, then rejects values that its length may not carry. C3
// A9 gives (3 << 6) | 0x29 = 0xE9 and passes. Empty text is valid.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Leads C0 and C1 are left out because they could only encode values below 0x80, which take
    // one byte.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end never
    // indexes past the text.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF: E0 9F BF decodes to 0x7FF,
    // which fits two bytes, and ED A0 80 to 0xD800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

}  // namespace extractor::ui

using extractor::ui::InstallerWindow;
using extractor::ui::Scope;

extern "C" {

void* velmora_macos_installer_ui_start(const char* app_name) {
  auto& ws = extractor::ui::windowSystem();
  Scope scope(ws);
  if (app_name == nullptr || !ws.isMainThread() || !extractor::ui::validUtf8(app_name) ||
      app_name[0] == '\0')
    return nullptr;

  ws.prepareApplication();
  auto window = std::make_unique<InstallerWindow>(ws);
  const std::string name(app_name);
  extractor::ui::PanelTexts texts{name + " Setup", "Installing " + name, "Preparing installation..."};
  window->panel = ws.openPanel(texts, *window);
  if (!window->panel) return nullptr;
  ws.activate();
  extractor::ui::pumpEvents(ws);
  // Ownership passes to the caller, who must hand the handle to close; on the failure path above,
  // the unique_ptr frees it.
  return window.release();
}

void velmora_macos_installer_ui_set_phase(void* handle, const char* phase_text, int indeterminate) {
  if (handle == nullptr) return;
  // Uses the window system the handle was opened with, even if another has been installed since.
  auto& ws = static_cast<InstallerWindow*>(handle)->ws;
  Scope scope(ws);
  InstallerWindow* w = extractor::ui::live(handle);
  if (w == nullptr || phase_text == nullptr) return;
  // Invalid UTF-8 leaves the old phase text in place, yet the bar still changes; a null text has
  // already returned.
  if (extractor::ui::validText(phase_text)) w->panel->setPhaseText(phase_text);
  if (indeterminate != 0) {
    w->panel->setBarIndeterminate(true);
    w->panel->startBarAnimation();
  } else {
    w->panel->stopBarAnimation();
    w->panel->setBarIndeterminate(false);
  }
  extractor::ui::pumpEvents(ws);
}

void velmora_macos_installer_ui_set_progress(void* handle, uint32_t percent) {
  if (handle == nullptr) return;
  auto& ws = static_cast<InstallerWindow*>(handle)->ws;
  Scope scope(ws);
  InstallerWindow* w = extractor::ui::live(handle);
  if (w == nullptr) return;
  w->panel->stopBarAnimation();
  w->panel->setBarIndeterminate(false);
  // Values above 100 are capped, so 250 shows as 100.
  w->panel->setBarValue(percent > 100 ? 100.0 : static_cast<double>(percent));
  extractor::ui::pumpEvents(ws);
}

void velmora_macos_installer_ui_complete(void* handle, int success, const char* message) {
  if (handle == nullptr) return;
  auto& ws = static_cast<InstallerWindow*>(handle)->ws;
  Scope scope(ws);
  InstallerWindow* w = extractor::ui::live(handle);
  if (w == nullptr) return;

  // Set before events are pumped, so the close box is already allowed when a waiting click is
  // handled.
  w->terminal = true;
  w->panel->stopBarAnimation();
  w->panel->setBarIndeterminate(false);
  if (success != 0) {
    w->panel->setBarValue(100.0);
    w->panel->setTitle("Installation complete");
  } else {
    w->panel->setTitle("Installation failed");
  }
  if (extractor::ui::validText(message)) w->panel->setPhaseText(message);
  w->panel->showCloseButton();
  extractor::ui::pumpEvents(ws);

  if (extractor::ui::autoclose()) {
    w->dismiss();
    return;
  }
  // No event loop runs elsewhere: keep the panel responsive until the user
  // dismisses it, waiting at most 50 ms per round for the first event.
  while (!w->dismissed) {
    // A fresh scope per round releases what that round gathered, rather than holding it all until
    // the user acts.
    Scope round(ws);
    if (ws.dispatchNextEvent(0.05)) {
      while (ws.dispatchNextEvent(0)) {
      }
    }
    ws.updateWindows();
  }
}

void velmora_macos_installer_ui_close(void* handle) {
  auto* w = static_cast<InstallerWindow*>(handle);
  if (w == nullptr) return;
  // Bound to the window system itself, not to the handle, so the scope can still be left after the
  // handle is deleted.
  auto& ws = w->ws;
  Scope scope(ws);
  if (ws.isMainThread()) {
    w->dismiss();
    w->panel->close();
    extractor::ui::pumpEvents(ws);
  }
  // The handle goes on any thread, or it would leak.
  delete w;
}

}  // extern "C"

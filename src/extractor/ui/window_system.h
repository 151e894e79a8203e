// The few window-system objects the panel and prompt logic use. The logic
// (guards, pumping, waiting, answer mapping, the termination wait) lives in
// installer_window.cpp and uninstall_prompt.cpp; an implementation of this
// interface only performs single platform operations.
//
// Implementations: AppKit (appkit_window_system.mm, macOS), headless (Linux:
// no window opens, alerts answer nothing, no application runs), and the
// scripted fake of the tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace extractor::ui {

// What the panel's controls report, answered by the window logic.
class PanelEvents {
 public:
  // The Close button (or Return, its key equivalent).
  virtual void closeClicked() = 0;
  // The close box: whether the panel may close.
  virtual bool closeBoxClicked() = 0;

 protected:
  ~PanelEvents() = default;
};

// Texts of a new panel; all valid UTF-8.
struct PanelTexts {
  std::string windowTitle;  // "<name> Setup"
  std::string title;        // the bold line
  std::string phase;        // the phase line
};

// The panel with its title line, phase line, progress bar (0..100) and a
// Close button. Destroying it releases the panel and its controls.
class Panel {
 public:
  virtual ~Panel() = default;
  virtual void setTitle(std::string_view utf8) = 0;
  virtual void setPhaseText(std::string_view utf8) = 0;
  virtual void setBarIndeterminate(bool indeterminate) = 0;
  virtual void setBarValue(double value) = 0;
  virtual void startBarAnimation() = 0;
  virtual void stopBarAnimation() = 0;
  // Unhides Close and makes it the first responder, so Return presses it.
  virtual void showCloseButton() = 0;
  virtual void orderOut() = 0;  // hide
  virtual void close() = 0;
};

// A modal alert: buttons in the order given; the first answers 1000, the
// second 1001, and so on.
struct Alert {
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttons;
};
inline constexpr long kFirstAlertButton = 1000;

class RunningApplication {
 public:
  virtual ~RunningApplication() = default;
  // The path of its bundle URL as reported, none without a bundle URL.
  virtual std::optional<std::string> bundlePath() = 0;
  virtual void terminate() = 0;       // asks it to quit
  virtual void forceTerminate() = 0;  // kills it
  virtual bool isTerminated() = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  virtual bool isMainThread() = 0;
  // An autorelease scope (or nothing); the token goes back to leaveScope.
  virtual void* enterScope() = 0;
  virtual void leaveScope(void* token) = 0;

  // Creates the application object if needed; accessory activation policy.
  virtual void prepareApplication() = 0;
  // Brings the process to the front, ignoring other applications.
  virtual void activate() = 0;

  // A laid-out, centred panel, made key and brought to the front, that
  // reports its controls to `events`; null when no window can be opened.
  virtual std::unique_ptr<Panel> openPanel(const PanelTexts& texts, PanelEvents& events) = 0;
  // Dispatches the next waiting event, waiting at most `waitSeconds` for it;
  // false when none came.
  virtual bool dispatchNextEvent(double waitSeconds) = 0;
  virtual void updateWindows() = 0;
  virtual void beep() = 0;

  // Runs the alert modally: the chosen button's number, or any other value
  // when no alert could be shown.
  virtual long runModalAlert(const Alert& alert) = 0;

  virtual std::vector<std::unique_ptr<RunningApplication>> runningApplications() = 0;
  // Standardised ("." and ".." and redundant separators dropped), then with
  // symbolic links resolved.
  virtual std::string resolvePath(std::string_view utf8) = 0;

  virtual void sleepMillis(unsigned ms) = 0;
};

// The window system the exported functions use: the one installed with
// setWindowSystem, else the platform's own.
WindowSystem& windowSystem();
// Installs `ws` (not owned) for every later call; nullptr restores the
// platform's own. For tests.
void setWindowSystem(WindowSystem* ws);

// The platform's own window system (headless on Linux, AppKit on macOS).
WindowSystem& platformWindowSystem();
// Opens no window, shows no alert, sees no running application.
WindowSystem& headlessWindowSystem();

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool validUtf8(std::string_view bytes);

}  // namespace extractor::ui

/*
 * Drives the exported installer panel functions against a scripted fake window system and compares
 * the calls it records. The fixture installs the fake before a test and removes it afterwards;
 * started() opens a panel and clears the log, so expectations cover only what follows. Events in
 * `pending` are dispatched by ordinary calls, while those in `whileWaiting` feed the blocking wait
 * of a completion. Several tests are tables of cases, and where a whole log is compared, an extra,
 * missing or reordered window call fails the case.
 */
#include "extractor/ui/installer_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "extractor/ui/fake_window_system.h"

namespace extractor::ui {
namespace {

using testing::FakeWindowSystem;
using Lines = std::vector<std::string>;
using Event = FakeWindowSystem::Event;

class InstallerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake is installed by pointer and not owned, so it has to be removed in TearDown before
    // the fixture destroys it. The variable is cleared as well, since a value inherited from the
    // environment would change whether a completion waits.
    setWindowSystem(&ws);
    ::unsetenv("VELMORA_INSTALLER_UI_AUTOCLOSE");
  }
  void TearDown() override {
    setWindowSystem(nullptr);
    ::unsetenv("VELMORA_INSTALLER_UI_AUTOCLOSE");
    // Checked after every test of the fixture: a function that enters a scope must leave it on
    // each way out, early returns included.
    EXPECT_EQ(ws.openScopes, 0);
  }

  // A started panel with the transcript of its start cleared.
  void* started() {
    void* h = velmora_macos_installer_ui_start("Example");
    // ASSERT_NE can't be used here, because it returns from a void function and this one returns
    // the handle.
    EXPECT_NE(h, nullptr);
    ws.log.clear();
    return h;
  }

  FakeWindowSystem ws;
};

TEST_F(InstallerWindowTest, StartOpensThePanelOrNothing) {
  struct Case {
    const char* label;
    const char* name;
    bool mainThread;
    bool canOpen;
    bool opened;
    Lines log;
  };
  const Lines none;
  // In "\xC3(" the first byte announces a two-byte character, but '(' is no continuation byte.
  // "\xC0\xAF" spells '/' (0x2F) in two bytes where one is enough. Refused names and the wrong
  // thread leave an empty log, so these checks must come before prepareApplication; a window that
  // can't open is only noticed after it.
  const std::vector<Case> cases = {
      {"opens", "Example", true, true, true,
       {"prepareApplication", "openPanel Example Setup|Installing Example|Preparing installation...", "activate",
        "updateWindows"}},
      {"null name", nullptr, true, true, false, none},
      {"empty name", "", true, true, false, none},
      {"name not UTF-8", "Ex\xC3(ample", true, true, false, none},
      {"overlong UTF-8", "\xC0\xAF", true, true, false, none},
      {"off the main thread", "Example", false, true, false, none},
      {"no window can open", "Example", true, false, false,
       {"prepareApplication", "openPanel Example Setup|Installing Example|Preparing installation..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ws.log.clear();
    ws.mainThread = c.mainThread;
    ws.canOpenPanel = c.canOpen;
    void* h = velmora_macos_installer_ui_start(c.name);
    EXPECT_EQ(h != nullptr, c.opened);
    EXPECT_EQ(ws.log, c.log);
    // Restored before closing, because off the main thread close would only release the panel. For
    // the cases that opened nothing, the handle is null and close does nothing.
    ws.mainThread = true;
    velmora_macos_installer_ui_close(h);
  }
}

// One panel goes through all the steps, so their order matters: the determinate phase comes after
// 42 and must log no new value, and the flag 7 shows that any non-zero int means true. Bad text
// still switches the bar, while null text skips the whole call, even updateWindows.
TEST_F(InstallerWindowTest, PhaseAndProgressDriveTheBar) {
  void* h = started();
  struct Step {
    const char* label;
    // A plain function pointer is enough because the lambdas capture nothing; the handle comes in
    // as the argument.
    void (*call)(void*);
    Lines log;
  };
  const std::vector<Step> steps = {
      {"indeterminate phase", [](void* w) { velmora_macos_installer_ui_set_phase(w, "Unpacking", 1); },
       {"phase Unpacking", "indeterminate", "startAnimation", "updateWindows"}},
      {"percentage", [](void* w) { velmora_macos_installer_ui_set_progress(w, 42); },
       {"stopAnimation", "determinate", "value 42", "updateWindows"}},
      {"determinate phase keeps the value", [](void* w) { velmora_macos_installer_ui_set_phase(w, "Copying", 0); },
       {"phase Copying", "stopAnimation", "determinate", "updateWindows"}},
      {"above 100 is a full bar", [](void* w) { velmora_macos_installer_ui_set_progress(w, 250); },
       {"stopAnimation", "determinate", "value 100", "updateWindows"}},
      {"indeterminate after a percentage restarts the animation",
       [](void* w) { velmora_macos_installer_ui_set_phase(w, "Again", 7); },
       {"phase Again", "indeterminate", "startAnimation", "updateWindows"}},
      {"text not UTF-8 leaves the label", [](void* w) { velmora_macos_installer_ui_set_phase(w, "\xFF", 0); },
       {"stopAnimation", "determinate", "updateWindows"}},
      {"null text does nothing", [](void* w) { velmora_macos_installer_ui_set_phase(w, nullptr, 1); }, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    ws.log.clear();
    s.call(h);
    EXPECT_EQ(ws.log, s.log);
  }
  velmora_macos_installer_ui_close(h);
}

// A single progress call has to drain all three events, not just one. The count of waiting rounds
// stays 0, so the pump must not block for further events.
TEST_F(InstallerWindowTest, PumpDispatchesEveryWaitingEvent) {
  void* h = started();
  ws.pending = {Event::Other, Event::Other, Event::Other};
  velmora_macos_installer_ui_set_progress(h, 10);
  EXPECT_TRUE(ws.pending.empty());
  EXPECT_EQ(ws.waitingRounds, 0);
  velmora_macos_installer_ui_close(h);
}

TEST_F(InstallerWindowTest, NullHandleDoesNothing) {
  velmora_macos_installer_ui_set_phase(nullptr, "x", 1);
  velmora_macos_installer_ui_set_progress(nullptr, 5);
  velmora_macos_installer_ui_complete(nullptr, 1, "x");
  velmora_macos_installer_ui_close(nullptr);
  EXPECT_TRUE(ws.log.empty());
}

TEST_F(InstallerWindowTest, OffTheMainThreadOnlyCloseReleases) {
  void* h = started();
  ws.mainThread = false;
  velmora_macos_installer_ui_set_phase(h, "x", 1);
  velmora_macos_installer_ui_set_progress(h, 5);
  velmora_macos_installer_ui_complete(h, 1, "done");
  // The log is still empty after three calls, so the completion neither changed the panel nor
  // waited for a dismissal.
  EXPECT_TRUE(ws.log.empty());
  velmora_macos_installer_ui_close(h);
  // On the main thread the same close would also log orderOut, close and updateWindows; here only
  // the release is left.
  EXPECT_EQ(ws.log, Lines{"releasePanel"});
}

// Autoclose is set so that the completion returns without a scripted dismissal. Only success logs
// "value 100"; a failure makes the bar determinate and leaves its value. The bytes ED A0 80 would
// decode to U+D800, a surrogate, which strict UTF-8 refuses, so the phase line is left alone.
TEST_F(InstallerWindowTest, CompletionShowsTheOutcome) {
  ::setenv("VELMORA_INSTALLER_UI_AUTOCLOSE", "1", 1);
  struct Case {
    const char* label;
    int success;
    const char* message;
    Lines log;
  };
  const std::vector<Case> cases = {
      {"success", 1, "All done",
       {"stopAnimation", "determinate", "value 100", "title Installation complete", "phase All done", "showClose",
        "updateWindows", "orderOut"}},
      {"failure keeps the bar", 0, "Disk full",
       {"stopAnimation", "determinate", "title Installation failed", "phase Disk full", "showClose",
        "updateWindows", "orderOut"}},
      {"null message", 1, nullptr,
       {"stopAnimation", "determinate", "value 100", "title Installation complete", "showClose", "updateWindows",
        "orderOut"}},
      {"message not UTF-8", 0, "\xED\xA0\x80",
       {"stopAnimation", "determinate", "title Installation failed", "showClose", "updateWindows", "orderOut"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs a new panel, because a finished one accepts no second completion.
    void* h = started();
    velmora_macos_installer_ui_complete(h, c.success, c.message);
    EXPECT_EQ(ws.log, c.log);
    EXPECT_EQ(ws.waitingRounds, 0);

    // Finished: nothing changes the panel any more, a second completion included.
    ws.log.clear();
    velmora_macos_installer_ui_set_phase(h, "late", 1);
    velmora_macos_installer_ui_set_progress(h, 3);
    velmora_macos_installer_ui_complete(h, 1, "again");
    EXPECT_TRUE(ws.log.empty());

    velmora_macos_installer_ui_close(h);
    // Closing still runs in full on a finished panel, so orderOut appears again although the
    // completion has already hidden it.
    EXPECT_EQ(ws.log, (Lines{"orderOut", "close", "updateWindows", "releasePanel"}));
  }
}

TEST_F(InstallerWindowTest, CompletionWaitsUnlessAutocloseIsExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    bool waits;
  };
  // Only the exact text "1" skips the wait; a trailing space, "true" or "0" waits just like an
  // unset variable.
  const std::vector<Case> cases = {{"1", false}, {"1 ", true}, {"true", true}, {"0", true}, {nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      ::setenv("VELMORA_INSTALLER_UI_AUTOCLOSE", c.value, 1);
    } else {
      ::unsetenv("VELMORA_INSTALLER_UI_AUTOCLOSE");
    }
    ws.waitingRounds = 0;
    void* h = started();
    // The user looks at the panel for two rounds, then presses Close.
    ws.whileWaiting = {Event::Other, Event::Other, Event::CloseButton};
    velmora_macos_installer_ui_complete(h, 1, "done");
    // Two other events and the press of Close make three rounds. With autoclose the script is
    // never touched, hence 0.
    EXPECT_EQ(ws.waitingRounds, c.waits ? 3 : 0);
    EXPECT_FALSE(ws.ranDry);
    // The autoclose case leaves its events unused; they are dropped so that they can't reach a
    // later call.
    ws.whileWaiting.clear();
    velmora_macos_installer_ui_close(h);
  }
}

TEST_F(InstallerWindowTest, CloseBoxBeepsUntilTheInstallationFinished) {
  void* h = started();
  ws.pending = {Event::CloseBox};
  velmora_macos_installer_ui_set_progress(h, 30);
  // The value is set before the waiting event is dispatched, so the beep and the refusal come
  // after "value 30".
  EXPECT_EQ(ws.panelCalls(), (Lines{"stopAnimation", "determinate", "value 30", "beep", "closeBox refused"}));

  // Still running: later calls act.
  ws.log.clear();
  velmora_macos_installer_ui_set_progress(h, 40);
  EXPECT_EQ(ws.panelCalls(), (Lines{"stopAnimation", "determinate", "value 40"}));

  // Finished: the close box ends the wait.
  ws.log.clear();
  ws.whileWaiting = {Event::Other, Event::CloseBox};
  velmora_macos_installer_ui_complete(h, 0, "failed");
  // One other event, then the close box: the second round ends the wait without the Close button.
  EXPECT_EQ(ws.waitingRounds, 2);
  EXPECT_FALSE(ws.ranDry);
  // Kept in one vector, since begin() and end() in the count below must belong to the same object.
  const Lines calls = ws.panelCalls();
  EXPECT_EQ(calls.back(), "closeBox allowed");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "beep"), 0);
  velmora_macos_installer_ui_close(h);
}

// Runs without the fixture, so no fake is installed and the platform's own window system answers.
// The expectation holds where that is the headless one, as on Linux.
TEST(HeadlessWindowTest, NoPanelOpens) {
  setWindowSystem(nullptr);
  EXPECT_EQ(velmora_macos_installer_ui_start("Example"), nullptr);
}

}  // namespace
}  // namespace extractor::ui

/*
 * Checks the percentage arithmetic from a table, then drives ProgressIndicator against a fake
 * window system. Each test compares two records: the log of what the fake was told, and the text
 * captured from standard error. The fixture installs a fresh fake for each test and resets the
 * process-wide failure flag, without which one test's failure would silence another's. Both panel
 * mode and text mode are covered, the latter by making the fake refuse to open a panel.
 */
#include "extractor/install/progress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "extractor/process.h"
#include "extractor/ui/fake_window_system.h"

namespace extractor {
namespace {

using Phase = ProgressIndicator::Phase;
using Lines = std::vector<std::string>;
using ui::testing::FakeWindowSystem;
using ui::testing::StderrCapture;

// Serves the percent column as well: an empty optional of one integer type converts to an empty
// optional of another.
constexpr std::optional<std::uint64_t> none = std::nullopt;

TEST(ProgressPercentTest, BandsOfThePhases) {
  struct Case {
    Phase phase;
    std::optional<std::uint64_t> completed, total;
    std::optional<std::uint32_t> percent;
  };
  // Divisions round down: Preparing 1 of 2 is 0 + 5 / 2 = 2, and Extracting 10 of 100 is 45 + 250
  // / 100 = 47. The rows without a percentage cover a missing count, a missing total, a zero total
  // and the Failed phase.
  const std::vector<Case> cases = {
      {Phase::Preparing, 1, 2, 2},
      {Phase::Decompressing, 0, 100, 5},
      {Phase::Decompressing, 50, 100, 25},
      {Phase::Decompressing, 100, 100, 45},
      {Phase::Extracting, 10, 100, 47},
      {Phase::Installing, 500, 100, 90},  // more than the total counts as the total
      {Phase::Integrating, 100, 100, 99},
      {Phase::Integrating, UINT64_MAX - 1, UINT64_MAX, 98},  // no overflow in the product
      {Phase::Extracting, 7, none, none},
      {Phase::Extracting, none, 100, none},
      {Phase::Extracting, 7, 0, none},
      {Phase::Completed, none, none, 100},
      {Phase::Failed, 1, 1, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ProgressIndicator::phaseText(c.phase));
    EXPECT_EQ(ProgressIndicator::percentFor(c.phase, c.completed, c.total), c.percent);
  }
}

class ProgressIndicatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::setWindowSystem(&ws);
    ::setenv("VELMORA_INSTALLER_UI_AUTOCLOSE", "1", 1);
    // The flag outlives a test; left true, it would make presentGenericInstallerFailure() return
    // at once.
    installer_failure_shown = false;
  }
  void TearDown() override {
    // The fake is a member of the fixture, so it must be detached before it is destroyed and the
    // global pointer dangles.
    ui::setWindowSystem(nullptr);
    ::unsetenv("VELMORA_INSTALLER_UI_AUTOCLOSE");
    installer_failure_shown = false;
  }

  // What the window was told: "phase <text>" (followed by "indeterminate"
  // when set_phase asked for it), "value <n>", "title <text>".
  Lines told() const {
    Lines out;
    for (const auto& l : ws.log) {
      // Other entries, such as those for opening and closing the panel, are dropped; tests that
      // care about them read ws.log directly.
      if (l.starts_with("phase ") || l.starts_with("value ") || l.starts_with("title ") || l == "indeterminate")
        out.push_back(l);
    }
    return out;
  }

  StderrCapture quiet_;  // lines a test does not look at
  FakeWindowSystem ws;
};

TEST_F(ProgressIndicatorTest, SendsTheWindowOnlyWhatChanged) {
  struct Step {
    Phase phase;
    std::optional<std::uint64_t> completed, total;
    Lines window;
    std::string printed;
  };
  // All steps act on one indicator, so each row depends on those before it and their order
  // matters. 51 of 100 is 5 + 2040 / 100 = 25 again, hence silence. A zero total counts as no
  // total, so it changes nothing while the bar is already indeterminate. When the counts come
  // back, the phase text is sent again to clear that state but is not printed.
  const std::vector<Step> steps = {
      {Phase::Decompressing, 0, 100, {"phase Decompressing application...", "value 5"},
       "Decompressing application...\n"},
      {Phase::Decompressing, 50, 100, {"value 25"}, ""},
      {Phase::Decompressing, 51, 100, {}, ""},  // still 25
      {Phase::Extracting, 7, none, {"phase Extracting application files...", "indeterminate"},
       "Extracting application files...\n"},
      {Phase::Extracting, 7, 0, {}, ""},
      {Phase::Extracting, 10, 100, {"phase Extracting application files...", "value 47"}, ""},
      {Phase::Installing, none, none, {"phase Installing application files...", "indeterminate"},
       "Installing application files...\n"},
      {Phase::Installing, none, none, {}, ""},
  };

  // Must exist before the indicator, whose constructor already prints a line.
  StderrCapture err;
  ProgressIndicator indicator("Example");
  ASSERT_TRUE(indicator.hasWindow());
  EXPECT_EQ(told(), (Lines{"phase Preparing installation...", "indeterminate"}));
  EXPECT_EQ(err.finish(), "Preparing installation...\n");  // no banner with a window

  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(ProgressIndicator::phaseText(s.phase)) + " " +
                 (s.completed ? std::to_string(*s.completed) : "-") + "/" +
                 (s.total ? std::to_string(*s.total) : "-"));
    // Cleared for each step, so told() returns only what this update caused.
    ws.log.clear();
    StderrCapture stepErr;
    indicator.update(s.phase, s.completed, s.total);
    EXPECT_EQ(told(), s.window);
    EXPECT_EQ(stepErr.finish(), s.printed);
  }
}

TEST_F(ProgressIndicatorTest, CompletesOnce) {
  enum class Outcome { Success, Failure, InstalledNotLaunched };
  struct Case {
    Outcome outcome;
    Lines window;
    std::string printed;
  };
  // The first two entries come from showing the Failed phase, the last two from completing the
  // panel, where the message replaces the phase text. In the success case "value 100" appears
  // twice for the same reason: once from each of the two calls.
  const Lines failed = {"phase Installation failed.", "indeterminate", "title Installation failed", "phase The message"};
  const std::vector<Case> cases = {
      {Outcome::Success,
       {"phase Installation completed successfully.", "value 100", "value 100", "title Installation complete",
        "phase The message"},
       "Installation completed successfully.\n"},
      {Outcome::Failure, failed, "Installation failed.\n"},
      // The panel shows it as a failure; the line says what happened.
      {Outcome::InstalledNotLaunched, failed, "The message\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    const bool success = c.outcome == Outcome::Success;
    // The failing cases set the flag, so each case has to start with it cleared.
    installer_failure_shown = false;
    ProgressIndicator indicator("Example");
    // Starts from a definite percentage, 90 + 9 / 2 = 94, so that a failure also has to switch the
    // bar to indeterminate.
    indicator.update(Phase::Integrating, 1, 2);
    ws.log.clear();
    StderrCapture err;
    if (c.outcome == Outcome::InstalledNotLaunched) {
      indicator.completeInstalledNotLaunched("The message");
    } else {
      indicator.complete(success, "The message");
    }
    EXPECT_EQ(told(), c.window);
    EXPECT_EQ(installer_failure_shown, !success);

    // No outcome changes anything a second time.
    ws.log.clear();
    // Tries the opposite outcome first, then the same one: after a success, a late failure must
    // not reach the panel, print a line or set the flag.
    indicator.complete(!success, "Other");
    indicator.complete(success, "Other");
    indicator.completeInstalledNotLaunched("Other");
    EXPECT_TRUE(ws.log.empty());
    // The capture spans the first completion and the repeats, so it also proves that the repeats
    // printed nothing.
    EXPECT_EQ(err.finish(), c.printed);
    EXPECT_EQ(installer_failure_shown, !success);

    indicator.deinit();
    // The log was empty just before deinit(), so these entries are exactly the closing sequence.
    EXPECT_EQ(ws.log, (Lines{"orderOut", "close", "updateWindows", "releasePanel"}));
  }
}

TEST_F(ProgressIndicatorTest, TextModeWithoutAWindow) {
  struct Case {
    bool success;
    std::string printed;
  };
  const std::string phases =
      "\nInstalling Example App...\n"
      "Preparing installation...\n"
      "Decompressing application...\n"
      "Extracting application files...\n"
      "Installing application files...\n"
      "Creating shortcuts and integration...\n";
  const std::vector<Case> cases = {
      {true, phases + "Installation completed successfully.\n"},
      {false, phases + "Installation failed.\n"},
  };
  ws.canOpenPanel = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.success);
    ws.log.clear();
    StderrCapture err;
    {
      ProgressIndicator indicator("Example App");
      EXPECT_FALSE(indicator.hasWindow());
      // The constructor has already shown Preparing, so this repeat must not print the line twice.
      indicator.update(Phase::Preparing);
      // The percentage moves through 5, 15, 25, 35 and 45, yet the phase is printed once: text
      // mode reports phases, not progress.
      for (std::uint64_t i = 0; i <= 4; ++i) indicator.update(Phase::Decompressing, i, 4);
      indicator.update(Phase::Extracting, 3, none);
      indicator.update(Phase::Installing, 1, 1);
      indicator.update(Phase::Integrating);
      indicator.complete(c.success, "never printed");
    }
    // Read after the inner scope ends, so output from the destructor would be caught as well.
    EXPECT_EQ(err.finish(), c.printed);
    // Only the attempt to open the panel reached the window system.
    EXPECT_EQ(ws.log.size(), 2u);
  }
}

TEST_F(ProgressIndicatorTest, UpdatesAfterCompletionStillPrintAChangedPhase) {
  ProgressIndicator indicator("Example");
  indicator.complete(true, "done");
  ws.log.clear();
  StderrCapture err;
  // update() does not look at completed(); it only compares with the last phase shown, which is
  // Completed here, so Installing counts as a change.
  indicator.update(Phase::Installing);
  EXPECT_EQ(err.finish(), "Installing application files...\n");
  EXPECT_TRUE(told().empty());  // the finished panel ignores it
}

TEST_F(ProgressIndicatorTest, GenericFailureIsShownOncePerProcess) {
  StderrCapture err;
  presentGenericInstallerFailure("Could not read the installer.");
  EXPECT_TRUE(installer_failure_shown);
  EXPECT_EQ(ws.log.front(), "prepareApplication");
  // The window's title and heading are built from the fixed name "Application", because this
  // function has no application name to show.
  EXPECT_EQ(ws.log[1], "openPanel Application Setup|Installing Application|Preparing installation...");
  const Lines window = told();
  EXPECT_EQ(window.back(), "phase Could not read the installer.");
  // The indicator is local to the function, so the panel is already closed when the call returns.
  EXPECT_EQ(ws.log.back(), "releasePanel");

  ws.log.clear();
  presentGenericInstallerFailure("Again.");
  EXPECT_TRUE(ws.log.empty());
  // Covers both calls: the second adds nothing, and the message itself goes to the panel only.
  EXPECT_EQ(err.finish(), "Preparing installation...\nInstallation failed.\n");
}

TEST_F(ProgressIndicatorTest, GenericFailureInTextModeAndAfterAnInstallFailed) {
  ws.canOpenPanel = false;
  {
    StderrCapture err;
    presentGenericInstallerFailure("message");
    EXPECT_EQ(err.finish(), "\nInstalling Application...\nPreparing installation...\nInstallation failed.\n");
  }

  // The block above has set the flag. Clearing it makes sure that the silence checked at the end
  // comes from the failed install below and not from the earlier call.
  installer_failure_shown = false;
  {
    ProgressIndicator indicator("Example");
    indicator.complete(false, "failed");
  }
  StderrCapture err;
  presentGenericInstallerFailure("message");
  // Not even the banner appears: the flag is checked before an indicator is created.
  EXPECT_EQ(err.finish(), "");
}

}  // namespace
}  // namespace extractor

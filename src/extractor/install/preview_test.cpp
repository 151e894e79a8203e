/*
 * Checks the preview from two sides. One test uses the default window system and compares the
 * printed transcript; the other installs a fake whose log shows which window calls came and in
 * what order. Both loop over the successful and the failing ending, so the process-wide failure
 * mark and the installed window system have to be put back between rounds.
 */
#include "extractor/install/preview.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "extractor/process.h"
#include "extractor/ui/fake_window_system.h"

namespace extractor {
namespace {

using Lines = std::vector<std::string>;
using ui::testing::FakeWindowSystem;
using ui::testing::StderrCapture;

const std::string kPhases =
    "\nInstalling Example App...\n"
    "Preparing installation...\n"
    "Decompressing application...\n"
    "Extracting application files...\n"
    "Installing application files...\n"
    "Creating shortcuts and integration...\n";

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override { installer_failure_shown = false; }
  void TearDown() override {
    // Also covers a test that an ASSERT leaves early: the fake is a local of the loop body and is
    // gone by the time this runs.
    ui::setWindowSystem(nullptr);
    ::unsetenv("VELMORA_INSTALLER_UI_AUTOCLOSE");
    installer_failure_shown = false;
  }
};

// The headless window system really pauses: about two seconds per run.
TEST_F(PreviewTest, HeadlessTranscript) {
  struct Case {
    const char* value;
    std::string printed;
    bool failureShown;
  };
  const std::vector<Case> cases = {
      {"all", kPhases + "Installation completed successfully.\n", false},
      {"error", kPhases + "Installation failed.\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // The "error" round sets this mark, and a value left over from an earlier round would hide a
    // missing update.
    installer_failure_shown = false;
    StderrCapture err;
    EXPECT_TRUE(runInstallerUiPreview(c.value).has_value());
    EXPECT_EQ(err.finish(), c.printed);
    EXPECT_EQ(installer_failure_shown, c.failureShown);
  }
}

TEST_F(PreviewTest, DrivesTheWindowThenThePrompt) {
  struct Case {
    const char* value;
    std::string lastTitle;
    std::string message;
    std::size_t alerts;
  };
  const std::vector<Case> cases = {
      {"all", "title Installation complete", "phase Preview completed. No application was installed.", 1},
      {"error", "title Installation failed", "phase Preview of an installation failure. No files were changed.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    FakeWindowSystem ws;
    ws.alertAnswer = 1001;  // "App and Data": ignored
    ui::setWindowSystem(&ws);
    ::setenv("VELMORA_INSTALLER_UI_AUTOCLOSE", "1", 1);
    StderrCapture err;
    EXPECT_TRUE(runInstallerUiPreview(c.value).has_value());
    err.finish();

    // One pause for Preparing, eleven for each of the two counted phases, and two for Installing
    // and Integrating.
    EXPECT_EQ(ws.sleeps, std::vector<unsigned>(25, 80));
    Lines values;
    std::vector<std::size_t> titleAt, alertAt, releaseAt;
    for (std::size_t i = 0; i < ws.log.size(); ++i) {
      const auto& l = ws.log[i];
      if (l.starts_with("value ")) values.push_back(l.substr(6));
      if (l.starts_with("title ")) titleAt.push_back(i);
      if (l.starts_with("alert ")) alertAt.push_back(i);
      if (l == "releasePanel") releaseAt.push_back(i);
    }
    // Decompressing spans 5 to 45, so ten more of 100 adds 4. Extracting spans 45 to 70, so ten
    // adds 2.5, rounded down: 45, 47, 50. The second 45 is sent because the phase changed, though
    // the number did not.
    Lines expected = {"5", "9", "13", "17", "21", "25", "29", "33", "37", "41", "45",
                      "45", "47", "50", "52", "55", "57", "60", "62", "65", "67", "70"};
    // Success reports 100 from the Completed update and once more while completing; a failure is
    // indeterminate and adds no value.
    if (c.alerts != 0) expected.insert(expected.end(), {"100", "100"});
    EXPECT_EQ(values, expected);

    ASSERT_EQ(titleAt.size(), 1u);
    EXPECT_EQ(ws.log[titleAt[0]], c.lastTitle);
    // The closing message is set directly after the title, hence the fixed offset of one.
    EXPECT_EQ(ws.log[titleAt[0] + 1], c.message);
    ASSERT_EQ(releaseAt.size(), 1u);
    ASSERT_EQ(ws.alerts.size(), c.alerts);
    if (c.alerts != 0) {
      EXPECT_EQ(ws.alerts[0].messageText, "Uninstall Example App?");
      EXPECT_EQ(ws.alerts[0].informativeText, "UI preview only; no files will be removed.");
      // After the completion, before the panel is released.
      EXPECT_GT(alertAt[0], titleAt[0]);
      EXPECT_LT(alertAt[0], releaseAt[0]);
    }
    ui::setWindowSystem(nullptr);
  }
}

}  // namespace
}  // namespace extractor

/*
 * Checks the prompt's answers and wording and the termination of running copies against a scripted
 * fake window system. The fixture installs the fake for each of its tests, which then set the
 * alert's answer, the running applications or the symbolic links before calling the exported
 * functions. Results are read back from the recorded alerts, sleeps and per-application flags, so
 * no real time passes while the fifty pauses are counted.
 */
#include "extractor/ui/uninstall_prompt.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "extractor/ui/fake_window_system.h"

namespace extractor::ui {
namespace {

using testing::FakeWindowSystem;
using App = FakeWindowSystem::App;
using Strings = std::vector<std::string>;

class UninstallPromptTest : public ::testing::Test {
 protected:
  void SetUp() override { setWindowSystem(&ws); }
  // The installed pointer isn't owned, so it is withdrawn before the fixture destroys the fake.
  void TearDown() override { setWindowSystem(nullptr); }
  FakeWindowSystem ws;
};

TEST_F(UninstallPromptTest, AnswerIsTheChosenButton) {
  struct Case {
    long button;
    int answer;
  };
  // 1000 and 1001 are the first two buttons and 1002 is Cancel. 0 and -1000 belong to no button
  // and must cancel too.
  const std::vector<Case> cases = {{1000, 1}, {1001, 2}, {1002, 0}, {0, 0}, {-1000, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    ws.alertAnswer = c.button;
    EXPECT_EQ(velmora_show_uninstall_prompt("Example"), c.answer);
    EXPECT_EQ(velmora_preview_macos_uninstall_prompt("Example"), c.answer);
  }
}

TEST_F(UninstallPromptTest, AlertWording) {
  struct Case {
    int (*prompt)(const char*);
    const char* informative;
  };
  const std::vector<Case> cases = {
      {velmora_show_uninstall_prompt, "The application will be removed."},
      {velmora_preview_macos_uninstall_prompt, "UI preview only; no files will be removed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.informative);
    ws.log.clear();
    ws.alerts.clear();
    c.prompt("Example App");
    ASSERT_EQ(ws.alerts.size(), 1u);
    EXPECT_EQ(ws.alerts[0].messageText, "Uninstall Example App?");
    EXPECT_EQ(ws.alerts[0].informativeText, c.informative);
    EXPECT_EQ(ws.alerts[0].buttons, (Strings{"App", "App and Data", "Cancel"}));
    EXPECT_EQ(ws.log, (Strings{"prepareApplication", "activate", "alert Uninstall Example App?"}));
  }
}

TEST_F(UninstallPromptTest, UnusableNameShowsNothing) {
  // With this answer an alert that did run would return 1, so the zeros below show that none was
  // run.
  ws.alertAnswer = 1000;
  // The cast gives both list elements the type const char*; a bare nullptr would leave the loop's
  // list type undeducible. The byte 0x80 is a continuation byte with no lead byte before it.
  for (const char* name : {static_cast<const char*>(nullptr), "Ex\x80mple"}) {
    EXPECT_EQ(velmora_show_uninstall_prompt(name), 0);
    EXPECT_EQ(velmora_preview_macos_uninstall_prompt(name), 0);
  }
  EXPECT_TRUE(ws.alerts.empty());
}

TEST_F(UninstallPromptTest, TerminationAsksThenForcesAfterFiftyPauses) {
  const std::string target = "/Applications/Example.app";
  struct Case {
    const char* label;
    std::vector<App> apps;
    std::size_t pauses;
    std::vector<bool> asked;
    std::vector<bool> forced;
  };
  // The number beside a path is how many pauses the application takes to quit, with -1 for never.
  // One that quits on pause 50 isn't forced, because its state is read again before forcing. The
  // path with "x" appended shows that whole paths are compared, not prefixes.
  const std::vector<Case> cases = {
      {"none running", {}, 0, {}, {}},
      {"quits at once", {{target, 0}}, 0, {true}, {false}},
      {"quits after two pauses", {{target, 2}}, 2, {true}, {false}},
      {"ignores the request", {{target, -1}}, 50, {true}, {true}},
      {"quits on the last pause", {{target, 50}}, 50, {true}, {false}},
      {"two copies, both asked", {{target, 0}, {target, 3}}, 3, {true, true}, {false, false}},
      {"only the stubborn copy is forced", {{target, 1}, {target, -1}}, 50, {true, true}, {false, true}},
      {"other bundles and bundle-less apps are left alone",
       {{"/Applications/Other.app", -1}, {std::nullopt, -1}, {target + "x", -1}},
       0,
       {false, false, false},
       {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ws.apps.clear();
    ws.sleeps.clear();
    for (const auto& a : c.apps) ws.apps.push_back(std::make_shared<App>(a));
    EXPECT_EQ(velmora_terminate_app_at_path(target.c_str()), 1);
    // This builds a vector of `pauses` elements, each 100, so both the number and the length of
    // the sleeps are checked.
    EXPECT_EQ(ws.sleeps, std::vector<unsigned>(c.pauses, 100));
    for (std::size_t i = 0; i < ws.apps.size(); ++i) {
      EXPECT_EQ(ws.apps[i]->askedToQuit, c.asked[i]) << i;
      EXPECT_EQ(ws.apps[i]->forced, c.forced[i]) << i;
    }
  }
}

// The link maps the requested path to the bundle, and the first application reports its path with
// a trailing slash. Neither equals the target as written, so both sides have to be resolved for
// the two copies to match.
TEST_F(UninstallPromptTest, BothPathsAreResolvedBeforeComparing) {
  ws.links = {{"/Users/me/Apps/Example.app", "/Applications/Example.app"},
              {"/Applications/Example.app/", "/Applications/Example.app"}};
  ws.apps = {std::make_shared<App>(App{"/Applications/Example.app/", 0}),
             std::make_shared<App>(App{"/Applications/Example.app", 0})};
  EXPECT_EQ(velmora_terminate_app_at_path("/Users/me/Apps/Example.app"), 1);
  EXPECT_TRUE(ws.apps[0]->askedToQuit);
  EXPECT_TRUE(ws.apps[1]->askedToQuit);
}

TEST_F(UninstallPromptTest, UnusablePathIsRefused) {
  // The bad path is linked to the running bundle on purpose: if it got as far as being resolved,
  // the application would match and be asked to quit.
  ws.links = {{"\xFF", "/Applications/Example.app"}};
  ws.apps = {std::make_shared<App>(App{"/Applications/Example.app", 0})};
  EXPECT_EQ(velmora_terminate_app_at_path(nullptr), 0);
  EXPECT_EQ(velmora_terminate_app_at_path("\xFF"), 0);
  EXPECT_FALSE(ws.apps[0]->askedToQuit);
}

TEST(HeadlessPromptTest, CancelsAndTerminatesNothing) {
  setWindowSystem(nullptr);
  EXPECT_EQ(velmora_show_uninstall_prompt("Example"), 0);
  // Finding no running application counts as handled, hence 1 and not 0.
  EXPECT_EQ(velmora_terminate_app_at_path("/Applications/Example.app"), 1);
}

}  // namespace
}  // namespace extractor::ui

/*
 * Checks the uninstall path at two levels: the parser and the status mapping are called directly,
 * and the hand-over is exercised by running the launcher as a process in a temporary bundle. A
 * fake child stands in for the manager; it records its arguments, directory and environment, and
 * ends as a FIXTURE_uninstall variable tells it. The tests compare that record, the launcher's
 * exit status and its exact standard error. A missing record is the evidence that a program was
 * not started.
 */
#include "launcher/uninstall.h"

#include <gtest/gtest.h>

#include "launcher/process_fixture.h"

namespace launcher {
namespace {

using launcher_test::Bundle;
using launcher_test::standardRecord;

TEST(UninstallOptions, Grammar) {
  // The refused rows cover a swapped order, a repeated word, a wrong case, an empty word and a
  // missing first word, since the parser compares whole words at fixed positions.
  struct Case {
    std::vector<std::string_view> args;
    std::optional<UninstallOptions> options;  // nullopt: InvalidArguments
  } cases[] = {
      {{"--uninstall"}, UninstallOptions{false, false}},
      {{"--uninstall", "--quiet"}, UninstallOptions{true, false}},
      {{"--uninstall", "--quiet", "--delete-data"}, UninstallOptions{true, true}},
      {{"--uninstall", "--delete-data"}, std::nullopt},
      {{"--uninstall", "--delete-data", "--quiet"}, std::nullopt},
      {{"--uninstall", "--quiet", "--delete-data", "--quiet"}, std::nullopt},
      {{"--uninstall", "--quiet", "--quiet"}, std::nullopt},
      {{"--uninstall", "--QUIET"}, std::nullopt},
      {{"--uninstall", ""}, std::nullopt},
      {{"--quiet"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseUninstallOptions(c.args);
    // This has to be an ASSERT: the branch below dereferences c.options whenever got holds a
    // value, which is valid only if both agree.
    ASSERT_EQ(got.has_value(), c.options.has_value()) << testing::PrintToString(c.args);
    if (got) {
      EXPECT_EQ(got->quiet, c.options->quiet);
      EXPECT_EQ(got->delete_data, c.options->delete_data);
    } else {
      EXPECT_EQ(got.error(), Error::InvalidArguments);
    }
  }
}

TEST(UninstallOptions, ManagerStatusMapping) {
  using How = base::platform::ExitStatus::How;
  // The signal rows trace the OR with 0x80: 9 becomes 137 and 15 becomes 143. The Other row
  // carries code 0 to show that the code is ignored there and the result is still 1.
  struct Case {
    base::platform::ExitStatus status;
    int exit;
  } cases[] = {
      {{How::Exited, 0}, 0}, {{How::Exited, 7}, 7}, {{How::Signaled, 9}, 137},
      {{How::Signaled, 15}, 143}, {{How::Other, 0}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(managerExitStatus(c.status), c.exit) << c.status.code;
}

// The launcher's own output before any hand-over.
std::string openingLines(const Bundle& b) {
  return "Launcher starting on macos...\nCurrent directory: " + b.exeDir + "\n";
}

TEST(UninstallHandOver, RunsTheInstalledManagerInTheRoot) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> managerArgs;
  } cases[] = {
      {{"--uninstall"}, {"--uninstall"}},
      {{"--uninstall", "--quiet"}, {"--uninstall", "--quiet"}},
      {{"--uninstall", "--quiet", "--delete-data"}, {"--uninstall", "--quiet", "--delete-data"}},
  };
  for (const auto& c : cases) {
    // A new bundle for each case keeps a record left by one run from satisfying the checks of the
    // next.
    Bundle b;
    b.program("quenra");
    b.bundledManager();
    b.versionJson(standardRecord());
    const std::string root = b.root();
    b.installRecords(root);
    auto env = b.baseEnv();
    // Three inherited variables are planted: the first two must reach the manager unchanged, and
    // only the preview variable may be dropped.
    env["VELMORA_INSTALL_ROOT_NAME"] = "inherited";
    env["VELMORA_LAUNCHER_PID"] = "1";
    env["VELMORA_INSTALLER_UI_PREVIEW"] = "all";

    auto done = b.run(c.args, env);
    EXPECT_TRUE(done.exited(0)) << done.err;
    // Exact equality also proves that the launcher printed no error or warning of its own.
    EXPECT_EQ(done.err, openingLines(b));
    auto rec = b.record("uninstall");
    ASSERT_TRUE(rec.has_value());
    // The bundle's manager has the same file name and so would record under the same role; the
    // full path in argv[0] shows that the installed copy ran.
    std::vector<std::string> want{root + "/uninstall"};
    want.insert(want.end(), c.managerArgs.begin(), c.managerArgs.end());
    EXPECT_EQ(rec->args, want);
    EXPECT_EQ(rec->cwd, root);
    env.erase("VELMORA_INSTALLER_UI_PREVIEW");  // a preview would remove nothing
    EXPECT_EQ(rec->env, env);  // otherwise as the launcher received it
    EXPECT_FALSE(b.record("quenra").has_value());
  }
}

TEST(UninstallHandOver, ManagerStatusBecomesTheLaunchers) {
  struct Case {
    std::string mode;
    int exit;
    // With SIGCHLD ignored, POSIX discards the status of ended children and waiting for them fails
    // with ECHILD. An ignored signal stays ignored across exec, so these rows check that the
    // manager's status still arrives when the launcher inherits that setting.
    bool sigchldIgnored = false;  // by the launcher's parent
  } cases[] = {{"exit:0", 0},        {"exit:4", 4},       {"signal:9", 137},
               {"signal:15", 143},   {"exit:0", 0, true}, {"exit:4", 4, true}};
  for (const auto& c : cases) {
    Bundle b;
    b.versionJson(standardRecord());
    b.installRecords(b.root());
    auto env = b.baseEnv();
    env["FIXTURE_uninstall"] = c.mode;
    auto done = b.finish(b.start({"--uninstall", "--quiet"}, env, {.ignoreSigchld = c.sigchldIgnored}));
    EXPECT_TRUE(done.exited(c.exit)) << c.mode << " " << done.status;
    EXPECT_EQ(done.err, openingLines(b)) << c.mode;
  }
}

TEST(UninstallHandOver, FailuresBeforeTheManagerRuns) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    // The overlong record is valid JSON followed by a mebibyte of spaces, so its length is the
    // only reason to refuse it.
    std::optional<std::string> record;  // nullopt: no version record
    bool home = true;
    bool installed = true;
    std::string error;
  } cases[] = {
      {"delete-data without quiet", {"--uninstall", "--delete-data"}, standardRecord(), true, true,
       "InvalidArguments"},
      {"a fourth word", {"--uninstall", "--quiet", "--delete-data", "x"}, standardRecord(), true, true,
       "InvalidArguments"},
      {"no version record", {"--uninstall"}, std::nullopt, true, true, "FileNotFound"},
      {"record too long", {"--uninstall"}, standardRecord() + std::string(1024 * 1024, ' '), true, true,
       "StreamTooLong"},
      {"record without channel", {"--uninstall"}, R"({"identifier":"com.example.test"})", true, true,
       "MissingField"},
      {"record refused", {"--uninstall"}, standardRecord("beta"), true, true, "InvalidInstallIdentity"},
      {"HOME unset", {"--uninstall"}, standardRecord(), false, true, "EnvironmentVariableNotFound"},
      {"no installed manager", {"--uninstall"}, standardRecord(), true, false, "FileNotFound"},
  };
  for (const auto& c : cases) {
    // FileNotFound is expected both for a missing version record and for a missing manager, so the
    // trace names the case that failed.
    SCOPED_TRACE(c.what);
    Bundle b;
    b.program("quenra");
    if (c.record) b.versionJson(*c.record);
    const std::string root = b.root();
    if (c.installed) b.installRecords(root);
    auto env = b.baseEnv();
    if (!c.home) env.erase("HOME");
    auto done = b.run(c.args, env);
    EXPECT_TRUE(done.exited(1)) << done.status;
    // The error line must come last and stand alone after the opening lines, with the name of the
    // error that stopped the hand-over.
    EXPECT_EQ(done.err, openingLines(b) + "error: " + c.error + "\n");
    EXPECT_FALSE(b.record("uninstall").has_value());
    EXPECT_FALSE(b.record("quenra").has_value());
  }
}

// HOME empty gives a relative root: the manager is named from the launcher's
// own directory, since the start changes into the root first.
TEST(UninstallHandOver, RelativeRootNamesTheManagerFromTheLaunchersDirectory) {
  Bundle b;
  b.versionJson(standardRecord());
  const std::string root = b.root();
  b.installRecords(root);
  auto env = b.baseEnv();
  // Empty is not the same as unset: an unset HOME ends in EnvironmentVariableNotFound, while an
  // empty one is accepted and yields a relative root.
  env["HOME"] = "";
  auto done = b.finish(b.start({"--uninstall", "--quiet"}, env, {}, b.home));
  EXPECT_TRUE(done.exited(0)) << done.err;
  EXPECT_EQ(done.err, openingLines(b));
  auto rec = b.record("uninstall");
  ASSERT_TRUE(rec.has_value());
  // The manager path must be absolute. Left relative, it would be looked up again below the root
  // once the child had changed into it.
  EXPECT_EQ(rec->args, (std::vector<std::string>{root + "/uninstall", "--uninstall", "--quiet"}));
  EXPECT_EQ(rec->cwd, root);
}

TEST(UninstallHandOver, TermAndHangUpAreNotForwardedToTheManager) {
  Bundle b;
  b.versionJson(standardRecord());
  b.installRecords(b.root());
  auto env = b.baseEnv();
  env["FIXTURE_uninstall"] = "wait:6";
  pid_t pid = b.start({"--uninstall", "--quiet"}, env);
  // The fake child creates its ready file only after installing its handlers. Signals sent sooner
  // could arrive before the manager exists or can record them, and the final check would then
  // prove nothing.
  ASSERT_TRUE(launcher_test::eventually([&] { return b.ready("uninstall"); }));
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGHUP);
  // The manager is released only after both signals were sent, so the launcher receives them while
  // it is still waiting.
  b.release("uninstall");
  auto done = b.finish(pid);
  // Status 6 comes from the `wait:6` mode, so the launcher outlived both signals and still
  // collected the manager's status.
  EXPECT_TRUE(done.exited(6)) << done.status;
  EXPECT_EQ(b.signals("uninstall"), "");
}

}  // namespace
}  // namespace launcher

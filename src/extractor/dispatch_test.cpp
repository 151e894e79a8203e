// Drives the real extractor executable through its role selection.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/bundle_builder.h"
#include "support/process_runner.h"

namespace {

using test_support::ProcessResult;
using test_support::ProcessSpec;
using test_support::TempDir;

// The tests run copies of this binary, never this path itself, because the name of the file
// selects the role.
const std::string kExtractor = std::string(VELMORA_BUILD_DIR) + "/src/extractor/extractor";

// One run of the extractor and what it must report. A null firstLine skips that check, while an
// empty lastLine is still compared.
struct Case {
  const char* label;
  const char* fileName;  // name of the copy that is run
  std::vector<std::string> args;  // after argv[0]
  // Applied over the default HOME and PATH, so a case may replace those too.
  std::vector<std::pair<std::string, std::string>> env;
  int status;
  const char* lastLine;   // exact last line of standard error ("" for none)
  const char* firstLine;  // exact first line, when it matters
};
// GoogleTest finds this by argument-dependent lookup; without it a failing parameter would be
// printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

class Dispatch : public ::testing::TestWithParam<Case> {};

// Runs the extractor under `fileName` inside `dir`. The copy is made on the first call and reused
// by later ones with the same name, so a test can compare two runs of one binary.
ProcessResult runAs(const TempDir& dir, const std::string& fileName, std::vector<std::string> args,
                    std::map<std::string, std::string> env, const test_support::InheritedState& parent = {}) {
  std::string copy = dir / fileName;
  if (!test_support::exists(copy)) test_support::writeFile(copy, test_support::readFile(kExtractor), 0755);
  ProcessSpec command;
  command.program = copy;
  // The first argument is argv[0], the path of the copy; the caller's arguments follow it.
  command.args = {copy};
  command.args.insert(command.args.end(), args.begin(), args.end());
  // emplace leaves a value the caller already set. HOME points below the temporary directory to
  // keep the run away from the real one.
  env.emplace("HOME", dir / "home");
  env.emplace("PATH", "/usr/bin:/bin");
  command.env = std::move(env);
  command.inherited = parent;
  return test_support::runProcess(command);
}

TEST_P(Dispatch, ChoosesRoleAndReportsOutcome) {
  const Case& c = GetParam();
  TempDir dir;
  // The role follows the resolved file name, so each name is a real copy.
  ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
  std::string copy = dir / (std::string("bin/") + c.fileName);
  test_support::writeFile(copy, test_support::readFile(kExtractor), 0755);
  ProcessSpec command;
  command.program = copy;
  command.args = {copy};
  command.args.insert(command.args.end(), c.args.begin(), c.args.end());
  command.env = {{"HOME", dir / "home"}, {"PATH", "/usr/bin:/bin"}};
  // Assignment, not insertion, lets the case win over the defaults above.
  for (auto& [k, v] : c.env) command.env[k] = v;
  ProcessResult r = test_support::runProcess(command);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.lastErrLine(), c.lastLine) << r.err;
  if (c.firstLine != nullptr) {
    auto lines = r.errLines();
    // front() on an empty list is undefined, so the test has to stop here when nothing was
    // printed.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.firstLine);
  }
  // A failed command prints exactly one final error line.
  int errorLines = 0;
  // rfind with position 0 can match only at the start of the line, so this counts lines that begin
  // with the prefix and ignores the text elsewhere.
  for (auto& l : r.errLines()) errorLines += l.rfind("error: ", 0) == 0;
  EXPECT_EQ(errorLines, c.status == 0 ? 0 : 1) << r.err;
}

// Most rows are command lines or preview values refused with status 1. An empty preview variable
// is an error, not the same as an unset one, and the value is case-sensitive. The last row has a
// name other than "uninstall" and gets the installer role: its arguments are not rejected, the
// banner comes first and the run fails later with FileNotFound. Labels become test names, so they
// must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Matrix, Dispatch,
    ::testing::Values(
        Case{"prepare_extra_word", "Installer", {"--prepare-update", "r.json", "--quiet", "x"}, {}, 1,
             "error: InvalidArguments", nullptr},
        Case{"prepare_without_quiet", "Installer", {"--prepare-update", "r.json"}, {}, 1,
             "error: InvalidArguments", nullptr},
        Case{"apply_plan_only", "uninstall", {"--apply-update", "p.json"}, {}, 1, "error: InvalidArguments",
             nullptr},
        Case{"apply_other_word", "Installer", {"--apply-update", "p.json", "--loud"}, {}, 1,
             "error: InvalidArguments", nullptr},
        Case{"preview_empty", "Installer", {}, {{"VELMORA_INSTALLER_UI_PREVIEW", ""}}, 1,
             "error: InvalidInstallerUiPreview", nullptr},
        Case{"preview_capitals", "uninstall", {}, {{"VELMORA_INSTALLER_UI_PREVIEW", "ALL"}}, 1,
             "error: InvalidInstallerUiPreview", nullptr},
        Case{"manager_too_many_args", "uninstall", {"--uninstall", "--quiet", "--delete-data", "a", "b"}, {}, 1,
             "error: InvalidArguments", nullptr},
        Case{"manager_unknown_word", "uninstall", {"--bogus"}, {}, 1, "error: InvalidArguments", nullptr},
        Case{"installer_ignores_arguments", "Example.app-main", {"--quiet", "--uninstall"}, {}, 1,
             "error: FileNotFound", "Self-extractor v1.3 starting..."}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(DispatchPreview, AllRunsUnderTheManagerNameAndSucceeds) {
  TempDir dir;
  // The preview variable takes precedence over the command line: with --uninstall given, the
  // output still shows an installation.
  auto r = runAs(dir, "uninstall", {"--uninstall"}, {{"VELMORA_INSTALLER_UI_PREVIEW", "all"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Installing Example App..."), std::string::npos) << r.err;
}

// Here "error" is a valid preview value: it selects what is shown and does not make the run fail,
// so neither the status nor an "error: " line reports one.
TEST(DispatchPreview, ErrorPreviewStillExitsZero) {
  TempDir dir;
  auto r = runAs(dir, "Installer", {}, {{"VELMORA_INSTALLER_UI_PREVIEW", "error"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
}

// What the parent leaves behind never decides how the extractor ends.
TEST(DispatchInheritedState, EndsAsTheCommandSays) {
  // This local type hides the outer Case. It adds the process state handed down by the parent and
  // checks the status alone, since a broken standard error leaves no lines to compare.
  struct Case {
    const char* what;
    const char* fileName;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Signal masks and pending alarms survive exec, so the extractor starts with whatever is set
    // here. An alarm of one second would by default kill a two-second preview halfway.
    test_support::InheritedState parent;
    int status;
  } cases[] = {
      // The final error line meets a pipe nobody reads: status 1, not SIGPIPE.
      {"closed standard error", "uninstall", {"--bogus"}, {}, {.brokenStderr = true}, 1},
      {"closed standard error, SIGPIPE blocked", "uninstall", {"--bogus"}, {},
       {.blocked = {SIGPIPE}, .brokenStderr = true}, 1},
      // The two-second preview outlives an alarm the parent left pending.
      {"an alarm pending", "Installer", {}, {{"VELMORA_INSTALLER_UI_PREVIEW", "all"}}, {.alarmSeconds = 1}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new directory for each case, so no run finds files of the one before.
    TempDir dir;
    auto r = runAs(dir, c.fileName, c.args, c.env, c.parent);
    EXPECT_EQ(r.status, c.status) << r.err;
  }
}

// The role follows the file the link resolves to, not the link's own name.
TEST(DispatchLinks, ResolvedFileNameDecidesTheRole) {
  TempDir dir;
  std::string managerFile = dir / "uninstall";
  std::string installerFile = dir / "Installer";
  test_support::writeFile(managerFile, test_support::readFile(kExtractor), 0755);
  test_support::writeFile(installerFile, test_support::readFile(kExtractor), 0755);
  ASSERT_EQ(::mkdir((dir / "links").c_str(), 0755), 0);
  // The names are crossed on purpose: links/uninstall leads to the installer and links/Other to
  // the manager. Choosing the role by the link's name would fail both halves of the test.
  ASSERT_EQ(::symlink(installerFile.c_str(), (dir / "links/uninstall").c_str()), 0);
  ASSERT_EQ(::symlink(managerFile.c_str(), (dir / "links/Other").c_str()), 0);

  // The path is passed as argv[0] too, so that also carries the link's name. The word --bogus
  // tells the roles apart, as the manager rejects it and the installer ignores it.
  auto run = [&](const std::string& path) {
    ProcessSpec command;
    command.program = path;
    command.args = {path, "--bogus"};
    command.env = {{"HOME", dir / "home"}, {"PATH", "/usr/bin:/bin"}};
    return test_support::runProcess(command);
  };
  auto asInstaller = run(dir / "links/uninstall");
  ASSERT_FALSE(asInstaller.errLines().empty());
  EXPECT_EQ(asInstaller.errLines().front(), "Self-extractor v1.3 starting...");
  auto asManager = run(dir / "links/Other");
  EXPECT_EQ(asManager.lastErrLine(), "error: InvalidArguments") << asManager.err;
  // The installer's banner must be absent, which rules out a run that took the installer role
  // before it failed.
  EXPECT_EQ(asManager.err.find("Self-extractor"), std::string::npos);
}

TEST(DispatchTrace, EmptyTraceVariableTurnsTracingOn) {
  TempDir dir;
  // The directory "nowhere" is not created, so the command fails with status 1 whether or not it
  // is traced.
  auto traced = runAs(dir, "uninstall", {"--bootstrap-install", dir / "nowhere", "--quiet"},
                      {{"VELMORA_BOOTSTRAP_TRACE", ""}});
  EXPECT_EQ(traced.status, 1);
  EXPECT_NE(traced.err.find("Bootstrap trace: "), std::string::npos) << traced.err;
  // The same command without the variable is the control: it shows that the trace line comes from
  // the variable and not from the failure.
  auto quiet = runAs(dir, "uninstall", {"--bootstrap-install", dir / "nowhere", "--quiet"}, {});
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(quiet.err.find("Bootstrap trace: "), std::string::npos) << quiet.err;
}

}  // namespace

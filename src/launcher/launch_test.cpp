/*
 * Checks the launcher at two levels: a few of its functions are called directly, and the real
 * binary is run inside a throw-away bundle. A typical run fills a Bundle with programs and JSON
 * documents, starts the launcher, then compares its exit status and standard error with the
 * records its children wrote about themselves. Files have to be in place before the start, and
 * records are read once the launcher has ended or a child has reported ready. The signal tests
 * hold a child in a wait mode, poll its marker files with eventually() and release it by writing
 * another file.
 */
#include "launcher/launch.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "launcher/process_fixture.h"
#include "support/stalling_files.h"
#include "support/system.h"

namespace launcher {
namespace {

using launcher_test::Bundle;
using launcher_test::Env;
using launcher_test::eventually;
using launcher_test::standardRecord;
using How = base::platform::ExitStatus::How;

// Death by signal n becomes exit status 128 + n, as shells report it: 9 gives 137 and 15 gives
// 143. Signals 15 and 2 yield no line, while 1 and 9 do, so a silent end is not the rule for
// signals in general. An end that is neither an exit nor a signal gives status 1.
TEST(ChildEnd, MirrorsTheMainProcess) {
  struct Case {
    base::platform::ExitStatus status;
    int exit;
    std::string line;
  } cases[] = {
      {{How::Exited, 0}, 0, ""},
      {{How::Exited, 3}, 3, "Child process exited with code: 3"},
      {{How::Exited, 255}, 255, "Child process exited with code: 255"},
      {{How::Signaled, 9}, 137, "Child process terminated by signal: 9"},
      {{How::Signaled, 1}, 129, "Child process terminated by signal: 1"},
      {{How::Signaled, 15}, 143, ""},
      {{How::Signaled, 2}, 130, ""},
      {{How::Other, 0}, 1, "Child process terminated unexpectedly"},
  };
  for (const auto& c : cases) {
    ChildEnd end = describeChildEnd(c.status);
    EXPECT_EQ(end.exitStatus, c.exit) << c.status.code;
    EXPECT_EQ(end.line, c.line) << c.status.code;
  }
}

// Both readers have a fallback instead of an error. A build.json that is absent, malformed, not an
// object, of the wrong type or holding an unknown name gives Quenra, and names match by exact
// case, so "Odin" falls back too. In the padded case the JSON itself is valid, since trailing
// spaces are allowed; only its length of 22 + 10240 bytes makes it fall back.
TEST(BundleFiles, MainProcessKindAndDevBuild) {
  struct KindCase {
    std::optional<std::string> buildJson;  // nullopt: no file
    MainProcessKind kind;
  } kinds[] = {
      {std::nullopt, MainProcessKind::Quenra},
      {"", MainProcessKind::Quenra},
      {"[\"odin\"]", MainProcessKind::Quenra},
      {"{\"mainProcess\":", MainProcessKind::Quenra},
      {R"({"mainProcess":"Odin"})", MainProcessKind::Quenra},
      {R"({"mainProcess":2})", MainProcessKind::Quenra},
      {R"({"mainProcess":"quenra"})", MainProcessKind::Quenra},
      {R"({"mainProcess":"saffrane"})", MainProcessKind::Saffrane},
      {R"({"mainProcess":"zig"})", MainProcessKind::Zig},
      {R"({"mainProcess":"rust"})", MainProcessKind::Rust},
      {R"({"mainProcess":"go"})", MainProcessKind::Go},
      {R"({"other":[{}],"mainProcess":"odin"})", MainProcessKind::Odin},
      {R"({"mainProcess":"odin"})" + std::string(10240, ' '), MainProcessKind::Quenra},  // over the cap
      {R"({"mainProcess":"odin","mainProcess":"go"})", MainProcessKind::Quenra},  // a repeated key
  };
  for (const auto& c : kinds) {
    Bundle b;
    if (c.buildJson) b.buildJson(*c.buildJson);
    EXPECT_EQ(readMainProcessKind(b.exeDir), c.kind) << c.buildJson.value_or("(none)");
  }

  // A development build needs a record that can be read and whose channel is a string other than
  // "stable" or "canary". Hence "Dev" and even the empty string count as development, whereas a
  // missing channel or the number 5 does not.
  struct DevCase {
    std::optional<std::string> record;
    bool dev;
  } devs[] = {
      {std::nullopt, false},
      {"[]", false},
      {"{", false},
      {R"({"identifier":"x"})", false},
      {R"({"channel":5})", false},
      {R"({"channel":"stable"})", false},
      {R"({"channel":"canary"})", false},
      {R"({"channel":"dev"})", true},
      {R"({"channel":"Dev"})", true},
      {R"({"channel":""})", true},
      // A repeated key fails the quick read as it fails the typed one.
      {R"({"channel":"stable","channel":"nightly"})", false},
      {R"({"channel":"dev","name":"x","channel":"dev"})", false},
  };
  for (const auto& c : devs) {
    Bundle b;
    if (c.record) b.versionJson(*c.record);
    EXPECT_EQ(isDevBuild(b.exeDir), c.dev) << c.record.value_or("(none)");
  }
}

// --- the real launcher ----------------------------------------------------------

TEST(Launch, StartsEachKindOfMainProcess) {
  struct Case {
    std::optional<std::string> mainProcess;
    std::string program;  // file in Contents/MacOS
    bool script;          // gets main.js
  } cases[] = {
      {std::nullopt, "quenra", true}, {"quenra", "quenra", true}, {"saffrane", "saffrane", true},
      {"zig", "main", false},         {"rust", "main", false},    {"go", "main", false},
      {"odin", "main", false},        {"ODIN", "quenra", true},
  };
  // "ODIN" is written to build.json unchanged and has to start quenra with main.js, which shows
  // the fallback holding in a real launch as well as in the reader.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mainProcess.value_or("(no build.json)"));
    Bundle b;
    b.program(c.program);
    b.versionJson(standardRecord());
    // With both install records present no bootstrap is attempted. Without them the launcher would
    // print a bootstrap warning, as this bundle has no manager, and the exact comparison of
    // standard error below would fail.
    b.installRecords(b.root());
    if (c.mainProcess) b.buildJson(R"({"mainProcess":")" + *c.mainProcess + "\"}");

    // These arguments are neither an uninstall request nor meant for the application: the launch
    // goes ahead, and the recorded argument list below holds just the program and, for script
    // kinds, main.js.
    auto done = b.run({"--not-uninstall", "x"});
    EXPECT_TRUE(done.exited(0)) << done.err;
    auto rec = b.record(c.program);
    ASSERT_TRUE(rec.has_value()) << done.err;
    const std::string program = b.exeDir + "/" + c.program;
    const std::string script = b.exeDir + "/../Resources/main.js";
    std::vector<std::string> args{program};
    if (c.script) args.push_back(script);
    EXPECT_EQ(rec->args, args);
    EXPECT_EQ(rec->cwd, b.exeDir);
    // Standard error is compared whole, so an added, missing or reordered line fails. The space
    // after the program is printed even when no script follows, which is why a "main" launch has a
    // line ending in a blank.
    EXPECT_EQ(done.err, "Launcher starting on macos...\n"
                        "Current directory: " + b.exeDir + "\n"
                        "Spawning: " + program + " " + (c.script ? script : "") + "\n"
                        "Child process spawned with PID " + std::to_string(rec->pid) + "\n");
  }
}

TEST(Launch, ExitStatusOfTheMainProcess) {
  struct Case {
    std::string mode;
    int exit;
    std::string line;  // last line, empty: none after the spawn line
    // An ignored SIGCHLD survives exec, and the kernel then discards the status of ended children,
    // so waiting for one fails with ECHILD. The launcher has to undo that before it starts a
    // child, or codes such as 3 and 137 would be lost.
    bool sigchldIgnored = false;  // by the launcher's parent
  } cases[] = {
      {"exit:0", 0, ""},
      {"exit:3", 3, "Child process exited with code: 3"},
      {"signal:9", 137, "Child process terminated by signal: 9"},
      {"signal:15", 143, ""},
      {"signal:2", 130, ""},
      {"signal:1", 129, "Child process terminated by signal: 1"},
      {"exit:3", 3, "Child process exited with code: 3", true},
      {"signal:9", 137, "Child process terminated by signal: 9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.sigchldIgnored ? " SIGCHLD ignored" : ""));
    Bundle b;
    b.program("quenra");
    b.versionJson(standardRecord());
    b.installRecords(b.root());
    auto env = b.baseEnv();
    env["FIXTURE_quenra"] = c.mode;
    auto done = b.finish(b.start({}, env, {.ignoreSigchld = c.sigchldIgnored}));
    EXPECT_TRUE(done.exited(c.exit)) << done.status;
    auto rec = b.record("quenra");
    ASSERT_TRUE(rec.has_value());
    const std::string spawned = "Child process spawned with PID " + std::to_string(rec->pid) + "\n";
    // Comparing the end of the text also covers the silent cases: with an empty line the spawn
    // message itself must come last. For "exit:3" the text must end with the spawn message
    // followed by "Child process exited with code: 3".
    EXPECT_TRUE(done.err.ends_with(spawned + (c.line.empty() ? "" : c.line + "\n"))) << done.err;
  }
}

TEST(Launch, OwnFailures) {
  {
    // The launcher announces the command before it tries to start it, so the "Spawning" line
    // appears although the program is absent and the start then fails with FileNotFound.
    Bundle b;  // no main process in the bundle
    b.versionJson(standardRecord());
    b.buildJson(R"({"mainProcess":"go"})");
    auto done = b.run();
    EXPECT_TRUE(done.exited(1));
    EXPECT_NE(done.err.find("Spawning: " + b.exeDir + "/main \n"), std::string::npos) << done.err;
    EXPECT_TRUE(done.err.ends_with("\nerror: FileNotFound\n")) << done.err;
  }
  {
    Bundle b;
    b.program("quenra");
    // An unknown option after --uninstall ends the run with an error. It must not fall through to
    // a normal launch, so the application leaves no record.
    auto done = b.run({"--uninstall", "--bogus"});
    EXPECT_TRUE(done.exited(1));
    EXPECT_TRUE(done.err.ends_with("\nerror: InvalidArguments\n")) << done.err;
    EXPECT_FALSE(b.record("quenra").has_value());
  }
}

TEST(Launch, EnvironmentOfTheMainProcess) {
  const std::string record = standardRecord();
  struct Case {
    const char* what;
    std::string kind = "quenra";
    std::optional<std::string> record;
    bool home = true;
    std::string rootName;  // where the install records lie; empty: none
    Env expectSet;         // variables the child must see with these values
    std::vector<std::string> expectUnset;
  };
  // A runtime variable has three possible outcomes. A usable field overwrites it; a field that is
  // missing, of the wrong type or an unknown channel leaves the inherited value; a string with a
  // NUL byte removes it. VELMORA_INSTALL_ROOT_NAME has no such middle way: without an accepted
  // identity the inherited value is removed. Its normal value is the directory found, so records
  // lying under "Test" give "Test", and with HOME unset it is the channel, here "canary".
  const Case cases[] = {
      {"root resolved", "quenra", record, true, "stable", {{"VELMORA_INSTALL_ROOT_NAME", "stable"}},
       {"SAFFRANE_VELMORA_DIST"}},
      {"legacy root named after the application", "quenra", record, true, "Test",
       {{"VELMORA_INSTALL_ROOT_NAME", "Test"}}, {}},
      {"no version record", "quenra", std::nullopt, true, "", {}, {"VELMORA_INSTALL_ROOT_NAME"}},
      {"refused version record", "quenra", R"({"identifier":"com.example.test","channel":"stable","name":"a/b"})",
       true, "", {}, {"VELMORA_INSTALL_ROOT_NAME"}},
      {"HOME unset: the channel", "quenra", standardRecord("canary"), false, "",
       {{"VELMORA_INSTALL_ROOT_NAME", "canary"}}, {}},
      {"runtime variables", "saffrane", record, true, "stable",
       {{"SAFFRANE_VELMORA_NAME", "Test"},
        {"SAFFRANE_VELMORA_IDENTIFIER", "com.example.test"},
        {"SAFFRANE_VELMORA_CHANNEL", "stable"}},
       {}},
      {"runtime channel that is no build channel is not set", "saffrane",
       R"({"identifier":"com.example.test","channel":"beta","name":7})", true, "",
       {{"SAFFRANE_VELMORA_IDENTIFIER", "com.example.test"}, {"SAFFRANE_VELMORA_NAME", "inherited"},
        {"SAFFRANE_VELMORA_CHANNEL", "inherited"}},
       {"VELMORA_INSTALL_ROOT_NAME"}},
      {"runtime with a record that is an array", "saffrane", "[]", true, "",
       {{"SAFFRANE_VELMORA_NAME", "inherited"}, {"SAFFRANE_VELMORA_IDENTIFIER", "inherited"}}, {}},
      // A value that no environment can hold is left unset; the launch goes on.
      {"runtime name with a NUL byte", "saffrane", R"({"identifier":"com.example.test","channel":"stable","name":"a\u0000b"})",
       true, "", {{"SAFFRANE_VELMORA_IDENTIFIER", "com.example.test"}, {"SAFFRANE_VELMORA_CHANNEL", "stable"}},
       {"SAFFRANE_VELMORA_NAME", "VELMORA_INSTALL_ROOT_NAME"}},
      {"runtime identifier with a NUL byte", "saffrane", R"({"identifier":"\u0000","channel":"canary","name":"Test"})",
       true, "", {{"SAFFRANE_VELMORA_NAME", "Test"}, {"SAFFRANE_VELMORA_CHANNEL", "canary"}},
       {"SAFFRANE_VELMORA_IDENTIFIER", "VELMORA_INSTALL_ROOT_NAME"}},
      // Both reads refuse a repeated key.
      {"repeated channel", "saffrane", R"({"identifier":"com.example.test","channel":"stable","channel":"dev"})", true,
       "stable", {{"SAFFRANE_VELMORA_IDENTIFIER", "inherited"}, {"SAFFRANE_VELMORA_CHANNEL", "inherited"}},
       {"VELMORA_INSTALL_ROOT_NAME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bundle b;
    b.program(c.kind);
    // The manager is present so that a bootstrap, if one were wrongly started, would leave an
    // "uninstall" record for the last check of this loop to find.
    b.bundledManager();
    b.buildJson(R"({"mainProcess":")" + c.kind + "\"}");
    if (c.record) b.versionJson(*c.record);
    if (!c.rootName.empty()) b.installRecords(b.root(c.rootName));
    Env env = b.baseEnv();
    if (!c.home) env.erase("HOME");
    // Stale values are planted so that the child's environment tells apart a variable the launcher
    // set, one it left alone and one it removed. With nothing planted, the last two would look the
    // same.
    env["VELMORA_INSTALL_ROOT_NAME"] = "inherited";
    env["VELMORA_LAUNCHER_PID"] = "1";
    env["SAFFRANE_VELMORA_NAME"] = "inherited";
    env["SAFFRANE_VELMORA_IDENTIFIER"] = "inherited";
    env["SAFFRANE_VELMORA_CHANNEL"] = "inherited";
    // A value containing "=" and an empty value have to come through unchanged. The record reader
    // splits at the first "=", so "OTHER=a=b" is read back as "a=b".
    env["OTHER"] = "a=b";
    env["EMPTY"] = "";

    pid_t pid = b.start({}, env);
    auto done = b.finish(pid);
    EXPECT_TRUE(done.exited(0)) << done.err;
    auto rec = b.record(c.kind);
    ASSERT_TRUE(rec.has_value());
    // Returns nullopt for an unset variable, which keeps it distinct from one set to the empty
    // string.
    auto value = [&](const std::string& k) -> std::optional<std::string> {
      auto it = rec->env.find(k);
      return it == rec->env.end() ? std::nullopt : std::optional(it->second);
    };
    EXPECT_EQ(value("VELMORA_LAUNCHER_PID"), std::to_string(pid));
    if (c.kind == "saffrane") {
      EXPECT_EQ(value("SAFFRANE_VELMORA_DIST"), b.exeDir);
    }
    for (const auto& [k, v] : c.expectSet) EXPECT_EQ(value(k), v) << k;
    for (const auto& k : c.expectUnset) EXPECT_EQ(value(k), std::nullopt) << k;
    // Nothing else is added or dropped.
    Env extra = rec->env;
    // The variables the launcher manages are taken out of both maps, after which the child's
    // environment must equal the one handed to the launcher.
    for (const auto& k : {"VELMORA_LAUNCHER_PID", "VELMORA_INSTALL_ROOT_NAME", "SAFFRANE_VELMORA_DIST",
                          "SAFFRANE_VELMORA_NAME", "SAFFRANE_VELMORA_IDENTIFIER", "SAFFRANE_VELMORA_CHANNEL"}) {
      extra.erase(k);
      env.erase(k);
    }
    EXPECT_EQ(extra, env);
    EXPECT_FALSE(b.record("uninstall").has_value()) << "no bootstrap expected";
  }
}

// Only the exact value "1" forces console mode; "true" and " 1" do not. When forced, that line
// replaces the development one, yet a development build still gets no bootstrap.
TEST(Launch, ConsoleLinesAndDevelopmentBuilds) {
  struct Case {
    std::string channel;
    std::optional<std::string> console;
    std::string line;  // between the spawning line and the bootstrap; empty: none
    bool bootstrap;
  } cases[] = {
      {"stable", std::nullopt, "", true},
      {"stable", "1", "Console mode forced via VELMORA_CONSOLE=1", true},
      {"stable", "true", "", true},
      {"stable", " 1", "", true},
      {"dev", std::nullopt, "Dev build detected - console output enabled", false},
      {"dev", "1", "Console mode forced via VELMORA_CONSOLE=1", false},
      {"dev", "0", "Dev build detected - console output enabled", false},
      // Not a build channel: no identity (no root, no bootstrap) and a development build.
      {"nightly", std::nullopt, "Dev build detected - console output enabled", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel + " " + c.console.value_or("(unset)"));
    Bundle b;
    b.program("quenra");
    b.bundledManager();
    b.versionJson(standardRecord(c.channel));
    // The channel "nightly" has no root of its own, so an ordinary "stable" root is created
    // instead. A bootstrap that wrongly ran for it would then have a directory to work on.
    b.root(c.channel == "nightly" ? "stable" : c.channel);
    Env env = b.baseEnv();
    if (c.console) env["VELMORA_CONSOLE"] = *c.console;
    auto done = b.run({}, env);
    EXPECT_TRUE(done.exited(0)) << done.err;
    const std::string spawning = "Spawning: " + b.exeDir + "/quenra " + b.exeDir + "/../Resources/main.js\n";
    const std::string after = c.line.empty() ? "" : c.line + "\n";
    // The three pieces are searched as one string, so nothing may stand between them. This also
    // proves that a successful bootstrap prints nothing, because it runs before the spawn message.
    EXPECT_NE(done.err.find(spawning + after + "Child process spawned"), std::string::npos) << done.err;
    EXPECT_EQ(b.record("uninstall").has_value(), c.bootstrap);
  }
}

// A version record or build configuration that is a FIFO with a writer, or a
// link to a terminal, is read as an empty document would be: the launch and
// the uninstall hand-over end as they do with an empty file, never waiting.
TEST(Launch, StallingDocumentsReadAsEmpty) {
  using Make = void (test_support::StallingFiles::*)(const std::string&);
  struct Kind {
    const char* what;
    Make make;
  } kinds[] = {{"fifo with a writer", &test_support::StallingFiles::fifoWithWriter},
               {"link to a terminal", &test_support::StallingFiles::linkToTerminal}};
  // The first mode is a normal launch and the second an uninstall; both read the bundle's
  // documents, so each must cope with a stalling one.
  const std::vector<std::string> modes[] = {{}, {"--uninstall", "--quiet"}};
  // A bundle with both documents; `replace` then puts something in place of one.
  auto launch = [](Bundle& b, const std::vector<std::string>& args, const std::function<void()>& replace) {
    b.program("quenra");
    b.versionJson(standardRecord());
    b.buildJson(R"({"mainProcess":"quenra"})");
    b.installRecords(b.root());
    // The replacement comes after both documents were written normally, so just one of them is
    // abnormal, and before the start, so the launcher never sees the original.
    replace();
    pid_t pid = b.start(args, b.baseEnv());
    int status = 0;
    // Polling with WNOHANG turns a launcher stuck on its document into a test failure after the
    // limit of eventually(). A plain finish() would block for as long as the launcher does.
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    // start() gave the launcher a process group of its own, so the negative pid kills it together
    // with children still in that group. finish() can then reap it without hanging.
    if (!ended) {
      ::kill(-pid, SIGKILL);
      ADD_FAILURE() << "the launcher waits on its document";
      return b.finish(pid);
    }
    launcher_test::Finished f = b.finish(pid);  // already reaped: this only collects standard error
    // The poll above has already consumed the wait status. The waitpid in finish() therefore fails
    // and leaves the field at 0, which would pass for a clean exit if the saved status were not
    // put back.
    f.status = status;
    return f;
  };
  // Standard error with the bundle's own directory and process ids left out.
  auto dialogue = [](const Bundle& b, const launcher_test::Finished& f) {
    // Paths go first and digits second: a temporary path may itself contain digits and would no
    // longer be found once they were stripped. Digits are erased rather than masked because
    // process ids differ in length. Exit codes in the text vanish too, which is why the caller
    // compares the wait status separately.
    std::string e = f.err;
    for (auto at = e.find(b.tmp.path()); at != std::string::npos; at = e.find(b.tmp.path()))
      e.replace(at, b.tmp.path().size(), "<dir>");
    std::erase_if(e, [](char c) { return c >= '0' && c <= '9'; });
    return e;
  };
  for (const char* document : {"version.json", "build.json"}) {
    for (const auto& args : modes) {
      Bundle empty;
      // The run with an empty document is the yardstick for both stalling kinds, so no expected
      // text is spelled out here and a change in the launcher's wording does not break the test.
      auto want = launch(empty, args, [&] { test_support::writeFile(empty.resources + "/" + document, ""); });
      for (const auto& k : kinds) {
        SCOPED_TRACE(std::string(document) + ", " + k.what + ", " + std::to_string(args.size()) + " arguments");
        Bundle b;
        // Declared after the bundle, so it outlives the launch but is destroyed before the
        // bundle's temporary directory is.
        test_support::StallingFiles stalling;
        auto got = launch(b, args, [&] { (stalling.*k.make)(b.resources + "/" + document); });
        EXPECT_EQ(got.status, want.status) << got.err;
        EXPECT_EQ(dialogue(b, got), dialogue(empty, want));
        EXPECT_EQ(b.record("quenra").has_value(), empty.record("quenra").has_value());
        EXPECT_EQ(b.record("uninstall").has_value(), empty.record("uninstall").has_value());
      }
    }
  }
}

// A bootstrap runs unless both records are there as regular files; a symbolic link to a good
// manifest counts as missing. Whatever becomes of the bootstrap, the application starts and
// decides the exit status. A manager that exits with 1 and one that is killed give the same error
// name, and a missing manager gives FileNotFound.
TEST(Launch, BootstrapOfMissingInstallRecords) {
  const std::string warning = "Warning: could not bootstrap v2 install records: error.";
  struct Case {
    const char* what;
    bool manager = true;       // Contents/Resources/uninstall present
    bool installed = false;    // <root>/uninstall
    bool manifest = false;     // <root>/.velmora-uninstall.json as a regular file
    bool manifestLink = false; // ... as a symbolic link to one
    std::string mode;          // the bundled manager's behaviour
    bool runs;
    std::string failure;  // the warning's error name; empty: no warning
  } cases[] = {
      {"both records present", true, true, true, false, "", false, ""},
      {"only the manager present", true, true, false, false, "", true, ""},
      {"only the manifest present", true, false, true, false, "", true, ""},
      {"manifest is a symbolic link", true, true, false, true, "", true, ""},
      {"manager fails", true, false, false, false, "exit:1", true, "BootstrapInstallFailed"},
      {"manager killed", true, false, false, false, "signal:9", true, "BootstrapInstallFailed"},
      {"no bundled manager", false, false, false, false, "", false, "FileNotFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bundle b;
    b.program("quenra");
    if (c.manager) b.bundledManager();
    b.versionJson(standardRecord());
    const std::string root = b.root();
    // The two records are placed separately, not with installRecords(), so that each can be
    // missing alone.
    if (c.installed) launcher_test::copyProgram(launcher_test::kFakeChild, root + "/uninstall");
    if (c.manifest) test_support::writeFile(root + "/.velmora-uninstall.json", "{}");
    if (c.manifestLink) {
      test_support::writeFile(b.tmp / "manifest", "{}");
      ASSERT_EQ(::symlink((b.tmp / "manifest").c_str(), (root + "/.velmora-uninstall.json").c_str()), 0);
    }
    Env env = b.baseEnv();
    env["VELMORA_INSTALLER_UI_PREVIEW"] = "all";  // never reaches the manager
    if (!c.mode.empty()) env["FIXTURE_uninstall"] = c.mode;

    pid_t pid = b.start({}, env);
    auto done = b.finish(pid);
    EXPECT_TRUE(done.exited(0)) << done.err;
    auto app = b.record("quenra");
    ASSERT_TRUE(app.has_value()) << "the application starts in every case";
    auto boot = b.record("uninstall");
    ASSERT_EQ(boot.has_value(), c.runs);
    if (boot) {
      EXPECT_EQ(boot->args, (std::vector<std::string>{b.exeDir + "/../Resources/uninstall", "--bootstrap-install",
                                                      root, "--quiet"}));
      EXPECT_EQ(boot->cwd, b.exeDir);
      EXPECT_EQ(boot->pgid, pid) << "the bootstrap stays in the launcher's group";
      Env appEnv = app->env;
      // The erase must report 1, which proves that the preview variable did reach the application.
      // The comparison after it then shows that this variable is the only difference between the
      // two environments.
      EXPECT_EQ(appEnv.erase("VELMORA_INSTALLER_UI_PREVIEW"), 1u);
      EXPECT_EQ(boot->env, appEnv) << "the bootstrap gets the application's environment less the preview";
    }
    const std::string spawned = "Child process spawned with PID ";
    if (c.failure.empty()) {
      EXPECT_EQ(done.err.find(warning), std::string::npos) << done.err;
    } else {
      auto at = done.err.find(warning + c.failure + "\n");
      EXPECT_NE(at, std::string::npos) << done.err;
      // The warning has to come before the spawn message: the launcher waits for the manager to
      // end, and only then starts the application.
      EXPECT_LT(at, done.err.find(spawned));
    }
  }
}

// HOME ending in "/." names the same directory, but the launcher must pass the path on as it was
// built, without tidying it. A cleaned-up path would hide from the manager what it is to refuse.
// Element 2 of the arguments is the root, after the program and --bootstrap-install.
TEST(Launch, BootstrapGetsTheRootAsFormed) {
  Bundle b;
  b.program("quenra");
  b.bundledManager();
  b.versionJson(standardRecord());
  const std::string root = b.root();
  Env env = b.baseEnv();
  env["HOME"] = b.home + "/.";
  env["FIXTURE_uninstall"] = "exit:1";  // the manager refuses such a root
  auto done = b.run({}, env);
  EXPECT_TRUE(done.exited(0));
  auto boot = b.record("uninstall");
  ASSERT_TRUE(boot.has_value());
  EXPECT_EQ(boot->args.at(2), b.home + "/./Library/Application Support/com.example.test/stable");
  EXPECT_NE(done.err.find("error.BootstrapInstallFailed\n"), std::string::npos);
  EXPECT_TRUE(b.record("quenra").has_value());
}

// --- signals ----------------------------------------------------------------------

// True once no SIGINT is pending for the process: the launcher has taken it.
bool sigintTaken(pid_t pid) { return !test_support::sys::signalPending(pid, SIGINT); }

// Dead: reaped, or a zombie waiting for whoever inherited it.
bool gone(pid_t pid) {
  // The main process is the launcher's child, not the test's, so the test cannot wait for it with
  // waitpid and has to poll its state.
  return eventually([&] { return test_support::sys::ended(pid); });
}

// Holds a running launcher whose main process is ready for signals by the time the constructor
// returns. The install records are in place, so no bootstrap delays that. A test must release or
// kill the main process itself, since in a wait mode it does not end on its own.
struct SignalRun {
  Bundle b;
  pid_t launcher = -1;
  pid_t app = -1;

  explicit SignalRun(std::string mode) {
    b.program("quenra");
    b.versionJson(standardRecord());
    b.installRecords(b.root());
    Env env = b.baseEnv();
    env["FIXTURE_quenra"] = std::move(mode);
    launcher = b.start({}, env);
    // A fatal assertion returns from the function and cannot be used in a constructor, hence
    // EXPECT. If no record exists, value() on the next step throws and the test still stops.
    EXPECT_TRUE(eventually([&] { return b.ready("quenra"); }));
    app = b.record("quenra").value().pid;
  }
};

// Signals go to the launcher's pid alone, not to its group, so whatever the main process records
// was forwarded. The test waits for "15" before sending SIGHUP, because two signals pending
// together have no order to rely on.
TEST(Signals, TermAndHangUpReachTheMainProcess) {
  SignalRun r("wait:0");
  ::kill(r.launcher, SIGTERM);
  ASSERT_TRUE(eventually([&] { return r.b.signals("quenra") == "15\n"; }));
  ::kill(r.launcher, SIGHUP);
  ASSERT_TRUE(eventually([&] { return r.b.signals("quenra") == "15\n1\n"; }));
  r.b.release("quenra");
  auto done = r.b.finish(r.launcher);
  EXPECT_TRUE(done.exited(0)) << done.status;
  EXPECT_EQ(r.b.record("quenra")->pgid, r.launcher) << "the main process stays in the launcher's group";
}

TEST(Signals, NotForwardedWhileTheBootstrapRuns) {
  Bundle b;
  b.program("quenra");
  b.bundledManager();
  b.versionJson(standardRecord());
  b.root();
  Env env = b.baseEnv();
  env["FIXTURE_uninstall"] = "wait:0";
  env["FIXTURE_quenra"] = "wait:0";
  pid_t pid = b.start({}, env);
  ASSERT_TRUE(eventually([&] { return b.ready("uninstall"); }));
  ::kill(pid, SIGTERM);
  ::kill(pid, SIGHUP);
  b.release("uninstall");
  ASSERT_TRUE(eventually([&] { return b.ready("quenra"); }));
  EXPECT_EQ(b.signals("uninstall"), "");
  // Signals that arrive during the bootstrap are dropped, not saved for the application. The
  // SIGTERM sent next is the first one it sees, so its list reads "15" once.
  EXPECT_EQ(b.signals("quenra"), "");
  EXPECT_EQ(b.record("uninstall")->pgid, pid);
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return b.signals("quenra") == "15\n"; }));
  b.release("quenra");
  EXPECT_TRUE(b.finish(pid).exited(0));
}

// A single SIGINT neither ends the launcher nor changes its result: it goes on waiting and returns
// the application's own code 5, not 130.
TEST(Signals, OneInterruptThenTheMainProcessExits) {
  SignalRun r("wait:5");
  ::kill(r.launcher, SIGINT);
  ASSERT_TRUE(eventually([&] { return sigintTaken(r.launcher); }));
  r.b.release("quenra");
  auto done = r.b.finish(r.launcher);
  EXPECT_TRUE(done.exited(5)) << done.status;
  EXPECT_EQ(r.b.signals("quenra"), "") << "SIGINT is not forwarded";
}

TEST(Signals, SecondInterruptOrAlarmKillsTheGroup) {
  for (bool alarmFires : {false, true}) {
    SCOPED_TRACE(alarmFires ? "alarm" : "second SIGINT");
    SignalRun r("wait:0");
    ::kill(r.launcher, SIGINT);
    ASSERT_TRUE(eventually([&] { return sigintTaken(r.launcher); }));
    // Signal 0 delivers nothing and only tests that the process exists.
    EXPECT_EQ(::kill(r.app, 0), 0) << "one SIGINT leaves the main process running";
    // The ten-second alarm is stood in for by its signal.
    ::kill(r.launcher, alarmFires ? SIGALRM : SIGINT);
    auto done = r.b.finish(r.launcher);
    // The launcher belongs to the group it kills, so it dies by SIGKILL too and its wait status
    // shows a signal, not exit code 137. The main process is never released here, so its end can
    // only come from that kill.
    EXPECT_TRUE(WIFSIGNALED(done.status) && WTERMSIG(done.status) == SIGKILL) << done.status;
    EXPECT_TRUE(gone(r.app)) << "the main process dies with the group";
    EXPECT_EQ(r.b.signals("quenra"), "");
  }
}

// The alarm is fatal only after an interrupt. A SIGALRM from elsewhere must leave the launcher
// running and still forwarding signals.
TEST(Signals, AlarmWithoutInterruptKillsNothing) {
  SignalRun r("wait:0");
  ::kill(r.launcher, SIGALRM);
  ::kill(r.launcher, SIGTERM);  // handled after the alarm, so the launcher outlived it
  ASSERT_TRUE(eventually([&] { return r.b.signals("quenra") == "15\n"; }));
  r.b.release("quenra");
  auto done = r.b.finish(r.launcher);
  EXPECT_TRUE(done.exited(0)) << done.status;
}

// Calls the launcher's functions inside the test process, so child_pid can be read directly. It
// holds the pid from the start until the wait has returned. Once a child is reaped the system may
// give its number to another process, and a stale value would send forwarded signals there.
TEST(Signals, StoredPidIsClearedOnceTheMainProcessEnded) {
  Bundle b;
  b.program("main");
  base::platform::SpawnOptions spawn;
  spawn.argv = {b.exeDir + "/main"};
  auto pid = startMainProcess(spawn);
  ASSERT_TRUE(pid);
  EXPECT_EQ(child_pid.load(), *pid);
  auto status = waitForMainProcess(*pid);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->how, How::Exited);
  // A SIGTERM or SIGHUP from now on is sent nowhere, whoever gets the pid next.
  EXPECT_EQ(child_pid.load(), 0);
}

// Whatever the parent leaves behind, the launcher and everything it starts
// begin from a clean signal state.
TEST(Signals, CleanStateWhateverTheParentLeft) {
  using test_support::InheritedState;
  // Ignored signals, the blocked mask and a pending alarm all survive exec, so each case below
  // really reaches the launcher. SIGTERM is in this list: were it to stay blocked, it would remain
  // pending and the main process would never record "15".
  const std::vector<int> handled = {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGIO, SIGPIPE, SIGCHLD};
  struct Case {
    const char* what;
    InheritedState parent;
  } cases[] = {
      {"SIGCHLD ignored", {.ignoreSigchld = true}},
      {"handled signals blocked", {.blocked = handled}},
      {"an alarm pending", {.alarmSeconds = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bundle b;
    b.program("quenra");
    b.bundledManager();  // the records are missing: a bootstrap runs first
    b.versionJson(standardRecord());
    b.root();
    Env env = b.baseEnv();
    env["FIXTURE_quenra"] = "wait:3";
    // Taken before the start, so the one-second alarm falls due at least a second after this
    // moment. Sleeping until 1.5 s leaves half a second for a slow start.
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = b.start({}, env, c.parent);
    ASSERT_TRUE(eventually([&] { return b.ready("quenra"); }));
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(eventually([&] { return b.signals("quenra") == "15\n"; }));
    if (c.parent.alarmSeconds != 0) {
      // Past the moment the inherited alarm was due: the launcher lives on.
      std::this_thread::sleep_until(started + std::chrono::milliseconds(1500));
      int st = 0;
      // With WNOHANG, 0 means that the child is still running. A launcher killed by the alarm
      // would return its pid here.
      EXPECT_EQ(::waitpid(pid, &st, WNOHANG), 0) << st;
    }
    b.release("quenra");
    auto done = b.finish(pid);
    EXPECT_TRUE(done.exited(3)) << done.status;
    EXPECT_TRUE(done.err.ends_with("Child process exited with code: 3\n")) << done.err;
    // No warning means that the bootstrap's status was collected as well, which an ignored SIGCHLD
    // would otherwise have prevented.
    EXPECT_EQ(done.err.find("Warning"), std::string::npos) << done.err;
    for (const char* role : {"uninstall", "quenra"}) {
      auto rec = b.record(role);
      ASSERT_TRUE(rec.has_value()) << role;
      // Keeps only signals from the list above. The test runner may itself ignore or block others,
      // and those say nothing about the launcher.
      auto among = [&](const std::vector<int>& found) {
        std::vector<int> out;
        for (int sig : found)
          if (std::find(handled.begin(), handled.end(), sig) != handled.end()) out.push_back(sig);
        return out;
      };
      EXPECT_EQ(among(rec->ignored), std::vector<int>{}) << role;
      EXPECT_EQ(among(rec->blocked), std::vector<int>{}) << role;
    }
  }
}

}  // namespace
}  // namespace launcher

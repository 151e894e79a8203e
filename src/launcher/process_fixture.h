// Test-only: a throw-away application bundle around a copy of the real
// launcher, with the recording stand-in (tests/launcher_fixtures/fake_child)
// as its main process and uninstall managers, and a way to run the launcher in
// a process group of its own with standard error captured.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bundle_builder.h"
#include "support/process_runner.h"

namespace launcher_test {

inline const std::string kLauncherBinary = VELMORA_BUILD_DIR "/src/launcher/launcher";
inline const std::string kFakeChild = VELMORA_BUILD_DIR "/tests/launcher_fixtures/launcher_fake_child";

using Env = std::map<std::string, std::string>;

inline void copyProgram(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  fs::create_directories(fs::path(to).parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

// What a stand-in wrote about itself.
struct Record {
  pid_t pid = 0, pgid = 0;
  std::string cwd;
  std::vector<std::string> args;
  Env env;
  std::vector<int> ignored, blocked;  // its signal state as it started
};

inline std::optional<Record> readRecord(const std::string& path) {
  if (!test_support::exists(path)) return std::nullopt;
  Record r;
  std::string text = test_support::readFile(path);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    std::size_t sp = line.find(' ');
    std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "pid") r.pid = std::stoi(value);
    if (key == "pgid") r.pgid = std::stoi(value);
    if (key == "cwd") r.cwd = value;
    if (key == "arg") r.args.push_back(value);
    if (key == "ignored") r.ignored.push_back(std::stoi(value));
    if (key == "blocked") r.blocked.push_back(std::stoi(value));
    if (key == "env") {
      std::size_t eq = value.find('=');
      r.env[value.substr(0, eq)] = eq == std::string::npos ? "" : value.substr(eq + 1);
    }
  }
  return r;
}

// Polls until `done` holds; false after 30 s (a hung child, not a timing check).
template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 30000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct Finished {
  int status = 0;  // raw wait status of the launcher
  std::string err;  // its standard error
  bool exited(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  bool hasLine(std::string_view line) const {
    return ("\n" + err).find("\n" + std::string(line) + "\n") != std::string::npos;
  }
};

class Bundle {
 public:
  Bundle() {
    home = tmp / "home";
    app = tmp / "Applications/Test.app";
    exeDir = app + "/Contents/MacOS";
    resources = app + "/Contents/Resources";
    records = tmp / "records";
    test_support::makeDirs(home);
    test_support::makeDirs(resources);
    test_support::makeDirs(records);
    copyProgram(kLauncherBinary, exeDir + "/launcher");
  }

  // A recording stand-in at <exeDir>/<name> (quenra, saffrane, main).
  void program(std::string_view name) const { copyProgram(kFakeChild, exeDir + "/" + std::string(name)); }
  // The bundle's own manager, Contents/Resources/uninstall.
  void bundledManager() const { copyProgram(kFakeChild, resources + "/uninstall"); }
  void versionJson(std::string_view text) const { test_support::writeFile(resources + "/version.json", text); }
  void buildJson(std::string_view text) const { test_support::writeFile(resources + "/build.json", text); }

  // <home>/Library/Application Support/<identifier>/<rootName>, created.
  std::string root(std::string_view rootName = "stable", std::string_view identifier = "com.example.test") const {
    return test_support::makeInstallRoot(home, identifier, rootName);
  }
  // Both install records as regular files; the manager is a recording stand-in.
  void installRecords(const std::string& root) const {
    copyProgram(kFakeChild, root + "/uninstall");
    test_support::writeFile(root + "/.velmora-uninstall.json", "{}");
  }

  // The environment a launch gets unless a test changes it.
  Env baseEnv() const { return {{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"FIXTURE_DIR", records}}; }

  std::optional<Record> record(std::string_view role) const {
    return readRecord(records + "/" + std::string(role) + ".record");
  }
  std::string file(std::string_view name) const { return records + "/" + std::string(name); }
  std::string signals(std::string_view role) const {
    std::string p = file(std::string(role) + ".signals");
    return test_support::exists(p) ? test_support::readFile(p) : std::string();
  }
  void release(std::string_view role) const { test_support::writeFile(file(std::string(role) + ".release"), ""); }
  bool ready(std::string_view role) const { return test_support::exists(file(std::string(role) + ".ready")); }

  // Starts the launcher in a new process group, standard input from /dev/null,
  // standard error into a file; `parent` is what its parent leaves to it.
  pid_t start(const std::vector<std::string>& args, const Env& env,
              const test_support::InheritedState& parent = {}, const std::string& cwd = {}) {
    test_support::ProcessSpec command;
    command.program = exeDir + "/launcher";
    command.args = {command.program};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.env = env;
    command.cwd = cwd;
    command.inherited = parent;
    errPath_ = tmp / ("stderr-" + std::to_string(++launches_));
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = test_support::startProcess(command, {in, -1, err}, /*newProcessGroup=*/true);
    ::close(in);
    ::close(err);
    EXPECT_GT(pid, 0);
    return pid;
  }

  Finished finish(pid_t pid) const {
    Finished f;
    while (::waitpid(pid, &f.status, 0) < 0 && errno == EINTR) {
    }
    f.err = test_support::readFile(errPath_);
    return f;
  }

  Finished run(const std::vector<std::string>& args, const Env& env) { return finish(start(args, env)); }
  Finished run(const std::vector<std::string>& args = {}) { return run(args, baseEnv()); }

  test_support::TempDir tmp;
  std::string home, app, exeDir, resources, records;

 private:
  std::string errPath_;
  int launches_ = 0;
};

// The version record most tests use.
inline std::string standardRecord(std::string_view channel = "stable") {
  return test_support::jsonObject({{"identifier", test_support::jsonString("com.example.test")},
                                   {"channel", test_support::jsonString(channel)},
                                   {"name", test_support::jsonString("Test")},
                                   {"version", test_support::jsonString("1.0.0")}});
}

}  // namespace launcher_test

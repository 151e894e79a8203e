// Runs a real program for a test and collects its exit status and output.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
  int status = -1;  // exit code, or 128 + signal
  std::string out, err;
  // Lines of standard error, without their newlines.
  std::vector<std::string> errLines() const;
  std::string lastErrLine() const;
};

// What a careless parent can leave to a program across exec. The default is a
// clean state: nothing blocked, no alarm, SIGCHLD as this process has it.
struct InheritedState {
  bool ignoreSigchld = false;
  std::vector<int> blocked;   // signals blocked in the mask
  unsigned alarmSeconds = 0;  // an alarm left pending
  bool brokenStderr = false;  // standard error a pipe whose reader has gone
};

struct ProcessSpec {
  std::string program;             // path of the executable
  std::vector<std::string> args;   // argv; args[0] is the name the program sees
  std::map<std::string, std::string> env;  // the whole environment
  std::string cwd;                 // empty: inherit
  InheritedState inherited;
  // Also wait for every process the program leaves running (detached ones
  // included): a copy of this process adopts them, waits for all of them and
  // ends with the program's status. Safe to use from several threads at once.
  // Where the system cannot adopt orphans, only the program is waited for.
  bool waitForDescendants = false;
};

// Descriptors that become the program's standard streams (-1: this process's own).
struct Streams {
  int in = -1, out = -1, err = -1;
};

// Starts the program with fork and exec, so that the inherited state can be
// set up in between; in a process group of its own when asked. Returns -1
// after reporting a failure to start as a test failure.
pid_t startProcess(const ProcessSpec& command, Streams streams, bool newProcessGroup = false);

ProcessResult runProcess(const ProcessSpec& command);

// Root's powers hide faults that the programs' users meet (root writes into a
// read-only directory). Run as root, `body` runs in a forked child as an
// ordinary user (uid 65534, nobody on Linux), whose failed expectations print
// there and fail the test here. It runs in this process when this is not
// root, or when that user cannot reach the build tree or write into TMPDIR
// (or /tmp). The child has
// only the calling thread: `body` starts its own servers.
void asOrdinaryUser(const std::function<void()>& body);

}  // namespace test_support

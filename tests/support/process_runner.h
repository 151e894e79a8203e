// Runs a real program for a test and collects its exit status and output.
#pragma once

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

struct ProcessSpec {
  std::string program;             // path of the executable
  std::vector<std::string> args;   // argv; args[0] is the name the program sees
  std::map<std::string, std::string> env;  // the whole environment
  std::string cwd;                 // empty: inherit
};

ProcessResult runProcess(const ProcessSpec& command);

}  // namespace test_support

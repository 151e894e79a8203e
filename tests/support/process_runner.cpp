/*
 * Starts a program with posix_spawn, waits for it to end and returns its status together with what
 * it wrote. Standard output and standard error each go to an unnamed temporary file, and both are
 * read back only after the child has ended, so a child with much output cannot stall on a full
 * pipe.
 */
#include "support/process_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace test_support {

std::vector<std::string> ProcessResult::errLines() const {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : err) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // Text after the last newline still counts as a line: "a\nb" gives two lines, "a\n" one.
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::string ProcessResult::lastErrLine() const {
  auto lines = errLines();
  return lines.empty() ? std::string() : lines.back();
}

// The child writes through a duplicate of this descriptor and so moves the shared offset; without
// the rewind the read would start at the end.
static std::string slurp(int fd) {
  std::string s;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

ProcessResult runProcess(const ProcessSpec& command) {
  ProcessResult res;
  FILE* outF = std::tmpfile();
  FILE* errF = std::tmpfile();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fileno(outF), 1);
  posix_spawn_file_actions_adddup2(&fa, fileno(errF), 2);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, command.cwd.c_str());

  std::vector<std::string> envStrings;
  for (auto& [k, v] : command.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // These pointers reach into envStrings, so it must be complete by now: a later push_back could
  // move the strings.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, command.program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << command.program << ": " << rc;
    std::fclose(outF);
    std::fclose(errF);
    return res;
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137.
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  res.out = slurp(fileno(outF));
  res.err = slurp(fileno(errF));
  std::fclose(outF);
  std::fclose(errF);
  return res;
}

}  // namespace test_support

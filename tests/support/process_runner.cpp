#include "support/process_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/bundle_builder.h"
#include "support/installer_builder.h"
#include "support/system.h"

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

pid_t startProcess(const ProcessSpec& command, Streams streams, bool newProcessGroup) {
  // Everything the child needs is made here: after fork it only makes calls
  // that are safe in a copy of a threaded process.
  std::vector<std::string> envStrings;
  for (auto& [k, v] : command.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const InheritedState& state = command.inherited;
  sigset_t mask;
  sigemptyset(&mask);
  for (int s : state.blocked) sigaddset(&mask, s);

  int broken[2] = {-1, -1};
  if (state.brokenStderr) {
    if (::pipe(broken) != 0) {
      ADD_FAILURE() << "pipe: " << errno;
      return -1;
    }
    ::close(broken[0]);
    streams.err = broken[1];
  }
  int report[2];  // carries errno when the child cannot exec
  if (::pipe(report) != 0) {
    ADD_FAILURE() << "pipe: " << errno;
    return -1;
  }
  ::fcntl(report[1], F_SETFD, FD_CLOEXEC);

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (newProcessGroup) ::setpgid(0, 0);
    if (command.waitForDescendants) {
      (void)sys::adoptOrphans();
      const pid_t program = ::fork();
      if (program < 0) {
        int err = errno;
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
      }
      if (program > 0) {
        ::close(report[1]);
        int code = 127, st = 0;
        for (pid_t w; (w = ::waitpid(-1, &st, 0)) > 0 || errno == EINTR;) {
          if (w == program) code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        ::_exit(code);
      }
    }
    const int fds[3] = {streams.in, streams.out, streams.err};
    for (int i = 0; i < 3; ++i) {
      if (fds[i] == i) {
        ::fcntl(i, F_SETFD, 0);
      } else if (fds[i] >= 0) {
        ::dup2(fds[i], i);
      }
    }
    int err = 0;
    if (!command.cwd.empty() && ::chdir(command.cwd.c_str()) != 0) err = errno;
    if (err == 0) {
      if (state.ignoreSigchld) ::signal(SIGCHLD, SIG_IGN);
      ::sigprocmask(SIG_SETMASK, &mask, nullptr);
      if (state.alarmSeconds != 0) ::alarm(state.alarmSeconds);
      ::execve(command.program.c_str(), argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  if (broken[1] >= 0) ::close(broken[1]);
  if (pid < 0) {
    ::close(report[0]);
    ADD_FAILURE() << "fork: " << errno;
    return -1;
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << "cannot start " << command.program << ": " << err;
    return -1;
  }
  return pid;
}

ProcessResult runProcess(const ProcessSpec& command) {
  ProcessResult res;
  FILE* outF = std::tmpfile();
  FILE* errF = std::tmpfile();
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = startProcess(command, {in, fileno(outF), fileno(errF)});
  ::close(in);
  if (pid > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    res.out = slurp(fileno(outF));
    res.err = slurp(fileno(errF));
  }
  std::fclose(outF);
  std::fclose(errF);
  return res;
}

void asOrdinaryUser(const std::function<void()>& body) {
  constexpr int kUnreachable = 77;
  constexpr uid_t kNobody = 65534;
  if (::geteuid() == 0) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string tmp = tempParent();
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
          ::access(tmp.c_str(), W_OK | X_OK) != 0 || ::access(extractorPath().c_str(), R_OK | X_OK) != 0)
        ::_exit(kUnreachable);
      body();
      std::fflush(nullptr);
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != kUnreachable) {
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "failed as the ordinary user (see above)";
      return;
    }
  }
  body();
}

}  // namespace test_support

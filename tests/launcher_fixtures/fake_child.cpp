// Stand-in for every program the launcher starts (the runtimes, a native `main`,
// the uninstall manager). Its role is the last component of argv[0].
//
// Without FIXTURE_DIR it exits 0 at once. Otherwise it writes
// $FIXTURE_DIR/<role>.record (pid, process group, working directory, arguments,
// environment, the signals it found ignored or blocked) and then does what
// FIXTURE_<role> says:
//   (unset)    exit 0
//   exit:N     exit N
//   signal:S   die of signal S
//   wait:N     record each SIGTERM, SIGHUP and SIGINT in <role>.signals, create
//              <role>.ready, and exit N once <role>.release exists
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

static int signalsFd = -1;

static void recordSignal(int signo) {
  char buf[4];
  size_t n = 0;
  if (signo >= 10) buf[n++] = static_cast<char>('0' + signo / 10);
  buf[n++] = static_cast<char>('0' + signo % 10);
  buf[n++] = '\n';
  (void)!::write(signalsFd, buf, n);
}

static void writeFile(const std::string& path, const std::string& data) {
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::_Exit(97);
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::_Exit(97);
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) std::_Exit(97);
}

int main(int argc, char** argv) {
  const char* dir = std::getenv("FIXTURE_DIR");
  if (dir == nullptr) return 0;
  std::string role = argv[0];
  if (auto slash = role.rfind('/'); slash != std::string::npos) role.erase(0, slash + 1);
  const std::string base = std::string(dir) + "/" + role;

  std::string record = "pid " + std::to_string(::getpid()) + "\npgid " + std::to_string(::getpgrp()) + "\n";
  char cwd[4096];
  record += std::string("cwd ") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  for (int i = 0; i < argc; ++i) record += std::string("arg ") + argv[i] + "\n";
  for (char** e = environ; *e != nullptr; ++e) record += std::string("env ") + *e + "\n";
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int s = 1; s < 32; ++s) {
    struct sigaction sa {};
    if (::sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) record += "ignored " + std::to_string(s) + "\n";
    if (sigismember(&mask, s) == 1) record += "blocked " + std::to_string(s) + "\n";
  }
  writeFile(base + ".record", record);

  const char* mode = std::getenv(("FIXTURE_" + role).c_str());
  if (mode == nullptr) return 0;
  if (std::strncmp(mode, "exit:", 5) == 0) return std::atoi(mode + 5);
  if (std::strncmp(mode, "signal:", 7) == 0) {
    int s = std::atoi(mode + 7);
    ::signal(s, SIG_DFL);
    ::kill(::getpid(), s);
    return 96;
  }
  if (std::strncmp(mode, "wait:", 5) == 0) {
    signalsFd = ::open((base + ".signals").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (signalsFd < 0) return 97;
    struct sigaction sa {};
    sa.sa_handler = recordSignal;
    for (int s : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(s, &sa, nullptr);
    writeFile(base + ".ready", "");
    const std::string release = base + ".release";
    // Bounded so that a broken test never leaves it behind for long.
    for (int i = 0; i < 60000; ++i) {
      if (::access(release.c_str(), F_OK) == 0) return std::atoi(mode + 5);
      ::usleep(1000);
    }
    return 98;
  }
  return 95;
}

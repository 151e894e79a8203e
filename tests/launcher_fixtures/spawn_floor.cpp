// The least a launcher can do: start <own directory>/main and wait for it. The
// benchmark times it beside the launcher to show what one more process costs
// on the machine at hand, so it stays a plain C program that loads nothing
// but the C library. The benchmark starts it by its absolute path.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

int main(int, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  if (slash == nullptr) return 1;
  char path[1100];
  int n = std::snprintf(path, sizeof path, "%.*smain", static_cast<int>(slash - argv[0] + 1), argv[0]);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return 1;
  char* args[] = {path, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path, nullptr, nullptr, args, environ) != 0) return 1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The least a launcher can do: start <own directory>/main and wait for it. The
// benchmark times it beside the launcher to show what one more process costs
// on the machine at hand.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

int main() {
  char path[1100];
  ssize_t n = ::readlink("/proc/self/exe", path, 1024);
  if (n <= 0) return 1;
  path[n] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return 1;
  std::strcpy(slash + 1, "main");
  char* argv[] = {path, nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The least a launcher can do: start <own directory>/main and wait for it. The
// benchmark times it beside the launcher to show what one more process costs
// on the machine at hand.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/platform.h"

extern char** environ;

int main() {
  // Found the way the launcher finds itself.
  auto self = base::platform::executablePath();
  if (!self) return 1;
  std::string path = self->substr(0, self->rfind('/') + 1) + "main";
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return 1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The sample application's native main process: says hello and shows what its
// launcher gave it.
#include <cstdio>
#include <cstdlib>

int main() {
  const char* root = std::getenv("VELMORA_INSTALL_ROOT_NAME");
  const char* pid = std::getenv("VELMORA_LAUNCHER_PID");
  std::printf("Hello from the Velmora demo application (install root name: %s, launcher pid: %s)\n",
              root != nullptr ? root : "(none)", pid != nullptr ? pid : "(none)");
  return 0;
}

// The sample application's native main process: says hello, tells which
// version it is (from the version record of its own bundle) and shows what its
// launcher gave it.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The launcher starts us as <bundle>/Contents/MacOS/main. A plain text search
// is enough for the sample's own, compact version record.
std::string bundleVersion(const char* argv0) {
  std::string self = argv0 != nullptr ? argv0 : "";
  std::size_t slash = self.rfind('/');
  std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
  std::ifstream in(dir + "/../Resources/version.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string key = "\"version\":\"";
  std::size_t at = text.find(key);
  if (at == std::string::npos) return "(unknown)";
  at += key.size();
  std::size_t end = text.find('"', at);
  return end == std::string::npos ? "(unknown)" : text.substr(at, end - at);
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("VELMORA_INSTALL_ROOT_NAME");
  const char* pid = std::getenv("VELMORA_LAUNCHER_PID");
  std::printf("Hello from the Velmora demo application %s (install root name: %s, launcher pid: %s)\n",
              bundleVersion(argc > 0 ? argv[0] : nullptr).c_str(), root != nullptr ? root : "(none)",
              pid != nullptr ? pid : "(none)");
  return 0;
}

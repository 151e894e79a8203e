// Linux stand-in for the program that opens an application bundle: starts the
// bundle's launcher in a session of its own with the streams given to us, and
// returns without waiting for it.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/platform.h"

int main(int argc, char** argv) {
  std::string_view bundle;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-n") continue;  // a new instance is what we always start
    if (!bundle.empty() || a.empty() || a.front() == '-') {
      base::log::line("usage: open [-n] <bundle>");
      return 1;
    }
    bundle = a;
  }
  if (bundle.empty()) {
    base::log::line("usage: open [-n] <bundle>");
    return 1;
  }

  base::platform::SpawnOptions opts;
  opts.argv = {base::fs::joinPath(bundle, "Contents/MacOS/launcher")};
  opts.detached = true;
  auto pid = base::platform::spawn(opts);
  if (!pid) {
    base::log::line("open: cannot open " + std::string(bundle) + ": " +
                    std::string(base::errorName(pid.error())));
    return 1;
  }
  return 0;
}

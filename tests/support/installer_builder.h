// Real installer bundles for end-to-end tests and the demo: a sample
// application made from the built launcher and extractor, archived with GNU
// tar and zstd, wrapped in an installer bundle around a copy of the extractor.
#pragma once

#include <string>
#include <vector>

namespace test_support {

std::string buildDir();
std::string extractorPath();
std::string launcherPath();
std::string toolsDir();  // the stand-in `open` and `xattr`

struct SampleApp {
  std::string identifier = "com.example.demo";
  std::string name = "Demo";
  std::string channel = "stable";
  std::string version = "1.0.0";
  std::string hash = "h1";
  std::string mainProcess = "rust";  // build.json; "" writes no build.json
  // Contents/MacOS/main; prints a line by default.
  std::string mainScript = "#!/bin/sh\necho \"Demo main is running\"\n";
};

// "<name>.app" for stable, "<name>-<channel>.app" otherwise.
std::string bundleFileName(const SampleApp& app);

// Creates <parent>/<bundleFileName(app)> and returns its path.
std::string makeSampleApp(const std::string& parent, const SampleApp& app);

// Archives <parent>/<top> (run from inside `parent`) into `out` as tar.zst.
// `tarFormat` is GNU tar's --format (gnu, ustar, pax).
void makeTarZst(const std::string& parent, const std::string& top, const std::string& out,
                const std::string& tarFormat = "gnu", const std::string& zstdArgs = "-q -3");

// The installer bundle at `path`: Contents/MacOS/<exeName> (a copy of the
// extractor), Contents/Resources/metadata.json with `metadataJson` and the
// archive copied in as Contents/Resources/<hash>.tar.zst. Returns `path`.
std::string makeInstallerBundle(const std::string& path, const std::string& metadataJson,
                                const std::string& archive, const std::string& hash,
                                const std::string& exeName = "Installer");

// metadata.json for an app.
std::string metadataFor(const SampleApp& app);

// Everything under `root` (relative paths, sorted), with "/" after directories
// and " -> target" after links.
std::vector<std::string> listTree(const std::string& root);
// The same, with the size and SHA-256 of every regular file after its name.
std::vector<std::string> treeSnapshot(const std::string& root);

// Runs a shell command line; fails the test when it exits non-zero.
void shell(const std::string& command);
std::string shellQuote(const std::string& s);

}  // namespace test_support

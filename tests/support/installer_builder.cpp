#include "support/installer_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "support/bundle_builder.h"

namespace test_support {

#ifndef VELMORA_BUILD_DIR_FOR_SUPPORT
#define VELMORA_BUILD_DIR_FOR_SUPPORT ""
#endif

std::string buildDir() {
  // A non-empty environment value wins over the directory compiled in.
  if (const char* d = std::getenv("VELMORA_BUILD_DIR"); d != nullptr && *d != '\0') return d;
  return VELMORA_BUILD_DIR_FOR_SUPPORT;
}
std::string extractorPath() { return buildDir() + "/src/extractor/extractor"; }
std::string launcherPath() { return buildDir() + "/src/launcher/launcher"; }
std::string toolsDir() { return buildDir() + "/tools"; }

// Inside single quotes only the quote itself is special, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

void shell(const std::string& command) {
  // system returns a wait status, so exit code 1 shows up as 256 on Linux. ASSERT_EQ leaves only
  // this function; the caller runs on after a failure.
  int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << command;
}

std::string bundleFileName(const SampleApp& app) {
  return (app.channel == "stable" ? app.name : app.name + "-" + app.channel) + ".app";
}

std::string metadataFor(const SampleApp& app) {
  return jsonObject({{"identifier", jsonString(app.identifier)},
                     {"name", jsonString(app.name)},
                     {"channel", jsonString(app.channel)},
                     {"hash", jsonString(app.hash)}});
}

std::string makeSampleApp(const std::string& parent, const SampleApp& app) {
  std::string bundle = parent + "/" + bundleFileName(app);
  makeDirs(bundle + "/Contents/MacOS");
  makeDirs(bundle + "/Contents/Resources");
  writeFile(bundle + "/Contents/MacOS/launcher", readFile(launcherPath()), 0755);
  writeFile(bundle + "/Contents/MacOS/main", app.mainScript, 0755);
  writeFile(bundle + "/Contents/Resources/uninstall", readFile(extractorPath()), 0755);
  writeFile(bundle + "/Contents/Resources/version.json",
            jsonObject({{"identifier", jsonString(app.identifier)},
                        {"channel", jsonString(app.channel)},
                        {"version", jsonString(app.version)},
                        {"hash", jsonString(app.hash)},
                        {"name", jsonString(app.name)},
                        {"displayName", jsonString(app.name)}}));
  if (!app.mainProcess.empty())
    writeFile(bundle + "/Contents/Resources/build.json",
              jsonObject({{"mainProcess", jsonString(app.mainProcess)}}));
  return bundle;
}

void makeTarZst(const std::string& parent, const std::string& top, const std::string& out,
                const std::string& tarFormat, const std::string& zstdArgs) {
  // The cd affects only the child shell, and it makes the archived names begin with top. A
  // relative out is therefore resolved under parent. zstdArgs stays unquoted so that it can carry
  // several options.
  shell("cd " + shellQuote(parent) + " && tar --format=" + tarFormat + " -cf - " + shellQuote(top) +
        " | zstd " + zstdArgs + " -o " + shellQuote(out) + " -f");
}

std::string makeInstallerBundle(const std::string& path, const std::string& metadataJson,
                                const std::string& archive, const std::string& hash,
                                const std::string& exeName) {
  makeDirs(path + "/Contents/MacOS");
  makeDirs(path + "/Contents/Resources");
  writeFile(path + "/Contents/MacOS/" + exeName, readFile(extractorPath()), 0755);
  writeFile(path + "/Contents/Resources/metadata.json", metadataJson);
  // An empty archive path gives a bundle with metadata but no archive.
  if (!archive.empty())
    writeFile(path + "/Contents/Resources/" + hash + ".tar.zst", readFile(archive));
  return path;
}

std::vector<std::string> listTree(const std::string& root) {
  namespace stdfs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms do not throw for a missing root; the list just comes back empty.
  for (auto it = stdfs::recursive_directory_iterator(root, ec); it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    // Links are tested first because is_directory follows them, and a link to a directory would
    // otherwise be listed as a directory.
    if (it->is_symlink(ec)) {
      out.push_back(rel + " -> " + stdfs::read_symlink(it->path(), ec).string());
    } else if (it->is_directory(ec)) {
      out.push_back(rel + "/");
    } else {
      out.push_back(rel);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> treeSnapshot(const std::string& root) {
  std::vector<std::string> out;
  for (auto& rel : listTree(root)) {
    struct stat st {};
    std::string p = root + "/" + rel;
    if (rel.back() != '/' && rel.find(" -> ") == std::string::npos && ::lstat(p.c_str(), &st) == 0 &&
        S_ISREG(st.st_mode)) {
      rel += " " + std::to_string(st.st_size) + " " + base::toHex(base::Sha256::of(readFile(p)));
    }
    out.push_back(rel);
  }
  return out;
}

}  // namespace test_support

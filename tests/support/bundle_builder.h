// Test fixtures for installed trees: a temporary directory, application
// bundles with a version record and a manager copy, and install roots under a
// temporary home. Plain files only; nothing here calls the code under test.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

// Where tests make their temporary files: TMPDIR, or /tmp when it is unset or empty.
std::string tempParent();

// A fresh directory under tempParent(), its path with links resolved;
// removed with its tree (made writable first) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// A fixture of type T made once per test program, on first use, and shared by
// all its tests and their threads: never destroyed while a test runs, and
// destroyed (its temporary folders removed with it) when the program exits.
// A forked child that calls exit() leaves it alone.
template <class T>
T& programFixture() {
  static T* const made = new T;
  static const pid_t owner = ::getpid();
  [[maybe_unused]] static const int registered = std::atexit([] {
    if (::getpid() == owner) delete made;
  });
  return *made;
}

// mkdir -p.
void makeDirs(const std::string& path, mode_t mode = 0755);
// Writes `content` to `path` (parents created), replacing it, with `mode`.
void writeFile(const std::string& path, std::string_view content, mode_t mode = 0644);
std::string readFile(const std::string& path);
bool exists(const std::string& path);  // lstat succeeds
void removeTree(const std::string& path);

// A JSON string literal with standard escaping (bytes from 0x80 up unchanged).
std::string jsonString(std::string_view s);
// One JSON object; each value is raw JSON text (use jsonString for strings).
std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& members);

// An object's members as (key, raw JSON value), for documents that tests vary.
using JsonMembers = std::vector<std::pair<std::string, std::string>>;
// A copy with the member's value replaced, or the member appended when absent.
JsonMembers withMember(JsonMembers m, const std::string& key, const std::string& raw);
JsonMembers withoutMember(JsonMembers m, const std::string& key);

// n deterministic pseudo-random bytes (xorshift from `seed`).
std::string pseudoRandomBytes(std::size_t n, unsigned seed);

struct BundleSpec {
  std::string identifier = "com.example.app";
  std::string name = "Example";
  std::string channel = "stable";
  std::string version = "1.0.0";
  std::optional<std::string> hash = "abc123";
  std::optional<std::string> displayName;
  std::string managerContent = "#!/bin/sh\nexit 0\n";  // Contents/Resources/uninstall
};

// The version record text of a bundle description (string members only).
std::string versionJsonFor(const BundleSpec& desc);

// Creates <path> as an app bundle: Contents/MacOS/launcher,
// Contents/Resources/version.json and Contents/Resources/uninstall (0755).
// Returns `path`.
std::string makeAppBundle(const std::string& path, const BundleSpec& desc);

// Creates <home>/Library/Application Support/<identifier>/<rootName> and returns it.
std::string makeInstallRoot(const std::string& home, std::string_view identifier,
                            std::string_view rootName);

}  // namespace test_support

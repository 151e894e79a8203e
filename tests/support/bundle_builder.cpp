/*
 * Builds and removes the file trees that tests work on, and composes the JSON text that goes into
 * them. A bundle is made by turning its description into a version record through the JSON helpers
 * and writing it with writeFile, which creates parent directories through makeDirs. Failed system
 * calls while building throw with the errno text, so a broken fixture stops the test early;
 * removal ignores errors, since it runs from a destructor.
 */
#include "support/bundle_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace {

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Works relative to an open directory and does not follow links, so a link inside the tree is
// itself removed and its target stays untouched. Directories are first made accessible with mode
// 0700, as a test may have left them read-only.
void removeTreeAt(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dir, name, 0);
    return;
  }
  ::fchmodat(dir, name, 0700, 0);
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // On success the stream owns fd and closedir closes it; fd is closed directly only when
    // fdopendir fails.
    DIR* d = ::fdopendir(fd);
    if (d != nullptr) {
      // Names are collected before anything is deleted, because POSIX leaves open what readdir
      // returns for entries removed during the scan.
      std::vector<std::string> names;
      while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      }
      for (const auto& n : names) removeTreeAt(::dirfd(d), n.c_str());
      ::closedir(d);
    } else {
      ::close(fd);
    }
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

std::string tempParent() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

TempDir::TempDir() {
  std::string templ = tempParent() + "/velmora-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so templ holds the real directory name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) die("mkdtemp");
  char resolved[PATH_MAX];
  // Resolving links lets tests compare paths with what getcwd reports in a child; on macOS, for
  // example, /tmp is a link to /private/tmp.
  if (::realpath(templ.c_str(), resolved) == nullptr) die("realpath");
  path_ = resolved;
}

TempDir::~TempDir() { removeTree(path_); }

// Creates each prefix in turn: for "/a/b" the empty prefix is skipped, then "/a" and "/a/b" are
// made. An existing prefix is accepted and keeps its mode.
void makeDirs(const std::string& path, mode_t mode) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > 0) {
      std::string prefix = path.substr(0, j);
      if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) die("mkdir " + prefix);
    }
    i = j + 1;
  }
}

void writeFile(const std::string& path, std::string_view content, mode_t mode) {
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) makeDirs(path.substr(0, slash));
  // The mode given to open counts only for a new file and is narrowed by the umask, so fchmod sets
  // it again at the end. O_NOFOLLOW makes the call fail if the path itself is a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) die("open " + path);
  std::size_t off = 0;
  // write may take fewer bytes than asked, so the loop continues from the offset reached.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      ::close(fd);
      die("write " + path);
    }
    off += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void removeTree(const std::string& path) { removeTreeAt(AT_FDCWD, path.c_str()); }

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and fall
  // into the control-character branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string jsonObject(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out += ",";
    first = false;
    out += jsonString(k) + ":" + v;
  }
  out += "}";
  return out;
}

std::string versionJsonFor(const BundleSpec& desc) {
  std::vector<std::pair<std::string, std::string>> m = {
      {"identifier", jsonString(desc.identifier)},
      {"name", jsonString(desc.name)},
      {"channel", jsonString(desc.channel)},
      {"version", jsonString(desc.version)},
  };
  if (desc.hash) m.emplace_back("hash", jsonString(*desc.hash));
  if (desc.displayName) m.emplace_back("displayName", jsonString(*desc.displayName));
  return jsonObject(m);
}

std::string makeAppBundle(const std::string& path, const BundleSpec& desc) {
  writeFile(path + "/Contents/MacOS/launcher", "#!/bin/sh\nexit 0\n", 0755);
  writeFile(path + "/Contents/Resources/version.json", versionJsonFor(desc));
  writeFile(path + "/Contents/Resources/uninstall", desc.managerContent, 0755);
  return path;
}

std::string makeInstallRoot(const std::string& home, std::string_view identifier, std::string_view rootName) {
  std::string root = home + "/Library/Application Support/" + std::string(identifier) + "/" + std::string(rootName);
  makeDirs(root);
  return root;
}

// Replaces only the first member with this key and keeps its position, whereas withoutMember drops
// every match.
JsonMembers withMember(JsonMembers m, const std::string& key, const std::string& raw) {
  for (auto& [k, v] : m) {
    if (k == key) {
      v = raw;
      return m;
    }
  }
  m.emplace_back(key, raw);
  return m;
}

JsonMembers withoutMember(JsonMembers m, const std::string& key) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return m;
}

std::string pseudoRandomBytes(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Unsigned arithmetic wraps, so a seed gives the same bytes on each run. Seed 0 starts at x = 1;
  // the first round makes it 0x2001, then 0x42021, and the low byte 0x21 is stored.
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace test_support

/*
 * Makes the benchmark's input in two forms: a file tree on disk and a tar image in memory. One
 * seeded generator decides the tree's shape, sizes, contents and links, directories first, then
 * files, then links, because later stages pick from the lists that earlier ones filled. A second
 * pass can walk a finished tree and overwrite parts of chosen files, with a generator of its own.
 * The tar image uses neither randomness nor the file system. A refused system call ends the
 * process and leaves what was already written in place.
 */
#include "corpus.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "support/tar_builder.h"

namespace bench {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "velmora_bench: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

class Rng {
 public:
  // A zero state would yield zeros for ever, since shifts and xors cannot leave it; the + 1 turns
  // seed 0 into state 1.
  explicit Rng(std::uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1Dull;
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
  // can be 0 but never 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  // n must not be 0, as the remainder would then divide by zero.
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Log-uniform in [lo, hi).
  std::uint64_t logUniform(std::uint64_t lo, std::uint64_t hi) {
    // lo must be at least 1 for a finite logarithm. For the range 1 to 4096 a draw of 0.5 gives
    // about 64, so half the results lie below that.
    double l = std::log(static_cast<double>(lo)), h = std::log(static_cast<double>(hi));
    return static_cast<std::uint64_t>(std::exp(l + unit() * (h - l)));
  }

 private:
  std::uint64_t s_;
};

// An existing directory counts as a failure too, so a tree is never merged into an older one.
void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) die("mkdir " + path);
}

// buf is scratch space that the caller reuses between files; it must not be empty, or the loop
// would make no progress. A size of 0 creates an empty file and draws nothing from rng.
void writeContent(const std::string& path, std::uint64_t size, Rng& rng, std::vector<char>& buf, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) die("create " + path);
  while (size != 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buf.size()));
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t v = rng.next();
      // The last word is cut to fit: with n = 13 the copies are 8 and then 5 bytes, though a whole
      // word is drawn each time.
      std::memcpy(buf.data() + i, &v, std::min<std::size_t>(8, n - i));
    }
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) die("write " + path);
    size -= n;
  }
  if (::close(fd) != 0) die("close " + path);
}

// Concatenation without operator+ on temporaries (which g++ 12 warns about
// falsely at -O3).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s.append(p);
  return s;
}

void symlinkAt(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) die("symlink " + path);
}

}  // namespace

CorpusStats generateCorpus(const std::string& parent, const std::string& name, const CorpusOptions& options) {
  // Every choice below comes from this one sequence, so adding, dropping or reordering a draw
  // changes all that follows for the same seed.
  Rng rng(options.seed);
  CorpusStats stats;
  const std::string root = parent + "/" + name;
  makeDir(root);
  makeDir(root + "/Contents");

  // Directories: each new one under a random earlier one, depth at most 8.
  struct Dir {
    std::string path;
    int depth;
  };
  // The root itself is not listed, so it receives no files and is not counted in the statistics.
  std::vector<Dir> dirs = {{root + "/Contents", 1}};
  for (const char* top : {"MacOS", "Resources", "Frameworks", "PlugIns"}) {
    dirs.push_back({root + "/Contents/" + top, 2});
    makeDir(dirs.back().path);
  }
  // 20,000 files give 1,000 directories; 40 files would give 2 and are raised to 8, of which five
  // exist already.
  const std::uint64_t dirCount = std::max<std::uint64_t>(options.files / 20, 8);
  while (dirs.size() < dirCount) {
    // This reference dies when push_back reallocates the vector, so path and depth are copied into
    // d first.
    const Dir& up = dirs[rng.below(dirs.size())];
    if (up.depth >= 8) continue;
    std::string leaf = cat({rng.below(10) == 0 ? "r\xC3\xA9sum\xC3\xA9-" : "dir-", std::to_string(dirs.size())});
    Dir d{cat({up.path, "/", leaf}), up.depth + 1};
    makeDir(d.path);
    dirs.push_back(std::move(d));
  }

  // Sizes: mostly small, a long tail up to several MB, scaled to the total.
  std::vector<std::uint64_t> sizes(options.files);
  std::uint64_t raw = 0;
  for (auto& s : sizes) {
    double r = rng.unit();
    if (r < 0.04) s = 0;
    else if (r < 0.60) s = rng.logUniform(1, 4096);
    else if (r < 0.94) s = rng.logUniform(4096, 65536);
    else if (r < 0.997) s = rng.logUniform(65536, 512 * 1024);
    else s = rng.logUniform(512 * 1024, 6 * 1024 * 1024);
    raw += s;
  }
  const double scale = raw == 0 ? 1.0 : static_cast<double>(options.bytes) / static_cast<double>(raw);
  std::vector<char> buf(1 << 20);
  std::vector<std::string> files;
  files.reserve(options.files);
  for (std::uint64_t i = 0; i < options.files; ++i) {
    // Empty files stay empty and others keep at least one byte, whatever the scale. Rounding and
    // the 8 MiB cap make the total approximate.
    std::uint64_t size = sizes[i] == 0 ? 0
                                       : std::clamp<std::uint64_t>(
                                             static_cast<std::uint64_t>(static_cast<double>(sizes[i]) * scale), 1,
                                             8ull << 20);
    const Dir& d = dirs[rng.below(dirs.size())];
    // One name in fifty is longer than a plain tar header holds.
    std::string leaf = cat({rng.below(50) == 0 ? std::string(110, 'l') : "file", "-", std::to_string(i)});
    std::string path = cat({d.path, "/", leaf, ".dat"});
    writeContent(path, size, rng, buf, rng.below(8) == 0 ? 0755 : 0644);
    files.push_back(std::move(path));
    stats.bytes += size;
  }
  stats.files = files.size();

  // Frameworks with the usual chain of links through Versions/Current.
  for (int f = 0; f < 25; ++f) {
    const std::string n = std::to_string(f);
    const std::string fw = cat({root, "/Contents/Frameworks/F", n, ".framework"});
    makeDir(fw);
    makeDir(fw + "/Versions");
    makeDir(fw + "/Versions/A");
    makeDir(fw + "/Versions/A/Resources");
    writeContent(cat({fw, "/Versions/A/F", n}), 4096 + rng.below(65536), rng, buf, 0755);
    writeContent(fw + "/Versions/A/Resources/Info.plist", 512 + rng.below(2048), rng, buf, 0644);
    // Link targets are relative to the link's own directory, so they still resolve after the tree
    // is archived and extracted elsewhere.
    symlinkAt("A", fw + "/Versions/Current");
    symlinkAt(cat({"Versions/Current/F", n}), cat({fw, "/F", n}));
    symlinkAt("Versions/Current/Resources", fw + "/Resources");
    symlinkAt(cat({"F", n, ".framework/Versions/Current/F", n}), cat({root, "/Contents/Frameworks/libF", n, ".dylib"}));
    // These counts mirror the calls above and must change with them; the framework files' sizes
    // are not added to stats.bytes.
    stats.files += 2;
    stats.directories += 4;
    stats.symlinks += 4;
  }
  stats.directories += dirs.size();

  // Without files there is nothing to link to, and below(0) would divide by zero. A target may be
  // drawn twice and so gain several extra names.
  for (int h = 0; h < 100 && !files.empty(); ++h) {
    const std::string& target = files[rng.below(files.size())];
    std::string link = cat({dirs[rng.below(dirs.size())].path, "/hard-", std::to_string(h)});
    if (::link(target.c_str(), link.c_str()) != 0) die("link " + link);
    ++stats.hardlinks;
  }
  return stats;
}

std::uint64_t changeFiles(const std::string& root, double percent, std::uint64_t seed) {
  // Every regular file, in a stable order.
  std::vector<std::string> files;
  std::vector<std::string> dirs = {root};
  while (!dirs.empty()) {
    std::string d = std::move(dirs.back());
    dirs.pop_back();
    DIR* dir = ::opendir(d.c_str());
    if (dir == nullptr) die("opendir " + d);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string path = cat({d, "/", n});
      struct stat st;
      // lstat does not follow links, so a linked directory is not walked a second time.
      if (::lstat(path.c_str(), &st) != 0) die("lstat " + path);
      if (S_ISDIR(st.st_mode)) dirs.push_back(path);
      else if (S_ISREG(st.st_mode) && st.st_nlink == 1) files.push_back(path);
    }
  }
  // readdir promises no order; sorting lets the same seed pick the same files on any file system.
  std::sort(files.begin(), files.end());
  Rng rng(seed);
  // The share is rounded down: 2 % of 30 files is 0.6, raised to 1. In a tree with no eligible
  // files the loop does not run and the result is 0.
  auto want = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(files.size()) * percent / 100));
  std::uint64_t changed = 0;
  for (std::size_t i = 0; i < files.size() && changed < want; ++i) {
    // Each file is taken with the probability that leaves `want` in the end.
    if (rng.below(files.size() - i) >= want - changed) continue;
    int fd = ::open(files[i].c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) die("open " + files[i]);
    struct stat st;
    if (::fstat(fd, &st) != 0) die("fstat " + files[i]);
    char bytes[64];
    for (char& b : bytes) b = static_cast<char>(rng.next());
    auto size = static_cast<std::uint64_t>(st.st_size);
    // A file of up to 64 bytes is overwritten from the start and ends up 64 long. One of 100 bytes
    // gets an offset from 0 to 35, so the write stays inside and the size is kept.
    off_t at = size <= sizeof bytes ? 0 : static_cast<off_t>(rng.below(size - sizeof bytes));
    if (::pwrite(fd, bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes)) die("write " + files[i]);
    if (::close(fd) != 0) die("close " + files[i]);
    ++changed;
  }
  return changed;
}

namespace {

// A header's name field holds 100 bytes; a longer path goes first as a GNU
// long name, as GNU tar writes it.
void member(test_support::TarBuilder& tar, const std::string& path, test_support::TarHeader header,
            std::string_view content = {}) {
  if (path.size() > 100) tar.longName(path);
  // The name is filled in here, which is why callers pass an empty one to TarHeader.
  header.name = path.substr(0, 100);
  tar.header(header);
  if (!content.empty()) tar.data(content);
}

}  // namespace

std::string deepArchive(const std::string& root, unsigned depth, unsigned files, const std::vector<ExtraFile>& extra) {
  using test_support::TarHeader;
  test_support::TarBuilder tar;
  member(tar, root + "/", TarHeader::dir(""));
  for (const auto& e : extra) {
    const std::string path = root + "/" + e.path;
    if (path.back() == '/') {
      member(tar, path, TarHeader::dir(""));
    } else {
      member(tar, path, TarHeader::file("", e.content.size(), e.mode), e.content);
    }
  }
  std::string dir = root;
  // Starts at 1 because the root counts as a level: root A at depth 3 gives A/d/d. Each parent is
  // written before its child.
  for (unsigned level = 1; level < depth; ++level) {
    dir += "/d";
    member(tar, dir + "/", TarHeader::dir(""));
  }
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  for (unsigned i = 0; i < files; ++i) {
    // File 1297 becomes /101, as 1297 = 1 * 1296 + 0 * 36 + 1. Names repeat from 46,656 files on.
    const char name[] = {'/', digits[i / 1296 % 36], digits[i / 36 % 36], digits[i % 36], '\0'};
    member(tar, dir + name, TarHeader::file("", 0));
  }
  return tar.end().bytes();
}

}  // namespace bench

// The benchmark command: builds a synthetic application tree, archives it with
// GNU tar and measures our archive code side by side with standard tools in
// the same run, printing each ratio against its bound: indexing and
// extraction, reconstruction, verification, the whole install, and the two
// roads of an update preparation (a patch of a 2 % change, and the full
// archive when no patch is published), with the peak memory of each program.
//
//   velmora_bench [--files N] [--megabytes M] [--repeat R] [--keep]
//
// --megabytes counts MB (1,000,000 bytes) of file data, aimed at.
// Every row is the median of R rounds (at least 5 by default) in which ours
// and the baseline run alternately, printed with the spread (min-max) of
// each. Before each timed run the page cache's dirty data is written back, so
// no run pays for another's; every baseline ends with a flush of the same
// file system (syncfs, as ours does), never a global sync. The work
// directory is made under $VELMORA_BENCH_DIR (else $TMPDIR, else /tmp) and
// removed at the end unless --keep is given. A row's limit is a bound or an
// aim: exit status 1 means a row was over its bound (a missed aim is only
// reported); 2 means a refused option or a step that could not be carried out.
// Three rows measure cost in the depth of paths: validation, verification and the whole
// install of deep trees, each against the same work at half the depth.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/platform.h"
#include "corpus.h"
#include "extractor/archive_recipe/indexer.h"
#include "extractor/archive_recipe/reconstruct.h"
#include "extractor/archive_recipe/verify.h"

extern char** environ;

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Status 2 keeps a benchmark that could not run apart from status 1, a row over its bound. Nothing
// is cleaned up on this path, so the work directory stays.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "velmora_bench: %s\n", what.c_str());
  std::exit(2);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string& stderrLog() {
  static std::string path = "/dev/null";
  return path;
}

std::string readText(const std::string& path) {
  std::string text;
  base::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char buf[4096];
  ssize_t n;
  while (fd && (n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

struct Run {
  double seconds = 0;
  std::uint64_t peakBytes = 0;
};

// Runs a program to its end (stdout discarded when `quiet`, stderr too when
// `silent`); a failure ends the benchmark.
Run run(const std::vector<std::string>& args, bool quiet = true, char** env = environ, bool silent = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // A silent program's messages are kept aside, to be shown if it fails.
  if (silent) posix_spawn_file_actions_addopen(&actions, 2, stderrLog().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto start = Clock::now();
  pid_t pid;
  int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) die("cannot start " + args[0] + ": " + std::strerror(err));
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) die("wait4");
  Run r{secondsSince(start), static_cast<std::uint64_t>(ru.ru_maxrss) * 1024};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    if (silent) std::fprintf(stderr, "%s", readText(stderrLog()).c_str());
    die(args[0] + " failed");
  }
  return r;
}

std::string selfPath() {
  auto path = base::platform::executablePath();
  if (!path) die("cannot find this executable");
  return *path;
}

base::fs::Fd openDir(const std::string& path) {
  auto fd = base::fs::openDirFollow(base::fs::kCwd, path);
  if (!fd) die("cannot open " + path);
  return std::move(*fd);
}

void removeTree(const std::string& path) {
  if (!base::fs::deleteTree(base::fs::kCwd, path)) die("cannot remove " + path);
}

std::string errorText(archive_recipe::Error e) { return std::string(extractor::errorName(e)); }

// With a destination the archive is also extracted there; with null only the recipe is built.
archive_recipe::Owned indexArchive(const std::string& archive, archive_recipe::Destination* dest) {
  base::fs::Fd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) die("cannot open " + archive);
  archive_recipe::FdReader reader(fd.get());
  auto r = archive_recipe::indexStream(reader, std::nullopt, dest);
  if (!r) die("indexStream: " + errorText(r.error()));
  return std::move(*r);
}

// What the recipe itself holds in memory: its strings, literal bytes and arrays.
std::uint64_t recipeBytes(const archive_recipe::Recipe& r) {
  // Counts vector capacity rather than size, because memory reserved but unused is still held. The
  // result is added to a fixed 64 MiB to form the memory bounds.
  std::uint64_t n = sizeof r + r.root.size() + r.archive_sha256.size() +
                    r.entries.capacity() * sizeof(archive_recipe::Entry) +
                    r.spans.capacity() * sizeof(archive_recipe::Span);
  for (const auto& e : r.entries) {
    n += e.path.size();
    if (e.sha256) n += e.sha256->size();
    if (e.link_target) n += e.link_target->size();
  }
  for (const auto& s : r.spans)
    if (s.literal) n += s.literal->size();
  return n;
}

// The times of one side of a row, one per round.
struct Samples {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double median() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    std::size_t n = s.size();
    return n == 0 ? 0 : n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
  }
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

// A row's limit is either a bound, which fails the run when it is exceeded,
// or an aim, which is only reported as met or missed.
struct Row {
  std::string name;
  Samples ours, baseline;  // seconds
  double bound = 0;        // a ratio of the medians, or bytes when `memory`
  bool aim = false;
  bool memory = false;
  double peak = 0;  // bytes, when `memory`
  bool over() const { return memory ? peak > bound : ours.median() > bound * baseline.median(); }
  bool fails() const { return over() && !aim; }
  const char* limitName() const { return aim ? "aim  " : "bound"; }
  const char* verdict() const { return aim ? (over() ? "missed" : "met") : (over() ? "OVER" : "ok"); }
};

void print(const Row& row) {
  if (row.memory) {
    std::printf("%-50s %9.1f MiB  %s %9.1f MiB  %s\n", row.name.c_str(), row.peak / 1048576.0, row.limitName(),
                row.bound / 1048576.0, row.verdict());
  } else {
    std::printf("%-50s %7.3f s (%.3f-%.3f)  %7.3f s (%.3f-%.3f)  %5.2fx  %s %.1fx  %s\n", row.name.c_str(),
                row.ours.median(), row.ours.min(), row.ours.max(), row.baseline.median(), row.baseline.min(),
                row.baseline.max(), row.ours.median() / row.baseline.median(), row.limitName(), row.bound,
                row.verdict());
  }
  std::fflush(stdout);
}

Row memoryRow(std::string name, std::uint64_t peak, std::uint64_t bound) {
  Row r;
  r.name = std::move(name);
  r.memory = true;
  r.peak = static_cast<double>(peak);
  r.bound = static_cast<double>(bound);
  return r;
}

// Runs in a process of its own, started through --index-into, so that the peak memory run() reads
// belongs to the indexing and not to the rest of the benchmark. `dir` has to stay open until
// indexArchive returns, because `dest` holds only its raw handle.
int childIndex(const std::string& archive, const std::string& destDir) {
  auto dir = openDir(destDir);
  archive_recipe::Destination dest;
  dest.dir = dir.get();
  (void)indexArchive(archive, &dest);
  return 0;
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  // The mode, less the umask, applies only when the file is created; one that already exists keeps
  // its own.
  base::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd || !base::fs::writeAll(fd.get(), text)) die("cannot write " + path);
}

// A file already at `to` is unlinked first; that result is ignored because there may be none.
void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  base::fs::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) die("cannot open " + from);
  ::unlink(to.c_str());
  if (!base::fs::copyFile(in.get(), base::fs::kCwd, to, mode)) die("cannot copy " + from);
}

bool exists(const std::string& path) { return base::fs::statNoFollow(base::fs::kCwd, path).has_value(); }

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// A shell pipeline, timed as one program.
Run shell(const std::string& command) { return run({"sh", "-c", command}); }

// Writes back everything dirty, untimed, so that the next run starts clean.
void settle() { run({"sync"}); }

std::string fileDigest(const std::string& path) {
  base::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) die("cannot open " + path);
  struct stat st {};
  ::fstat(fd.get(), &st);
  auto d = archive_recipe::hashFile(fd.get(), static_cast<std::uint64_t>(st.st_size));
  if (!d) die("cannot hash " + path);
  return *d;
}

std::uint64_t fileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) die("cannot stat " + path);
  return static_cast<std::uint64_t>(st.st_size);
}

// The update server: a plain HTTP server on the loopback interface serving a
// directory, as an application's update server would.
class Server {
 public:
  explicit Server(const std::string& dir, const std::string& log) {
    std::vector<std::string> args = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                     "--directory", dir};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int err = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) die("cannot start the update server");
    for (int i = 0; i < 100 && port_.empty(); ++i) {
      ::usleep(100000);
      base::fs::Fd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
      char buf[512];
      ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
      if (n <= 0) continue;
      std::string text(buf, static_cast<std::size_t>(n));
      auto at = text.find(" port ");
      if (at == std::string::npos) continue;
      auto end = text.find_first_not_of("0123456789", at + 6);
      if (end != std::string::npos && end > at + 6) port_ = text.substr(at + 6, end - at - 6);
    }
    if (port_.empty()) die("the update server did not start (see " + log + ")");
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + port_; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

const char* const kIdentifier = "com.example.bench";

std::string versionJson(const std::string& version, const std::string& hash, const std::string& baseUrl) {
  return R"({"identifier":")" + std::string(kIdentifier) + R"(","channel":"stable","version":")" + version +
         R"(","hash":")" + hash + R"(","name":"App","displayName":"App","baseUrl":")" + baseUrl + R"("})";
}

// Both versions of the corpus as an application, and the update's artifacts:
// the archives, the full archive compressed, a bsdiff patch and the same patch
// as TRDIFF10, and a zstd patch-from frame.
struct Apps {
  std::string v1Tar, v1TarZst, v2Tar, v2TarZst, bsdiffPatch, trdiffPatch, zstdPatch;
  std::uint64_t changed = 0;
};

Apps makeApps(const std::string& work, const std::string& archive, const std::string& baseUrl) {
  Apps a;
  const std::string app = work + "/app-src";
  ::mkdir(app.c_str(), 0755);
  run({"tar", "-xf", archive, "-C", app});
  // Make the corpus a real application: a version record, the uninstall
  // manager, the launcher and a main process that exits at once.
  const std::string res = app + "/App.app/Contents/Resources", macos = app + "/App.app/Contents/MacOS";
  writeText(res + "/version.json", versionJson("1.0.0", "bench", baseUrl));
  writeText(res + "/build.json", R"({"mainProcess":"rust"})");
  copyFile(VELMORA_BENCH_EXTRACTOR, res + "/uninstall", 0755);
  copyFile(VELMORA_BENCH_LAUNCHER, macos + "/launcher", 0755);
  writeText(macos + "/main", "#!/bin/sh\nexit 0\n", 0755);
  auto tarTo = [&](const std::string& out) {
    run({"tar", "--format=gnu", "--sort=name", "-cf", out, "-C", app, "App.app"});
  };
  a.v1Tar = work + "/v1.tar";
  a.v1TarZst = work + "/v1.tar.zst";
  tarTo(a.v1Tar);
  run({"zstd", "-q", "-3", "-T0", "-f", a.v1Tar, "-o", a.v1TarZst});

  a.changed = changeFiles(app + "/App.app", 2.0, 7);
  writeText(res + "/version.json", versionJson("2.0.0", "bench2", baseUrl));
  a.v2Tar = work + "/v2.tar";
  a.v2TarZst = work + "/v2.tar.zst";
  tarTo(a.v2Tar);
  removeTree(app);
  run({"zstd", "-q", "-3", "-T0", "-f", a.v2Tar, "-o", a.v2TarZst});

  auto start = Clock::now();
  a.bsdiffPatch = work + "/v1-v2.bsdiff";
  a.trdiffPatch = work + "/v1-v2.trdiff";
  run({"bsdiff", a.v1Tar, a.v2Tar, a.bsdiffPatch});
  run({"python3", VELMORA_BENCH_SOURCE_DIR "/bsdiff_to_trdiff.py", a.bsdiffPatch, a.trdiffPatch});
  a.zstdPatch = work + "/v1-v2.zst";
  run({"zstd", "-q", "-3", "-T0", "-f", "--long=31", "--patch-from=" + a.v1Tar, a.v2Tar, "-o", a.zstdPatch});
  std::printf("update: %llu files changed; patches made in %.1f s: bsdiff %.1f KB, TRDIFF10 %.1f KB, "
              "zstd patch-from %.1f KB\n",
              static_cast<unsigned long long>(a.changed), secondsSince(start),
              static_cast<double>(fileSize(a.bsdiffPatch)) / 1e3, static_cast<double>(fileSize(a.trdiffPatch)) / 1e3,
              static_cast<double>(fileSize(a.zstdPatch)) / 1e3);
  return a;
}

// One installed application (the installer's work), and what its update
// preparation needs.
struct Install {
  std::string home, downloads, bundle, root;
  std::vector<std::string> envStrings;
  std::vector<char*> env;
};

Install makeInstallPlace(const std::string& work) {
  Install in;
  in.home = work + "/home";
  in.downloads = work + "/Downloads";
  in.bundle = in.downloads + "/App Installer.app";
  in.root = in.home + "/Library/Application Support/" + kIdentifier + "/stable";
  ::mkdir(in.home.c_str(), 0755);
  ::mkdir(in.downloads.c_str(), 0755);
  in.envStrings = {"HOME=" + in.home, std::string("PATH=") + VELMORA_BENCH_TOOLS + ":/usr/bin:/bin"};
  for (auto& e : in.envStrings) in.env.push_back(e.data());
  in.env.push_back(nullptr);
  return in;
}

// A fresh installer bundle around the extractor; the archive is linked in, not copied.
void makeInstaller(const Install& in, const std::string& tarZst) {
  if (exists(in.bundle)) removeTree(in.bundle);
  if (exists(in.home + "/Library")) removeTree(in.home + "/Library");
  run({"mkdir", "-p", in.bundle + "/Contents/MacOS", in.bundle + "/Contents/Resources"});
  copyFile(VELMORA_BENCH_EXTRACTOR, in.bundle + "/Contents/MacOS/App Installer", 0755);
  writeText(in.bundle + "/Contents/Resources/metadata.json",
            R"({"identifier":")" + std::string(kIdentifier) + R"(","name":"App","channel":"stable","hash":"bench"})");
  if (::link(tarZst.c_str(), (in.bundle + "/Contents/Resources/bench.tar.zst").c_str()) != 0)
    die("cannot link the archive into the installer bundle");
}

// The whole install of the corpus as an application: the real installer run to
// completion on an installer bundle around the real extractor, with the
// stand-in `open`, against `zstd -dc | tar -x` into a fresh directory and a
// flush of that file system. The last install stays for the update rows.
void benchmarkInstall(const std::string& work, const Apps& apps, Install& in, int repeat, Row& time,
                      std::uint64_t& peak) {
  const std::string baseOut = work + "/zstd-tar-out";
  for (int i = 0; i < repeat; ++i) {
    ::mkdir(baseOut.c_str(), 0755);
    settle();
    time.baseline.add(
        shell("zstd -dc -q " + quote(apps.v1TarZst) + " | tar -x -C " + quote(baseOut) + " && sync -f " + quote(baseOut))
            .seconds);
    removeTree(baseOut);

    makeInstaller(in, apps.v1TarZst);
    settle();
    Run ours = run({in.bundle + "/Contents/MacOS/App Installer"}, true, in.env.data(), true);
    time.ours.add(ours.seconds);
    peak = std::max(peak, ours.peakBytes);
  }
}

std::string randomTransactionId() {
  std::uint8_t bytes[16];
  base::fs::Fd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd || ::read(fd.get(), bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) die("no random bytes");
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (auto b : bytes) {
    id.push_back(hex[b >> 4]);
    id.push_back(hex[b & 15]);
  }
  return id;
}

// One preparation of version 2.0.0 beside the installed 1.0.0, as the
// application itself starts it; what it made is removed again afterwards.
Run prepareOnce(const Install& in, const std::string& baseUrl, const std::string& v2Sha,
                std::uint64_t v2Size) {
  const std::string tid = randomTransactionId();
  const std::string request = in.root + "/.velmora-prepare-" + tid + ".json";
  writeText(request, R"({"schema_version":1,"transaction_id":")" + tid + R"(","identifier":")" + kIdentifier +
                         R"(","channel":"stable","version":"2.0.0","hash":"bench2","base_hash":"bench",)"
                         R"("platform":"macos","arch":"arm64","base_url":")" + baseUrl + R"(","channel_root":")" +
                         in.root + R"(","app_bundle_path":")" + in.bundle +
                         R"(","artifact_file":"stable-macos-arm64-bench2.tar.zst","tar_sha256":")" + v2Sha +
                         R"(","tar_size":)" + std::to_string(v2Size) + "}");
  settle();
  Run r = run({in.bundle + "/Contents/Resources/uninstall", "--prepare-update", request, "--quiet"}, true,
              const_cast<char**>(in.env.data()), true);
  ::unlink(request.c_str());
  removeTree(in.bundle + ".prepared-bench2");
  ::unlink((in.root + "/self-extraction/bench2.recipe.json").c_str());
  ::unlink((in.root + "/self-extraction/.velmora-prepared-update.json").c_str());
  return r;
}

// Cost in the depth of paths: the same work at depth 2,040 and at 1,020, the
// shallow run taking the baseline's place. Linear cost gives 2x.
constexpr unsigned kDeep = 2040, kShallow = 1020;

// Recipe validation of 10,000 files in one directory.
Row benchmarkValidationDepth(int repeat) {
  auto recipeAt = [](unsigned depth) {
    const std::string tar = deepArchive("A", depth, 10000);
    archive_recipe::MemoryReader reader(tar);
    auto r = archive_recipe::indexStream(reader, std::nullopt, nullptr);
    if (!r) die("indexStream of a deep archive: " + errorText(r.error()));
    return std::move(*r);
  };
  const archive_recipe::Owned deep = recipeAt(kDeep), shallow = recipeAt(kShallow);
  Row row{"validate: 10,000 files at depth 2,040 (1,020)"};
  row.bound = 2.5;
  auto timed = [](const archive_recipe::Recipe& recipe) {
    auto t = Clock::now();
    if (auto v = archive_recipe::validate(recipe); !v) die("validate: " + errorText(v.error()));
    return secondsSince(t);
  };
  for (int i = 0; i < repeat; ++i) {
    row.baseline.add(timed(shallow.recipe));
    row.ours.add(timed(deep.recipe));
  }
  return row;
}

// Verification of the extracted tree of 10,000 files in one directory, as a
// preparation proves a staged bundle.
Row benchmarkVerifyDepth(const std::string& work, int repeat) {
  struct Tree {
    archive_recipe::Owned recipe;
    base::fs::Fd root;
  };
  auto treeAt = [&](unsigned depth) {
    const std::string place = work + "/verify-" + std::to_string(depth);
    ::mkdir(place.c_str(), 0755);
    const std::string tar = deepArchive("A", depth, 10000);
    archive_recipe::MemoryReader reader(tar);
    base::fs::Fd dir = openDir(place);
    archive_recipe::Destination dest;
    dest.dir = dir.get();
    auto r = archive_recipe::indexStream(reader, std::nullopt, &dest);
    if (!r) die("indexStream of a deep archive: " + errorText(r.error()));
    return Tree{std::move(*r), std::move(dest.root)};
  };
  const Tree deep = treeAt(kDeep), shallow = treeAt(kShallow);
  Row row{"verifyTree: 10,000 files at depth 2,040 (1,020)"};
  row.bound = 2.5;
  auto timed = [](const Tree& t) {
    auto s = Clock::now();
    if (auto v = archive_recipe::verifyTree(t.recipe.recipe, t.root.get()); !v) die("verifyTree: " + errorText(v.error()));
    return secondsSince(s);
  };
  for (int i = 0; i < repeat; ++i) {
    row.baseline.add(timed(shallow));
    row.ours.add(timed(deep));
  }
  return row;
}

// The whole install, by the real installer, of an application whose 1,000
// files sit in one directory.
Row benchmarkInstallDepth(const std::string& work, int repeat) {
  auto placeFor = [&](unsigned depth) { return work + "/depth-" + std::to_string(depth); };
  auto archiveAt = [&](unsigned depth) {
    const std::string tar = placeFor(depth) + "/app.tar";
    ::mkdir(placeFor(depth).c_str(), 0755);
    writeText(tar, deepArchive("App.app", depth, 1000,
                               {{"Contents/", "", 0755},
                                {"Contents/Resources/", "", 0755},
                                {"Contents/Resources/version.json", versionJson("1.0.0", "bench", "http://127.0.0.1:1")},
                                {"Contents/Resources/uninstall", "#!/bin/sh\nexit 0\n", 0755}}));
    run({"zstd", "-q", "-3", "-T0", "--rm", "-f", tar, "-o", tar + ".zst"});
    return tar + ".zst";
  };
  const std::string deepTarZst = archiveAt(kDeep), shallowTarZst = archiveAt(kShallow);
  Install deep = makeInstallPlace(placeFor(kDeep)), shallow = makeInstallPlace(placeFor(kShallow));
  Row row{"whole install: 1,000 files at depth 2,040 (1,020)"};
  row.bound = 2.5;
  auto timed = [](const Install& in, const std::string& tarZst) {
    makeInstaller(in, tarZst);
    settle();
    return run({in.bundle + "/Contents/MacOS/App Installer"}, true, const_cast<char**>(in.env.data()), true).seconds;
  };
  for (int i = 0; i < repeat; ++i) {
    row.baseline.add(timed(shallow, shallowTarZst));
    row.ours.add(timed(deep, deepTarZst));
  }
  return row;
}

int benchmark(const CorpusOptions& options, int repeat, bool keep) {
  const char* parent = std::getenv("VELMORA_BENCH_DIR");
  if (parent == nullptr || *parent == '\0') parent = std::getenv("TMPDIR");
  if (parent == nullptr || *parent == '\0') parent = "/tmp";
  std::string work = std::string(parent) + "/velmora-bench-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) die("cannot create a work directory under " + std::string(parent));
  // The preparer takes canonical, physical paths only.
  if (auto real = base::fs::realPath(work, PATH_MAX)) work = *real;
  const std::string archive = work + "/corpus.tar";
  const std::string self = selfPath();
  stderrLog() = work + "/stderr.log";

  auto start = Clock::now();
  ::mkdir((work + "/src").c_str(), 0755);
  CorpusStats stats = generateCorpus(work + "/src", "App.app", options);
  run({"tar", "--format=gnu", "-cf", archive, "-C", work + "/src", "App.app"});
  removeTree(work + "/src");
  settle();
  struct stat st {};
  ::stat(archive.c_str(), &st);
  std::printf("corpus: %llu files, %llu directories, %llu symbolic links, %llu hard links, %.1f MB of data; "
              "archive %.1f MB (made in %.1f s, in %s)\n",
              static_cast<unsigned long long>(stats.files), static_cast<unsigned long long>(stats.directories),
              static_cast<unsigned long long>(stats.symlinks), static_cast<unsigned long long>(stats.hardlinks),
              static_cast<double>(stats.bytes) / 1e6, static_cast<double>(st.st_size) / 1e6, secondsSince(start),
              work.c_str());

  const std::string www = work + "/www";
  ::mkdir(www.c_str(), 0755);
  Server server(www, work + "/server.log");
  const std::string baseUrl = server.url();
  Apps apps = makeApps(work, archive, baseUrl);
  std::printf("medians of %d interleaved rounds with their spread (min-max): ours, then the baseline\n\n", repeat);

  std::vector<Row> rows;
  auto report = [&](Row row) {
    print(row);
    rows.push_back(std::move(row));
  };

  // Extraction with durability, against tar -xf and a flush of the same file system.
  const std::string tarOut = work + "/tar-out", ourOut = work + "/our-out";
  Row extract{"indexStream, extracting (tar -xf + syncfs)"};
  extract.bound = 2.0;
  std::uint64_t peak = 0;
  for (int i = 0; i < repeat; ++i) {
    ::mkdir(tarOut.c_str(), 0755);
    settle();
    extract.baseline.add(shell("tar -xf " + quote(archive) + " -C " + quote(tarOut) + " && sync -f " + quote(tarOut)).seconds);
    removeTree(tarOut);

    if (i != 0) removeTree(ourOut);
    ::mkdir(ourOut.c_str(), 0755);
    settle();
    Run ours = run({self, "--index-into", archive, ourOut});
    extract.ours.add(ours.seconds);
    peak = std::max(peak, ours.peakBytes);
  }
  report(extract);

  // Rebuilding and verifying the extracted tree, against hashing the archive.
  archive_recipe::Owned recipe = indexArchive(archive, nullptr);
  auto root = openDir(ourOut + "/" + std::string(recipe.recipe.root));
  Row rebuild{"reconstruct (openssl dgst -sha256)"}, verify{"verifyTree (openssl dgst -sha256)"};
  rebuild.bound = 2.5;
  verify.bound = 3.0;
  for (int i = 0; i < repeat; ++i) {
    double digest = run({"openssl", "dgst", "-sha256", archive}).seconds;
    rebuild.baseline.add(digest);
    verify.baseline.add(digest);
    auto t = Clock::now();
    archive_recipe::DiscardWriter sink;
    auto r = archive_recipe::reconstruct(recipe.recipe, root.get(), sink);
    if (!r) die("reconstruct: " + errorText(r.error()));
    if (sink.count != static_cast<std::uint64_t>(st.st_size)) die("reconstruct wrote the wrong length");
    rebuild.ours.add(secondsSince(t));
    t = Clock::now();
    auto v = archive_recipe::verifyTree(recipe.recipe, root.get());
    if (!v) die("verifyTree: " + errorText(v.error()));
    verify.ours.add(secondsSince(t));
  }
  report(rebuild);
  report(verify);

  const std::uint64_t own = recipeBytes(recipe.recipe);
  report(memoryRow("peak memory of indexStream (64 MiB + recipe)", peak, (64ull << 20) + own));
  std::printf("  (the recipe itself: %.1f MiB)\n", static_cast<double>(own) / 1048576.0);
  root.reset();
  removeTree(ourOut);

  Install in = makeInstallPlace(work);
  Row install{"whole install (zstd -dc | tar -x + syncfs)"};
  install.bound = 1.0;
  std::uint64_t installPeak = 0;
  benchmarkInstall(work, apps, in, repeat, install, installPeak);
  report(install);
  report(memoryRow("peak memory of the install (64 MiB + recipe)", installPeak, (64ull << 20) + own));

  // The update from the installed 1.0.0 to 2.0.0: through the patch, and then
  // with no patch published, through the full archive.
  const std::string v2Sha = fileDigest(apps.v2Tar);
  const std::uint64_t v2Size = fileSize(apps.v2Tar), v1Size = fileSize(apps.v1Tar);
  const std::string served = www + "/stable-macos-arm64-bench.patch";
  copyFile(apps.trdiffPatch, served, 0644);
  copyFile(apps.v2TarZst, www + "/stable-macos-arm64-bench2.tar.zst", 0644);
  const std::string out = work + "/peer-out";
  Row patchZstd{"patch road (zstd -d --patch-from | tar -x + syncfs)"}, patchBs{"patch road (bspatch + syncfs)"};
  patchZstd.bound = 1.0;
  patchBs.bound = 0.6;
  patchBs.aim = true;  // bspatch writes one file; we extract a tree and prove it
  std::uint64_t patchPeak = 0;
  for (int i = 0; i < repeat; ++i) {
    Run ours = prepareOnce(in, baseUrl, v2Sha, v2Size);
    patchZstd.ours.add(ours.seconds);
    patchBs.ours.add(ours.seconds);
    patchPeak = std::max(patchPeak, ours.peakBytes);

    ::mkdir(out.c_str(), 0755);
    settle();
    patchZstd.baseline.add(shell("zstd -dc -q --long=31 --patch-from=" + quote(apps.v1Tar) + " " +
                                 quote(apps.zstdPatch) + " | tar -x -C " + quote(out) + " && sync -f " + quote(out))
                               .seconds);
    removeTree(out);
    ::mkdir(out.c_str(), 0755);
    settle();
    patchBs.baseline.add(shell("bspatch " + quote(apps.v1Tar) + " " + quote(out + "/v2.tar") + " " +
                               quote(apps.bsdiffPatch) + " && sync -f " + quote(out))
                             .seconds);
    removeTree(out);
  }
  report(patchZstd);
  report(patchBs);
  report(memoryRow("peak memory of the patch road (old image + 64 MiB)", patchPeak, v1Size + (64ull << 20)));

  ::unlink(served.c_str());
  Row full{"full-archive road (curl | zstd -dc | tar -x + syncfs)"};
  full.bound = 1.5;
  std::uint64_t fullPeak = 0;
  for (int i = 0; i < repeat; ++i) {
    Run ours = prepareOnce(in, baseUrl, v2Sha, v2Size);
    full.ours.add(ours.seconds);
    fullPeak = std::max(fullPeak, ours.peakBytes);

    ::mkdir(out.c_str(), 0755);
    settle();
    full.baseline.add(shell("curl -sf " + quote(baseUrl + "/stable-macos-arm64-bench2.tar.zst") +
                            " | zstd -dc -q | tar -x -C " + quote(out) + " && sync -f " + quote(out))
                          .seconds);
    removeTree(out);
  }
  report(full);
  // Both recipes may be held at once: the installed version's and the new one's.
  report(memoryRow("peak memory of the full-archive road (64 MiB + 2 recipes)", fullPeak, (64ull << 20) + 2 * own));

  std::printf("\ncost in the depth of paths: the same work at depth 2,040, then at 1,020 (linear cost gives 2x)\n");
  report(benchmarkValidationDepth(repeat));
  report(benchmarkVerifyDepth(work, repeat));
  report(benchmarkInstallDepth(work, repeat));

  if (keep) {
    std::printf("\nkept %s\n", work.c_str());
  } else {
    removeTree(work);
  }
  return std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.fails(); }) ? 1 : 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--index-into") return bench::childIndex(args[1], args[2]);
  bench::CorpusOptions options;
  int repeat = 5;
  bool keep = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A whole decimal number, or the run is refused.
    auto value = [&](std::uint64_t max) -> std::uint64_t {
      if (i + 1 >= args.size()) bench::die("missing value after " + args[i]);
      const std::string& option = args[i];
      const std::string& text = args[++i];
      std::uint64_t n = 0;
      bool ok = !text.empty() && text.size() <= 19;
      for (char c : text) ok = ok && c >= '0' && c <= '9';
      if (ok) n = std::strtoull(text.c_str(), nullptr, 10);
      if (!ok || n > max) bench::die(option + " needs a whole number up to " + std::to_string(max) + ", not '" + text + "'");
      return n;
    };
    if (args[i] == "--files") {
      options.files = value(UINT32_MAX);
    } else if (args[i] == "--megabytes") {
      options.bytes = value(UINT32_MAX) * 1000000;  // MB, as the corpus line prints them
    } else if (args[i] == "--repeat") {
      repeat = std::max(1, static_cast<int>(value(1000)));
    } else if (args[i] == "--keep") {
      keep = true;
    } else {
      bench::die("usage: velmora_bench [--files N] [--megabytes M] [--repeat R] [--keep]");
    }
  }
  return bench::benchmark(options, repeat, keep);
}

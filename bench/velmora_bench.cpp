// The benchmark command: builds a synthetic application tree, archives it with
// GNU tar and measures our archive code side by side with standard tools in
// the same run, printing each ratio against its bound. Rows are a list, so
// further measurements (whole install, launcher overhead) slot in beside these.
//
//   velmora_bench [--files N] [--megabytes M] [--repeat R] [--keep]
//
// The work directory is made under $VELMORA_BENCH_DIR (else $TMPDIR, else
// /tmp) and removed at the end unless --keep is given. Exit status 1 means a
// row was over its bound.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "velmora_bench: %s\n", what.c_str());
  std::exit(2);
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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
  if (silent) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) die("cannot start " + args[0] + ": " + std::strerror(err));
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) die("wait4");
  Run r{secondsSince(start), static_cast<std::uint64_t>(ru.ru_maxrss) * 1024};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(args[0] + " failed");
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

struct Row {
  std::string name;
  double ours = 0, baseline = 0;  // seconds, or bytes when `memory`
  double bound = 0;               // a ratio, or bytes when `memory`
  bool memory = false;
  bool over() const { return memory ? ours > bound : ours > bound * baseline; }
};

void print(const Row& row) {
  if (row.memory) {
    std::printf("%-44s %9.1f MiB  bound %9.1f MiB  %s\n", row.name.c_str(), row.ours / 1048576.0,
                row.bound / 1048576.0, row.over() ? "OVER" : "ok");
  } else {
    std::printf("%-44s %8.3f s  %8.3f s  %5.2fx  bound %.1fx  %s\n", row.name.c_str(), row.ours, row.baseline,
                row.ours / row.baseline, row.bound, row.over() ? "OVER" : "ok");
  }
  std::fflush(stdout);
}

int childIndex(const std::string& archive, const std::string& destDir) {
  auto dir = openDir(destDir);
  archive_recipe::Destination dest;
  dest.dir = dir.get();
  (void)indexArchive(archive, &dest);
  return 0;
}

void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  base::fs::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd || !base::fs::writeAll(fd.get(), text)) die("cannot write " + path);
}

void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  base::fs::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) die("cannot open " + from);
  ::unlink(to.c_str());
  if (!base::fs::copyFile(in.get(), base::fs::kCwd, to, mode)) die("cannot copy " + from);
}

// The whole install of the corpus as an application: the real installer run to
// completion on an installer bundle around the real extractor, with the
// stand-in `open`, against `zstd -dc | tar -x` into a fresh directory + sync.
struct InstallResult {
  double ours = 1e100, baseline = 1e100;
  std::uint64_t peak = 0;
};

InstallResult benchmarkInstall(const std::string& work, const std::string& archive, int repeat) {
  // Make the corpus a real application: a version record, the uninstall
  // manager, the launcher and a main process that exits at once.
  const std::string app = work + "/app-src";
  ::mkdir(app.c_str(), 0755);
  run({"tar", "-xf", archive, "-C", app});
  const std::string res = app + "/App.app/Contents/Resources", macos = app + "/App.app/Contents/MacOS";
  writeText(res + "/version.json",
            R"({"identifier":"com.example.bench","channel":"stable","version":"1.0.0","hash":"bench","name":"App"})");
  writeText(res + "/build.json", R"({"mainProcess":"rust"})");
  copyFile(VELMORA_BENCH_EXTRACTOR, res + "/uninstall", 0755);
  copyFile(VELMORA_BENCH_LAUNCHER, macos + "/launcher", 0755);
  writeText(macos + "/main", "#!/bin/sh\nexit 0\n", 0755);
  const std::string appTarZst = work + "/app.tar.zst";
  run({"sh", "-c", "tar --format=gnu -cf - -C '" + app + "' App.app | zstd -q -3 -T0 -o '" + appTarZst + "'"});
  removeTree(app);

  const std::string home = work + "/home", downloads = work + "/Downloads";
  ::mkdir(home.c_str(), 0755);
  ::mkdir(downloads.c_str(), 0755);
  std::vector<std::string> envStrings = {"HOME=" + home,
                                         std::string("PATH=") + VELMORA_BENCH_TOOLS + ":/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : envStrings) env.push_back(e.data());
  env.push_back(nullptr);

  InstallResult result;
  const std::string bundle = downloads + "/App Installer.app", baseOut = work + "/zstd-tar-out";
  for (int i = 0; i < repeat; ++i) {
    ::mkdir(baseOut.c_str(), 0755);
    run({"sync"});
    Run x = run({"sh", "-c", "zstd -dc -q '" + appTarZst + "' | tar -x -C '" + baseOut + "'"});
    Run s = run({"sync"});
    result.baseline = std::min(result.baseline, x.seconds + s.seconds);
    removeTree(baseOut);

    // A fresh installer bundle each time; the archive is linked in, not copied.
    if (base::fs::statNoFollow(base::fs::kCwd, bundle)) removeTree(bundle);
    if (base::fs::statNoFollow(base::fs::kCwd, home + "/Library")) removeTree(home + "/Library");
    run({"mkdir", "-p", bundle + "/Contents/MacOS", bundle + "/Contents/Resources"});
    copyFile(VELMORA_BENCH_EXTRACTOR, bundle + "/Contents/MacOS/App Installer", 0755);
    writeText(bundle + "/Contents/Resources/metadata.json",
              R"({"identifier":"com.example.bench","name":"App","channel":"stable","hash":"bench"})");
    if (::link(appTarZst.c_str(), (bundle + "/Contents/Resources/bench.tar.zst").c_str()) != 0)
      die("cannot link the archive into the installer bundle");
    run({"sync"});
    Run ours = run({bundle + "/Contents/MacOS/App Installer"}, true, env.data(), true);
    result.ours = std::min(result.ours, ours.seconds);
    result.peak = std::max(result.peak, ours.peakBytes);
  }
  removeTree(bundle);
  removeTree(home);
  removeTree(downloads);
  ::unlink(appTarZst.c_str());
  return result;
}

int benchmark(const CorpusOptions& options, int repeat, bool keep) {
  const char* parent = std::getenv("VELMORA_BENCH_DIR");
  if (parent == nullptr || *parent == '\0') parent = std::getenv("TMPDIR");
  if (parent == nullptr || *parent == '\0') parent = "/tmp";
  std::string work = std::string(parent) + "/velmora-bench-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) die("cannot create a work directory under " + std::string(parent));
  const std::string archive = work + "/corpus.tar";
  const std::string self = selfPath();

  auto start = Clock::now();
  ::mkdir((work + "/src").c_str(), 0755);
  CorpusStats stats = generateCorpus(work + "/src", "App.app", options);
  run({"tar", "--format=gnu", "-cf", archive, "-C", work + "/src", "App.app"});
  removeTree(work + "/src");
  run({"sync"});
  struct stat st {};
  ::stat(archive.c_str(), &st);
  std::printf("corpus: %llu files, %llu directories, %llu symbolic links, %llu hard links, %.1f MB of data; "
              "archive %.1f MB (made in %.1f s, in %s)\n",
              static_cast<unsigned long long>(stats.files), static_cast<unsigned long long>(stats.directories),
              static_cast<unsigned long long>(stats.symlinks), static_cast<unsigned long long>(stats.hardlinks),
              static_cast<double>(stats.bytes) / 1e6, static_cast<double>(st.st_size) / 1e6, secondsSince(start),
              work.c_str());
  std::printf("best of %d runs each\n\n", repeat);

  std::vector<Row> rows;
  auto report = [&](Row row) {
    print(row);
    rows.push_back(std::move(row));
  };

  // Extraction with durability, against tar -xf followed by sync.
  const std::string tarOut = work + "/tar-out", ourOut = work + "/our-out";
  double tarBest = 1e100, ourBest = 1e100;
  std::uint64_t peak = 0;
  for (int i = 0; i < repeat; ++i) {
    ::mkdir(tarOut.c_str(), 0755);
    run({"sync"});
    Run x = run({"tar", "-xf", archive, "-C", tarOut});
    Run s = run({"sync"});
    tarBest = std::min(tarBest, x.seconds + s.seconds);
    removeTree(tarOut);

    if (i != 0) removeTree(ourOut);
    ::mkdir(ourOut.c_str(), 0755);
    run({"sync"});
    Run ours = run({self, "--index-into", archive, ourOut});
    ourBest = std::min(ourBest, ours.seconds);
    peak = std::max(peak, ours.peakBytes);
  }
  report({"indexStream, extracting (tar -xf + sync)", ourBest, tarBest, 2.0});

  // Rebuilding and verifying the extracted tree, against hashing the archive.
  archive_recipe::Owned recipe = indexArchive(archive, nullptr);
  auto root = openDir(ourOut + "/" + std::string(recipe.recipe.root));
  double digestBest = 1e100, rebuildBest = 1e100, verifyBest = 1e100;
  for (int i = 0; i < repeat; ++i) {
    digestBest = std::min(digestBest, run({"openssl", "dgst", "-sha256", archive}).seconds);
    auto t = Clock::now();
    archive_recipe::DiscardWriter sink;
    auto r = archive_recipe::reconstruct(recipe.recipe, root.get(), sink);
    if (!r) die("reconstruct: " + errorText(r.error()));
    if (sink.count != static_cast<std::uint64_t>(st.st_size)) die("reconstruct wrote the wrong length");
    rebuildBest = std::min(rebuildBest, secondsSince(t));
    t = Clock::now();
    auto v = archive_recipe::verifyTree(recipe.recipe, root.get());
    if (!v) die("verifyTree: " + errorText(v.error()));
    verifyBest = std::min(verifyBest, secondsSince(t));
  }
  report({"reconstruct (openssl dgst -sha256)", rebuildBest, digestBest, 2.5});
  report({"verifyTree (openssl dgst -sha256)", verifyBest, digestBest, 3.0});

  const std::uint64_t own = recipeBytes(recipe.recipe);
  Row memory{"peak memory of indexStream (64 MiB + recipe)", static_cast<double>(peak), 0,
             static_cast<double>((64ull << 20) + own), true};
  report(memory);
  std::printf("  (the recipe itself: %.1f MiB)\n", static_cast<double>(own) / 1048576.0);

  root.reset();
  InstallResult install = benchmarkInstall(work, archive, repeat);
  report({"whole install (zstd -dc | tar -x + sync)", install.ours, install.baseline, 1.3});
  report({"peak memory of the install (64 MiB + recipe)", static_cast<double>(install.peak), 0,
          static_cast<double>((64ull << 20) + own), true});

  root.reset();
  if (keep) {
    std::printf("\nkept %s\n", work.c_str());
  } else {
    removeTree(work);
  }
  return std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.over(); }) ? 1 : 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--index-into") return bench::childIndex(args[1], args[2]);
  bench::CorpusOptions options;
  int repeat = 3;
  bool keep = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> unsigned long long {
      if (i + 1 >= args.size()) bench::die("missing value after " + args[i]);
      return std::strtoull(args[++i].c_str(), nullptr, 10);
    };
    if (args[i] == "--files") {
      options.files = value();
    } else if (args[i] == "--megabytes") {
      options.bytes = value() << 20;
    } else if (args[i] == "--repeat") {
      repeat = std::max(1, static_cast<int>(value()));
    } else if (args[i] == "--keep") {
      keep = true;
    } else {
      bench::die("usage: velmora_bench [--files N] [--megabytes M] [--repeat R] [--keep]");
    }
  }
  return bench::benchmark(options, repeat, keep);
}

// The launcher's cost per application start: a `main` that exits at once,
// started through a copy of the launcher in a bundle whose install records are
// present (the usual launch: no bootstrap), against the same `main` started
// directly, interleaved in the same run. Prints the medians and their difference.
// Exit status 1 means the overhead was over its bound, 2 a refused argument.
// A minimal spawn-and-wait program is timed alongside: the cost of one more
// process on this machine, which no launcher can go below.
//
//   launcher_bench [starts]      (default 300 of each)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static double nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

static void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

static void copyProgram(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

// Starts `program` with standard error discarded and waits; the elapsed time.
static double timedRun(const std::string& program, char** env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  const double start = nowMs();
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env) != 0) {
    std::perror("posix_spawn");
    std::exit(2);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double elapsed = nowMs() - start;
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s ended with status %d\n", program.c_str(), status);
    std::exit(2);
  }
  return elapsed;
}

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int main(int argc, char** argv) {
  int starts = 300;
  if (argc > 1) {
    const std::string text = argv[1];
    const bool digits = !text.empty() && text.size() <= 6 &&
                        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::atoi(argv[1]) < 1) {
      std::fprintf(stderr, "launcher_bench: the number of starts must be a whole number from 1 to 999999, not '%s'\n",
                   argv[1]);
      return 2;
    }
    starts = std::atoi(argv[1]);
  }

  char templ[] = "/tmp/velmora-launcher-bench-XXXXXX";
  if (mkdtemp(templ) == nullptr) return 2;
  const fs::path tmp = fs::canonical(templ);
  const fs::path home = tmp / "home";
  const fs::path exeDir = tmp / "Bench.app/Contents/MacOS";
  const fs::path resources = tmp / "Bench.app/Contents/Resources";
  const fs::path root = home / "Library/Application Support/com.example.bench/stable";
  copyProgram(LAUNCHER_PATH, exeDir / "launcher");
  copyProgram(SPAWN_FLOOR_PATH, exeDir / "floor");
  copyProgram(FAKE_CHILD_PATH, exeDir / "main");
  copyProgram(FAKE_CHILD_PATH, resources / "uninstall");
  copyProgram(FAKE_CHILD_PATH, root / "uninstall");
  writeFile(resources / "build.json", R"({"mainProcess":"zig"})");
  writeFile(resources / "version.json",
            R"({"identifier":"com.example.bench","channel":"stable","version":"1.0.0","name":"Bench",)"
            R"("displayName":"Bench","hash":"b1"})");
  writeFile(root / ".velmora-uninstall.json", "{}");
  writeFile(root / "self-extraction/b1.recipe.json", "{}");

  std::string homeVar = "HOME=" + home.string(), pathVar = "PATH=/usr/bin:/bin";
  char* env[] = {homeVar.data(), pathVar.data(), nullptr};
  const std::string programs[] = {exeDir / "main", exeDir / "floor", exeDir / "launcher"};

  for (int i = 0; i < 20; ++i) {  // warm the page cache and the loader
    for (const auto& p : programs) timedRun(p, env);
  }
  std::vector<double> times[3];
  for (int i = 0; i < starts; ++i) {
    for (int k = 0; k < 3; ++k) {  // rotate the order so that drift hits all three alike
      int j = (i + k) % 3;
      times[j].push_back(timedRun(programs[j], env));
    }
  }
  fs::remove_all(tmp);

  const double d = median(times[0]), f = median(times[1]), l = median(times[2]);
  std::printf("starts: %d of each\n", starts);
  std::printf("main directly:           median %.3f ms\n", d);
  std::printf("main through spawn+wait: median %.3f ms (one more process: %.3f ms)\n", f, f - d);
  std::printf("main through launcher:   median %.3f ms\n", l);
  // A bound: the launcher costs at most 3 ms per start. An aim, reported as met
  // or missed without failing the run: at most 0.2 ms more than the bare spawn
  // and wait of one more process.
  const bool over = l - d > 3.0, missed = l - f > 0.2;
  std::printf("launcher overhead: %.3f ms per start (bound 3.000 ms)  %s\n", l - d, over ? "OVER" : "ok");
  std::printf("above one more process: %.3f ms (aim 0.200 ms)  %s\n", l - f, missed ? "missed" : "met");
  return over ? 1 : 0;
}

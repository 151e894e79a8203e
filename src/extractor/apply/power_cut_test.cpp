// Roads of the real programs run on an ext4 file system of their own (an image
// in a loop device), then the power cut: the journal is committed, as ext4
// does every few seconds, while the data that nobody flushed is still in
// memory, and the image is copied as the device holds it. The copy, mounted
// in its place, must hold one complete version at the bundle path whose
// launcher runs, records that match it, and a truthful result. Needs root for
// the loop device; skipped otherwise.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "extractor/apply/roads_fixture.h"

namespace {

using namespace prepare_e2e;
using roads::Roads;

int sh(const std::string& command) { return std::system(command.c_str()); }

// An ext4 image mounted through a loop device at `mountPoint`.
class LoopFileSystem {
 public:
  // Empty, with the reason in `whyNot`, where the machine offers no loop device.
  static std::optional<LoopFileSystem> make(const std::string& work, std::string& whyNot) {
    if (::geteuid() != 0) {
      whyNot = "a loop device needs root";
      return std::nullopt;
    }
    LoopFileSystem fs(work);
    makeDirs(fs.mountPoint);
    if (sh("truncate -s 256M " + shellQuote(fs.image) + " && mkfs.ext4 -q -F " + shellQuote(fs.image) +
           " >/dev/null 2>&1") != 0) {
      whyNot = "mkfs.ext4 failed";
      return std::nullopt;
    }
    if (sh("mount -o loop " + shellQuote(fs.image) + " " + shellQuote(fs.mountPoint) + " 2>/dev/null") != 0) {
      whyNot = "no loop device could be mounted";
      return std::nullopt;
    }
    fs.mounted = true;
    return fs;
  }
  LoopFileSystem(LoopFileSystem&& o) noexcept
      : image(std::move(o.image)), copy(std::move(o.copy)), mountPoint(std::move(o.mountPoint)), mounted(o.mounted) {
    o.mounted = false;
  }
  ~LoopFileSystem() {
    if (mounted) (void)sh("umount " + shellQuote(mountPoint));
  }

  // Everything so far on the device, as before the road.
  void flush() const { shell("sync -f " + shellQuote(mountPoint)); }

  // The journal committed (one fsync of a file of our own commits every name
  // change made so far, and only the data that was flushed or already
  // allocated), the image copied as the device holds it, and the copy
  // mounted in place of the original.
  void cutPower() {
    const std::string marker = mountPoint + "/.journal-commit";
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ASSERT_EQ(::fsync(fd), 0);
    ::close(fd);
    shell("cp --sparse=always " + shellQuote(image) + " " + shellQuote(copy));
    shell("umount " + shellQuote(mountPoint));
    mounted = false;
    shell("mount -o loop " + shellQuote(copy) + " " + shellQuote(mountPoint));
    mounted = true;
  }

  std::string image, copy, mountPoint;
  bool mounted = false;

 private:
  explicit LoopFileSystem(const std::string& work)
      : image(work + "/ext4.img"), copy(work + "/cut.img"), mountPoint(work + "/mnt") {}
};

// TMPDIR set for the fixtures made while it lives.
class TemporaryDirectoryIn {
 public:
  explicit TemporaryDirectoryIn(const std::string& dir) {
    if (const char* t = std::getenv("TMPDIR")) saved_ = t;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TemporaryDirectoryIn() {
    if (saved_) ::setenv("TMPDIR", saved_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> saved_;
};

struct Cut {
  const char* label;
  std::function<void(Roads&)> arrange;  // flushed before the road
  std::function<ProcessResult(Roads&)> road;
  std::string bundle(const Roads& u) const { return std::string(label) == "install" ? u.reinstalled() : u.bundle; }
};
void PrintTo(const Cut& c, std::ostream* os) { *os << c.label; }

// The version whose complete tree is at `bundle`, or "" when none is.
std::string completeVersionAt(const Roads& u, const std::string& bundle) {
  const std::string version = apply_test::Install::versionAt(bundle);
  const Version* v = version == u.v1.app.version ? &u.v1 : version == u.v2.app.version ? &u.v2 : nullptr;
  if (v == nullptr) return "";
  return treeSnapshot(bundle) == treeSnapshot(v->src + "/Demo.app") ? version : "";
}

class PowerCut : public ::testing::TestWithParam<Cut> {};

TEST_P(PowerCut, LeavesOneCompleteVersion) {
  const Cut& c = GetParam();
  TempDir work;
  std::string whyNot;
  auto loop = LoopFileSystem::make(work.path(), whyNot);
  if (!loop) GTEST_SKIP() << whyNot;

  std::optional<Roads> u;
  {
    TemporaryDirectoryIn onTheDevice(loop->mountPoint);
    // Small archives: a write-back started because much data is dirty would
    // flush what a cut at this instant could otherwise lose.
    u.emplace(true);
  }
  c.arrange(*u);
  loop->flush();
  auto r = c.road(*u);
  EXPECT_EQ(r.status, 0) << r.err;
  loop->cutPower();

  const std::string bundle = c.bundle(*u);
  const std::string version = completeVersionAt(*u, bundle);
  ASSERT_NE(version, "") << "no complete version at " << bundle << ":\n"
                         << ::testing::PrintToString(treeSnapshot(bundle));
  auto started = u->run(bundle + "/Contents/MacOS/launcher", {});
  EXPECT_EQ(started.status, 0) << started.err;
  const std::string& script = (version == u->v1.app.version ? u->v1 : u->v2).app.mainScript;
  const std::size_t says = script.find("echo \"") + 6;
  EXPECT_NE(started.out.find(script.substr(says, script.find('"', says) - says)), std::string::npos) << started.out;

  auto manifest = extractor::loadAndValidateMacosManifest(u->root + "/.velmora-uninstall.json", u->root);
  ASSERT_TRUE(manifest) << extractor::errorName(manifest.error());
  EXPECT_EQ(manifest->version, version);
  EXPECT_EQ(manifest->app_bundle_path, bundle);

  const std::string result = u->root + "/.velmora-update-" + std::string(kTxid) + ".result.json";
  if (exists(result)) {
    const bool success = readFile(result).find("\"success\": true") != std::string::npos;
    EXPECT_EQ(success, version == u->v2.app.version) << readFile(result);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PowerCut,
    ::testing::Values(Cut{"apply_retained", [](Roads&) {}, [](Roads& u) { return u.applyRetained(); }},
                      Cut{"apply_prepared", [](Roads& u) { u.prepareUntraced(u.v2); },
                          [](Roads& u) { return u.apply(u.preparedPlan()); }},
                      Cut{"install", [](Roads&) {}, [](Roads& u) { return u.installAgain(); }}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

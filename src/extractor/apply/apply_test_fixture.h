// Test fixture of the applier's tests: an installed bundle beside its install
// root under a temporary home, the new version as a retained archive (made
// with GNU tar) or as a prepared stage with its recipe and record, plans for
// both, and a scripted `open` that logs the bundles it was asked to open.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/digest.h"
#include "base/fs.h"
#include "extractor/apply/plan.h"
#include "extractor/apply/transaction.h"
#include "extractor/archive_recipe/indexer.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/install/install_records.h"
#include "support/bundle_builder.h"
#include "support/installer_builder.h"

namespace apply_test {

using namespace test_support;

// The id of a process that has already exited (and been reaped).
inline std::uint32_t goneProcessId() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return static_cast<std::uint32_t>(pid);
}

// Waits for every child of this process (the opener the code under test
// started and did not wait for) and returns the lines of `log`.
inline std::vector<std::string> reapAndReadLines(const std::string& log) {
  int st = 0;
  while (::waitpid(-1, &st, 0) > 0 || errno == EINTR) {
  }
  std::vector<std::string> lines;
  if (!exists(log)) return lines;
  std::string cur;
  for (char c : readFile(log)) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return lines;
}

// A plan to update the stable macos/arm64 application `identifier` at `bundle`
// to `version` (`hash`), its result at `resultPath`; the parent is gone.
inline extractor::ApplyUpdatePlan planTo(const std::string& txid, const std::string& identifier,
                                         const std::string& version, const std::string& hash,
                                         const std::string& bundle, const std::string& root,
                                         const std::string& resultPath) {
  extractor::ApplyUpdatePlan p;
  p.transaction_id = txid;
  p.identifier = identifier;
  p.channel = "stable";
  p.platform = "macos";
  p.arch = "arm64";
  p.version = version;
  p.hash = hash;
  p.app_bundle_path = bundle;
  p.channel_root = root;
  p.parent_pid = goneProcessId();
  p.result_path = resultPath;
  return p;
}

inline std::string planJson(const extractor::ApplyUpdatePlan& p) {
  auto optional = [](const std::optional<std::string>& s) { return s ? jsonString(*s) : std::string("null"); };
  return jsonObject({{"schema_version", std::to_string(p.schema_version)},
                     {"transaction_id", jsonString(p.transaction_id)},
                     {"identifier", jsonString(p.identifier)},
                     {"channel", jsonString(p.channel)},
                     {"platform", jsonString(p.platform)},
                     {"arch", jsonString(p.arch)},
                     {"version", jsonString(p.version)},
                     {"hash", jsonString(p.hash)},
                     {"app_bundle_path", jsonString(p.app_bundle_path)},
                     {"channel_root", jsonString(p.channel_root)},
                     {"parent_pid", std::to_string(p.parent_pid)},
                     {"result_path", jsonString(p.result_path)},
                     {"retained_tar_path", jsonString(p.retained_tar_path)},
                     {"recipe_path", optional(p.recipe_path)},
                     {"recipe_sha256", optional(p.recipe_sha256)},
                     {"staging_path", optional(p.staging_path)}});
}

// Leaves what a preparation leaves for plan `p`: the stage extracted and
// indexed from `tar`, its recipe at `recipe_path` (with `recipe_sha256` set)
// and the prepared-update record in `selfExtraction`.
inline void stagePrepared(const std::string& tar, const std::string& selfExtraction,
                          extractor::ApplyUpdatePlan& p);

struct Install {
  TempDir dir;
  std::string home = dir / "home";
  std::string bundle = dir / "Applications/Demo.app";
  std::string previous = bundle + ".previous";
  std::string root = home + "/Library/Application Support/com.example.demo/stable";
  std::string selfExtraction = root + "/self-extraction";
  std::string manifest = root + "/.velmora-uninstall.json";
  std::string txid = "0123456789abcdef0123456789abcdef";
  std::string planPath = root + "/.velmora-update-" + txid + ".json";
  std::string resultPath = root + "/.velmora-update-" + txid + ".result.json";
  std::string openLog = dir / "open.log";
  std::string openProgram = dir / "bin/open";
  BundleSpec oldSpec, newSpec;
  base::platform::EnvMap env;

  // With `manifestName`, the install records are written for the old bundle
  // under that name; without, the install has none (a legacy install).
  explicit Install(std::optional<std::string> manifestName = "Demo Manifest") {
    oldSpec.identifier = newSpec.identifier = "com.example.demo";
    oldSpec.name = newSpec.name = "Demo";
    oldSpec.displayName = "Demo Old";
    newSpec.displayName = "Demo New";
    newSpec.version = "2.0.0";
    newSpec.hash = "h2";
    oldSpec.hash = "h1";
    newSpec.managerContent = "#!/bin/sh\n# new manager\nexit 0\n";
    makeDirs(selfExtraction, 0700);
    makeAppBundle(bundle, oldSpec);
    if (manifestName) {
      extractor::MacosInstallIdentity id{"com.example.demo", *manifestName, "stable", "h1", std::nullopt};
      auto r = extractor::installMacosUninstallManagerAtRoot(root, bundle, bundle, id);
      EXPECT_TRUE(r) << extractor::errorName(r.error());
    }
    writeFile(openProgram, "#!/bin/sh\necho \"$1\" >> " + shellQuote(openLog) + "\n", 0755);
    env = {{"HOME", home}, {"PATH", toolsDir() + ":/usr/bin:/bin"}};
  }

  // The new version's bundle, "<dir>/new/Demo.app".
  std::string newSource() {
    std::string src = dir / "new/Demo.app";
    if (!exists(src)) makeAppBundle(src, newSpec);
    return src;
  }

  std::string tarOfNew() {
    newSource();
    std::string out = dir / "new.tar";
    shell("tar --format=gnu -cf " + shellQuote(out) + " -C " + shellQuote(dir / "new") + " Demo.app");
    return out;
  }

  // Schema 1: the new version retained as self-extraction/<hash>.tar.
  extractor::ApplyUpdatePlan retainedPlan() {
    std::string tar = selfExtraction + "/" + *newSpec.hash + ".tar";
    writeFile(tar, readFile(tarOfNew()));
    auto p = basePlan();
    p.schema_version = 1;
    p.retained_tar_path = tar;
    return p;
  }

  // Schema 2: the stage "<bundle>.prepared-<hash>" extracted and indexed as the
  // preparer leaves it, with its recipe and prepared-update record.
  extractor::ApplyUpdatePlan preparedPlan() {
    auto p = basePlan();
    p.schema_version = 2;
    p.staging_path = bundle + ".prepared-" + *newSpec.hash;
    p.recipe_path = selfExtraction + "/" + *newSpec.hash + ".recipe.json";
    stagePrepared(tarOfNew(), selfExtraction, p);
    return p;
  }

  // The record the preparer writes for `p`.
  static std::string recordJson(const extractor::ApplyUpdatePlan& p) {
    return jsonObject({{"schema_version", "2"},
                       {"identifier", jsonString(p.identifier)},
                       {"channel", jsonString(p.channel)},
                       {"platform", jsonString(p.platform)},
                       {"arch", jsonString(p.arch)},
                       {"version", jsonString(p.version)},
                       {"hash", jsonString(p.hash)},
                       {"staging_path", jsonString(p.staging_path.value_or(""))},
                       {"recipe_path", jsonString(p.recipe_path.value_or(""))},
                       {"recipe_sha256", jsonString(p.recipe_sha256.value_or(""))},
                       {"artifact_file", jsonString("Demo-h2.tar.zst")}});
  }

  extractor::ApplyUpdatePlan basePlan() {
    return planTo(txid, "com.example.demo", newSpec.version, *newSpec.hash, bundle, root, resultPath);
  }

  extractor::ApplyUpdateSettings settings() {
    extractor::ApplyUpdateSettings s;
    s.env = &env;
    s.openProgram = openProgram;
    s.parentWaitRounds = 1;
    return s;
  }

  extractor::ValidatedApplyUpdateContext validate(const extractor::ApplyUpdatePlan& p) {
    writeFile(planPath, planJson(p));
    extractor::ApplyUpdateValidationFlags flags;
    auto ctx = extractor::validateApplyUpdatePlanAndPaths(planPath, p, flags, env);
    EXPECT_TRUE(ctx) << extractor::errorName(ctx.error());
    return ctx ? *ctx : extractor::ValidatedApplyUpdateContext{};
  }

  // The bundles opened so far (after every started opener has finished).
  std::vector<std::string> opened() { return reapAndReadLines(openLog); }

  static std::string versionAt(const std::string& b) {
    if (!exists(b + "/Contents/Resources/version.json")) return "";
    std::string v = readFile(b + "/Contents/Resources/version.json");
    auto at = v.find("\"version\":");
    if (at == std::string::npos) return "?";
    at = v.find('"', at + 10) + 1;
    return v.substr(at, v.find('"', at) - at);
  }
};

inline void stagePrepared(const std::string& tar, const std::string& selfExtraction,
                          extractor::ApplyUpdatePlan& p) {
  makeDirs(*p.staging_path, 0700);
  auto archive = base::fs::openRead(base::fs::kCwd, tar);
  auto stage = base::fs::openDir(base::fs::kCwd, *p.staging_path);
  ASSERT_TRUE(archive && stage);
  archive_recipe::FdReader reader(archive->get());
  archive_recipe::Destination dest{stage->get(), {}};
  auto recipe = archive_recipe::indexStream(reader, std::nullopt, &dest);
  ASSERT_TRUE(recipe) << extractor::errorName(recipe.error());
  const std::string text = archive_recipe::stringifyToString(recipe->recipe);
  writeFile(*p.recipe_path, text, 0600);
  p.recipe_sha256 = base::toHex(base::Sha256::of(text));
  writeFile(selfExtraction + "/.velmora-prepared-update.json", Install::recordJson(p), 0600);
}

}  // namespace apply_test

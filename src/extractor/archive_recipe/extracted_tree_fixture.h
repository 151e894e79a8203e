// Test fixture: a bundle archived by GNU tar, indexed by us, and extracted by
// GNU tar, so that what is checked against the recipe is a tree we did not
// write ourselves.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "extractor/archive_recipe/indexer.h"
#include "tests/support/bundle_builder.h"
#include "tests/support/outcome.h"

namespace archive_recipe {

inline void sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

struct ExtractedTree {
  test_support::TempDir tmp;
  std::string archive;  // the archive's bytes
  Owned recipe;
  int root = -1;  // out/App.app

  // Makes the source bundle with `makeSource(<tmp>/src/App.app)`, archives
  // `members` with GNU tar (`tarFlags`, run in src), indexes the archive and
  // extracts it with GNU tar into out.
  void build(const std::function<void(const std::string& app)>& makeSource, const std::string& tarFlags,
             const std::string& members = "App.app") {
    makeSource(tmp / "src/App.app");
    if (::testing::Test::HasFatalFailure()) return;
    sh("cd '" + tmp / "src" + "' && tar --sort=name " + tarFlags + " -cf '" + tmp / "app.tar" + "' " + members);
    archive = test_support::readFile(tmp / "app.tar");
    MemoryReader source(archive);
    auto indexed = indexStream(source, std::nullopt, nullptr);
    ASSERT_TRUE(indexed) << test_support::outcome(indexed);
    recipe = std::move(*indexed);
    test_support::makeDirs(tmp / "out");
    sh("tar -C '" + tmp / "out" + "' -xf '" + tmp / "app.tar" + "'");
    root = ::open((tmp / "out/App.app").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(root, 0);
  }

  ~ExtractedTree() {
    if (root >= 0) ::close(root);
  }

  std::string out(std::string_view rel) const { return tmp / ("out/App.app/" + std::string(rel)); }
};

}  // namespace archive_recipe

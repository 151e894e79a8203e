/*
 * Exercises the rules that turn a bundle's version record into an install root, working up from
 * string checks to probes of real directory trees. The parser tests pass JSON text straight in and
 * pin both the accepted values and the error reported first. The root tests build an identity by
 * hand, hand in HOME as a map and compare the full path that comes back. The candidate names are
 * tested apart from the probing, because their order decides which directory wins.
 */
#include "launcher/install_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/bundle_builder.h"

namespace launcher {
namespace {

// The length limit counts bytes and is inclusive: 256 passes and 257 fails. Bytes above 0x7f are
// accepted, so UTF-8 names work, while tab, DEL and NUL are refused along with both kinds of
// slash. The NUL row passes an explicit length of 3, since building the string from the bare
// literal would stop at the NUL and test "a" instead.
TEST(InstallIdentityRules, SafeComponentsAndBuildChannels) {
  struct Case {
    std::string text;
    bool safe;
  } cases[] = {
      {"...", true},
      {".hidden", true},
      {"\xC3\xA9t\xC3\xA9", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeComponent(c.text), c.safe) << c.text;

  for (std::string_view ch : {"stable", "canary", "dev"}) EXPECT_TRUE(isBuildChannel(ch)) << ch;
  // Matching is exact, so a capital letter or a trailing space is enough to refuse a channel.
  for (std::string_view ch : {"", "Stable", "dev ", "beta"}) EXPECT_FALSE(isBuildChannel(ch)) << ch;
}

// A boundary gets one slash whether neither, one or both sides bring it: "/a/" and "/b" give
// "/a/b". Only that one is merged, so "/a//" and "/b" keep the double slash. Empty parts vanish
// without leaving a separator, and "." and ".." are never resolved.
TEST(InstallIdentityRules, PlainJoinKeepsWhatItIsGiven) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string joined;
  } cases[] = {
      {{"/a", "b"}, "/a/b"},
      {{"/a/", "b"}, "/a/b"},
      {{"/a/", "/b"}, "/a/b"},
      {{"/a//", "/b"}, "/a//b"},
      {{"", "Library", "x"}, "Library/x"},
      {{"/", "Library"}, "/Library"},
      {{"/x/MacOS", "..", "Resources", "version.json"}, "/x/MacOS/../Resources/version.json"},
      {{"/h/.", "a", "", "b"}, "/h/./a/b"},
  };
  // Each part count is spelled out as its own braced list. The default branch reads index 3, so a
  // row must hold two, three or four parts.
  for (const auto& c : cases) {
    std::string j;
    switch (c.parts.size()) {
      case 2: j = plainJoin({c.parts[0], c.parts[1]}); break;
      case 3: j = plainJoin({c.parts[0], c.parts[1], c.parts[2]}); break;
      default: j = plainJoin({c.parts[0], c.parts[1], c.parts[2], c.parts[3]}); break;
    }
    EXPECT_EQ(j, c.joined);
  }
  EXPECT_EQ(versionJsonPath("/A.app/Contents/MacOS"), "/A.app/Contents/MacOS/../Resources/version.json");
}

TEST(ReadInstallIdentity, ReadsTheFiveKeys) {
  auto id = readInstallIdentity(
      R"({"version":"1","identifier":"com.x","name":null,"channel":"canary","displayName":"X \u00e9",)"
      R"("hash":"h1","managed":{"a":[1,{"b":null}]},"baseUrl":5,"baseUrl":[] } )");
  ASSERT_TRUE(id.has_value()) << errorName(id.error());
  EXPECT_EQ(id->identifier, "com.x");
  EXPECT_EQ(id->channel, "canary");
  EXPECT_FALSE(id->name.has_value());
  EXPECT_EQ(id->displayName, "X \xC3\xA9");
  EXPECT_EQ(id->hash, "h1");

  // Just channel and identifier are required, and they may come in either order.
  auto minimal = readInstallIdentity(R"({"channel":"dev","identifier":"i"})");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->name || minimal->displayName || minimal->hash);
}

// Null is a wrong type for a required key but allowed for an optional one. A null still counts as
// an occurrence, which is why a second "hash":null is a duplicate.
TEST(ReadInstallIdentity, ErrorsInDocumentOrder) {
  // Longer than the 256 bytes a component may have, so the display name breaks a rule although the
  // JSON is well formed.
  const std::string long300(300, 'd');
  struct Case {
    std::string doc;
    Error error;
  } cases[] = {
      {"", Error::UnexpectedEndOfInput},
      {"[]", Error::UnexpectedToken},
      {"\"x\"", Error::UnexpectedToken},
      {R"({"identifier":"i","channel":"stable"} x)", Error::SyntaxError},
      {R"({"identifier":"i","channel":"stable")", Error::UnexpectedEndOfInput},
      {R"({"identifier":"i"})", Error::MissingField},
      {R"({"channel":"stable"})", Error::MissingField},
      {R"({"identifier":"i","channel":"stable","name":5})", Error::UnexpectedToken},
      {R"({"identifier":null,"channel":"stable"})", Error::UnexpectedToken},
      {R"({"identifier":"i","identifier":"i","channel":"stable"})", Error::DuplicateField},
      {R"({"identifier":"i","channel":"stable","hash":null,"hash":null})", Error::DuplicateField},
      // The first fault met decides: a repeat before a wrong type, a wrong type
      // before a missing key, a missing key before trailing text.
      {R"({"identifier":"i","identifier":5,"channel":"stable"})", Error::DuplicateField},
      {R"({"identifier":5})", Error::UnexpectedToken},
      {R"({"identifier":"i"} x)", Error::MissingField},
      {R"({"identifier":"i","channel":"beta"} x)", Error::SyntaxError},
      // The rules, checked only once the document is whole.
      {R"({"identifier":"a/b","channel":"stable"})", Error::InvalidInstallIdentity},
      {R"({"identifier":"i","channel":"Stable"})", Error::InvalidInstallIdentity},
      {R"({"identifier":"i","channel":"stable","name":".."})", Error::InvalidInstallIdentity},
      {R"({"identifier":"i","channel":"stable","displayName":")" + long300 + R"("})", Error::InvalidInstallIdentity},
      {R"({"identifier":"i","channel":"stable","hash":""})", Error::InvalidInstallIdentity},
      {R"({"identifier":"","channel":"stable"})", Error::InvalidInstallIdentity},
  };
  for (const auto& c : cases) {
    auto id = readInstallIdentity(c.doc);
    // Must be fatal: error() below may only be read when there is no value.
    ASSERT_FALSE(id.has_value()) << c.doc;
    // Compares names rather than enum values so that a failure prints readable text.
    EXPECT_EQ(errorName(id.error()), errorName(c.error)) << c.doc;
  }
}

TEST(ReadFileCapped, CapIsInclusiveAndLinksAreFollowed) {
  test_support::TempDir tmp;
  test_support::writeFile(tmp / "exact", std::string(kVersionRecordCap, ' '));
  // One byte past the cap, the smallest size that has to be refused.
  test_support::writeFile(tmp / "over", std::string(kVersionRecordCap + 1, ' '));
  // The target is relative and resolves against the directory holding the link, so it finds
  // "exact" beside it.
  ASSERT_EQ(::symlink("exact", (tmp / "link").c_str()), 0);
  // Nobody opens this FIFO for writing, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(readFileCapped(tmp / "exact", kVersionRecordCap).value().size(), kVersionRecordCap);
  EXPECT_EQ(readFileCapped(tmp / "link", kVersionRecordCap).value().size(), kVersionRecordCap);
  EXPECT_EQ(readFileCapped(tmp / "over", kVersionRecordCap).error(), Error::StreamTooLong);
  EXPECT_EQ(readFileCapped(tmp / "missing", kVersionRecordCap).error(), Error::FileNotFound);
  // A FIFO in place of a document must not hang the launcher; it reads as empty.
  auto fifo = readFileCapped(tmp / "fifo", kVersionRecordCap);
  // Either outcome is accepted, an error or an empty text; what matters is that the call returns.
  EXPECT_TRUE(!fifo || fifo->empty());
}

// The order is channel, name, display name, and absent names are left out. Outside stable the
// display name gets a "-" and the channel appended.
TEST(ResolveInstallRoot, RootNameCandidates) {
  // "-canary" adds 7 bytes: 249 becomes 256 and still fits, while 250 becomes 257 and the
  // candidate is dropped. In stable nothing is appended, so 250 stays.
  const std::string d249(249, 'd'), d250(250, 'd');
  struct Case {
    std::string channel;
    std::optional<std::string> name, displayName;
    std::vector<std::string> candidates;
  } cases[] = {
      {"stable", {}, {}, {"stable"}},
      {"stable", "App", "Shown", {"stable", "App", "Shown"}},
      {"canary", "App", "Shown", {"canary", "App", "Shown-canary"}},
      {"canary", {}, d249, {"canary", d249 + "-canary"}},
      {"canary", {}, d250, {"canary"}},  // 257 bytes
      {"stable", {}, d250, {"stable", d250}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rootNameCandidates({"com.x", c.channel, c.name, c.displayName, {}}), c.candidates);
  }
}

// Trees under a temporary home; paths below are relative to
// <home>/Library/Application Support/com.x.
struct Tree {
  std::vector<std::string> files;     // regular files
  std::vector<std::string> links;     // symbolic links to a regular file
  std::vector<std::string> dirs;      // directories where a file is probed
};

// Files of the identity's own hash are sought under all candidates before any manifest counts.
// That is why an archive under App beats a manifest under stable, although stable comes first in
// the candidate order. When nothing matches, the channel is the answer.
TEST(ResolveInstallRoot, ProbesCandidatesInOrder) {
  // Ends in the same h1 that the rows give as the identity's hash; a file named after h0 must be
  // ignored.
  const std::string hash = "self-extraction/h1";
  struct Case {
    const char* what;
    std::string channel;
    std::optional<std::string> name, displayName, hash;
    Tree tree;
    std::string root;  // relative to the base directory
  } cases[] = {
      {"nothing on disk: the channel", "stable", "App", "Shown", "h1", {}, "stable"},
      {"recipe under the name", "stable", "App", {}, "h1", {{"App/" + hash + ".recipe.json"}}, "App"},
      {"retained archive under the display name", "stable", "App", "Shown", "h1",
       {{"Shown/" + hash + ".tar"}}, "Shown"},
      {"archive under the name beats a manifest under the channel", "stable", "App", {}, "h1",
       {{"stable/.velmora-uninstall.json", "App/" + hash + ".tar"}}, "App"},
      {"recipe of another version does not match", "stable", "App", {}, "h1",
       {{"App/self-extraction/h0.recipe.json", "App/.velmora-uninstall.json"}}, "App"},
      {"linked recipe does not match", "stable", "App", {}, "h1",
       {{"stable/.velmora-uninstall.json"}, {"App/" + hash + ".recipe.json"}}, "stable"},
      {"directory in place of the archive does not match", "stable", "App", {}, "h1",
       {{}, {}, {"App/" + hash + ".tar"}}, "stable"},
      {"without a hash the first manifest wins", "stable", "App", "Shown", {},
       {{"Shown/.velmora-uninstall.json", "App/.velmora-uninstall.json"}}, "App"},
      {"linked manifest does not match", "stable", "App", {}, {},
       {{}, {"App/.velmora-uninstall.json"}}, "stable"},
      {"display name qualified outside stable", "canary", {}, "Shown", {},
       {{"Shown/.velmora-uninstall.json", "Shown-canary/.velmora-uninstall.json"}}, "Shown-canary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::TempDir tmp;
    const std::string base = tmp.path() + "/Library/Application Support/com.x/";
    for (const auto& f : c.tree.files) test_support::writeFile(base + f, "{}");
    // The link leads to an existing regular file, so a probe that followed links would wrongly
    // match. The row passes only if the link itself is examined.
    for (const auto& l : c.tree.links) {
      test_support::writeFile(tmp / "target", "{}");
      std::string p = base + l;
      // symlink() creates no parent directories, so everything before the last slash has to exist
      // first.
      test_support::makeDirs(p.substr(0, p.rfind('/')));
      ASSERT_EQ(::symlink((tmp / "target").c_str(), p.c_str()), 0);
    }
    for (const auto& d : c.tree.dirs) test_support::makeDirs(base + d);

    InstallIdentity id{"com.x", c.channel, c.name, c.displayName, c.hash};
    auto root = resolveInstallRoot({{"HOME", tmp.path()}}, id);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, base + c.root);
  }
}

// An unset HOME is an error, but an empty one is accepted and gives a relative path, because the
// join skips empty parts.
TEST(ResolveInstallRoot, HomeAndIdentityChecks) {
  InstallIdentity id{"com.x", "stable", {}, {}, {}};
  EXPECT_EQ(resolveInstallRoot({}, id).error(), Error::EnvironmentVariableNotFound);
  EXPECT_EQ(resolveInstallRoot({{"HOME", ""}}, id).value(), "Library/Application Support/com.x/stable");
  // The "/." inside HOME survives; only its trailing slash merges with the separator.
  EXPECT_EQ(resolveInstallRoot({{"HOME", "/h/./"}}, id).value(), "/h/./Library/Application Support/com.x/stable");

  // These identities are built without the parser, which shows that resolveInstallRoot applies the
  // rules itself.
  InstallIdentity bad{"a/b", "stable", {}, {}, {}};
  EXPECT_EQ(resolveInstallRoot({{"HOME", "/h"}}, bad).error(), Error::InvalidInstallIdentity);
  bad = {"com.x", "beta", {}, {}, {}};
  EXPECT_EQ(resolveInstallRoot({{"HOME", "/h"}}, bad).error(), Error::InvalidInstallIdentity);
}

}  // namespace
}  // namespace launcher

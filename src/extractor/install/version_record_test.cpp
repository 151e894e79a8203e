/*
 * Exercises the identity rules, the parser and the file reader of the version record. The rule and
 * parser tests run tables of cases, and the file test changes what lies at one path step by step
 * and reads it again each time. Failures are compared by error name, so a mismatch prints as
 * readable text.
 */
#include "extractor/install/version_record.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/bundle_builder.h"

namespace extractor {
namespace {

using test_support::TempDir;
using test_support::writeFile;

TEST(IdentityRules, BuildChannel) {
  for (const char* yes : {"stable", "canary", "dev"}) EXPECT_TRUE(isBuildChannel(yes)) << yes;
  // Near misses: the match is exact, with no case folding or trimming.
  for (const char* no : {"", "Stable", "DEV", "stable ", " dev", "beta"}) EXPECT_FALSE(isBuildChannel(no)) << no;
}

TEST(IdentityRules, SafeComponentAndPrintableName) {
  // The two rules part ways on ".", ".." and both slashes, which are printable but not safe
  // components. The text is a std::string so that the NUL case, built with length 3, keeps its
  // last two bytes; as a plain literal it would shrink to "a" and pass both checks.
  struct Case {
    std::string text;
    bool safe;
    bool printable;
  } cases[] = {
      {"...", true, true},
      {".hidden", true, true},
      {"\xC3\xA9t\xC3\xA9", true, true},
      {std::string(300, 'a'), true, true},
      {"com.example.app", true, true},
      {"", false, false},
      {".", false, true},
      {"..", false, true},
      {"a/b", false, true},
      {"a\\b", false, true},
      {"a\tb", false, false},
      {"a\nb", false, false},
      {"a\x7f", false, false},
      {std::string("a\0b", 3), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSafeMacosComponent(c.text), c.safe) << c.text;
    EXPECT_EQ(isPrintableName(c.text), c.printable) << c.text;
  }
}

TEST(IdentityRules, ChannelQualifiedName) {
  EXPECT_EQ(channelQualifiedName("Example", "canary"), "Example-canary");
  EXPECT_EQ(channelQualifiedName("", "dev"), "-dev");
  EXPECT_EQ(channelQualifiedName("My App", ""), "My App-");
}

// Leaves version at Skip, which the parsing table relies on: a numeric version must pass unread,
// though a used key holding a number is an error.
VersionRecordKeys identityKeys() {
  VersionRecordKeys k;
  k.identifier = KeyUse::Required;
  k.channel = KeyUse::Required;
  k.displayName = KeyUse::Optional;
  return k;
}

TEST(VersionRecord, Parsing) {
  // No error means the parse must succeed. displayName then tells an absent value (nullopt) from
  // an empty string, so the null and "" cases expect different results.
  struct Case {
    const char* name;
    std::string doc;
    std::optional<Error> error;
    std::optional<std::string> displayName = std::nullopt;
  } cases[] = {
      {"minimal", R"({"identifier":"a","channel":"dev"})", std::nullopt},
      {"white space around", " \n{\"identifier\":\"a\",\"channel\":\"dev\"}\t\n", std::nullopt},
      {"escapes decoded", R"({"identifier":"a","channel":"dev","displayName":"A\u0042\n"})", std::nullopt,
       "AB\n"},
      {"optional null is absent", R"({"identifier":"a","channel":"dev","displayName":null})", std::nullopt},
      {"empty optional is present", R"({"identifier":"a","channel":"dev","displayName":""})", std::nullopt, ""},
      {"unknown keys skipped whatever they hold",
       R"({"x":{"a":[1,{"b":null}]},"identifier":"a","x":[],"channel":"dev","version":5,"managed":{}})",
       std::nullopt},
      {"top level array", R"(["identifier"])", Error::UnexpectedToken},
      {"top level string", R"("x")", Error::UnexpectedToken},
      {"text after the object", R"({"identifier":"a","channel":"dev"} x)", Error::SyntaxError},
      {"second object", R"({"identifier":"a","channel":"dev"}{})", Error::SyntaxError},
      {"truncated", R"({"identifier":"a","channel":)", Error::UnexpectedEndOfInput},
      {"empty", "", Error::UnexpectedEndOfInput},
      {"used key twice, equal values", R"({"identifier":"a","identifier":"a","channel":"dev"})",
       Error::DuplicateField},
      {"optional key twice, null first", R"({"identifier":"a","channel":"dev","displayName":null,"displayName":"x"})",
       Error::DuplicateField},
      {"required key missing", R"({"identifier":"a"})", Error::MissingField},
      {"required key null", R"({"identifier":null,"channel":"dev"})", Error::UnexpectedToken},
      {"required key a number", R"({"identifier":1,"channel":"dev"})", Error::UnexpectedToken},
      {"optional key an object", R"({"identifier":"a","channel":"dev","displayName":{}})", Error::UnexpectedToken},
  };
  for (const auto& c : cases) {
    auto r = parseVersionRecord(c.doc, identityKeys());
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(errorName(r.error()), errorName(*c.error)) << c.name;
      // A failed result holds no record, so the field checks below must not run.
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines dereference the result.
    ASSERT_TRUE(r) << c.name << ": " << errorName(r.error());
    EXPECT_EQ(*r->identifier, "a") << c.name;
    EXPECT_EQ(*r->channel, "dev") << c.name;
    EXPECT_EQ(r->displayName, c.displayName) << c.name;
    EXPECT_FALSE(r->version) << c.name;  // not asked for
  }
}

// The steps depend on their order, since each one replaces what the step before left at the
// record's path.
TEST(VersionRecord, FileReading) {
  TempDir dir;
  const std::string bundle = dir / "A.app";
  const std::string record = versionRecordPath(bundle);
  EXPECT_EQ(record, bundle + "/Contents/Resources/version.json");
  const std::string body = R"({"identifier":"a","channel":"dev"})";

  // Opens the path afresh on each call and folds the outcome into one string, "ok" or the error's
  // name.
  auto readErr = [&] {
    auto r = readVersionRecord(bundle, identityKeys());
    return r ? std::string("ok") : std::string(errorName(r.error()));
  };

  // Nothing has been written under the bundle path yet.
  EXPECT_EQ(readErr(), "FileNotFound");

  // Exactly the cap is read; one byte more is refused.
  writeFile(record, body + std::string(kVersionRecordCap - body.size(), ' '));
  // The body is 34 bytes, so 1048542 spaces bring the file to 1048576. The parser accepts them as
  // trailing white space, which leaves size as the only reason the next read can fail.
  EXPECT_EQ(readErr(), "ok");
  writeFile(record, body + std::string(kVersionRecordCap - body.size() + 1, ' '));
  EXPECT_EQ(readErr(), "StreamTooLong");

  // A link in the last component is refused even when it points at a valid record.
  writeFile(dir / "real.json", body);
  // symlink and mkfifo both fail on an existing path, so the old entry has to go first.
  ASSERT_EQ(::unlink(record.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "real.json").c_str(), record.c_str()), 0);
  EXPECT_EQ(readErr(), "SymLinkLoop");

  // A FIFO reads as an empty document instead of hanging.
  ASSERT_EQ(::unlink(record.c_str()), 0);
  ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
  // The error comes from the parser, which gets zero bytes, as in the "empty" case above.
  EXPECT_EQ(readErr(), "UnexpectedEndOfInput");
}

}  // namespace
}  // namespace extractor

// The update plan: its reader, its path rules, and validation against a real
// install root in a temporary home.
#include "extractor/apply/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "extractor/install/install_records.h"
#include "support/bundle_builder.h"

namespace extractor {
namespace {

using namespace test_support;

// Reduces a Result to "ok" or the name of its error, so a table row can state success or failure
// as one string. The value is dropped, so a test that cares about it has to look at the Result as
// well.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : std::string(errorName(r.error()));
}

// Has the shape the transaction rules accept: 32 lower-case hex digits. The plan, result and
// helper file names below are built from it, so those names and the plan's transaction_id agree.
constexpr std::string_view kTx = "0123456789abcdef0123456789abcdef";

// --- the reader --------------------------------------------------------------------

using Members = std::vector<std::pair<std::string, std::string>>;

// Each value is JSON text, already encoded: numbers stand bare and strings go through jsonString.
// That lets a case put in null, a bare number or a broken token. The paths are only text here, and
// the reader cases create none of them.
Members defaultMembers() {
  // Schema 2 goes with an empty retained_tar_path and with recipe path, recipe hash and stage all
  // present. PayloadPathFollowsTheSchema starts from this document and relies on that combination
  // being valid.
  return {{"schema_version", "2"},
          {"transaction_id", jsonString(kTx)},
          {"identifier", jsonString("com.example.app")},
          {"channel", jsonString("stable")},
          {"platform", jsonString("macos")},
          {"arch", jsonString("arm64")},
          {"version", jsonString("2.0.0")},
          {"hash", jsonString("h2")},
          {"app_bundle_path", jsonString("/Applications/Example.app")},
          {"channel_root", jsonString("/r")},
          {"parent_pid", "4242"},
          {"result_path", jsonString("/r/x.result.json")},
          {"retained_tar_path", jsonString("")},
          {"recipe_path", jsonString("/r/self-extraction/h2.recipe.json")},
          {"recipe_sha256", jsonString(std::string(64, 'a'))},
          {"staging_path", jsonString("/Applications/Example.app.prepared-h2")}};
}

// The default plan with members replaced (value given), removed (nullopt) or,
// for a key not in it, added.
std::string planDoc(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  // Works on a new copy for each call, so the changes of one case cannot reach another.
  Members m = defaultMembers();
  for (const auto& [key, value] : changes) {
    // The members are a list, not a map, so they keep their order and a replaced value stays in
    // its place in the document.
    auto it = std::find_if(m.begin(), m.end(), [&](auto& kv) { return kv.first == key; });
    if (it == m.end()) {
      // The key is not among the defaults, so the change must carry a value. nullopt is meaningful
      // only for a key that defaultMembers() lists.
      m.emplace_back(key, *value);
    } else if (value) {
      // The text is pasted in as it stands. The repeated_key row uses this: its value closes the
      // first string and goes on with a second "channel_root" member, which a list of changes
      // could not express otherwise.
      it->second = *value;
    } else {
      // Erasing invalidates the iterator, which is harmless because the next change searches the
      // list again.
      m.erase(it);
    }
  }
  return jsonObject(m);
}

// One document and the outcome the reader must give for it.
struct ReaderCase {
  const char* label;
  std::string document;
  const char* expected;
  // Looks at the parsed plan, and runs only when parsing succeeded. Rows that expect an error, or
  // care about nothing but acceptance, leave it null.
  std::function<void(const ApplyUpdatePlan&)> check = nullptr;
};
// GoogleTest finds this overload by argument lookup and prints the label for a parameter, instead
// of a dump of the struct's bytes.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.label; }

class PlanReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(PlanReader, ParsesOrFails) {
  auto r = parseApplyUpdatePlan(GetParam().document);
  // Must be an ASSERT: after a wrong outcome the check below would look at a plan the row did not
  // expect. The document is printed because the label alone doesn't show what was parsed.
  ASSERT_EQ(outcome(r), GetParam().expected) << GetParam().document;
  if (r && GetParam().check) GetParam().check(*r);
}

// Numbers are judged by value, not spelling: 77, "77", 77.0 and 7.7e1 all load as 77, while 1.5 is
// InvalidNumber. The range is that of 32 unsigned bits, so 4294967295 loads, and 4294967296 and -1
// both give Overflow. Zero loads here and is refused later, by validation. A string may also come
// as an array of byte values: [50,46,49] is "2.1". White space may follow the object, but other
// text may not.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanReader,
    ::testing::Values(
        ReaderCase{"all_keys", planDoc({}), "ok",
                   [](const ApplyUpdatePlan& p) {
                     EXPECT_EQ(p.schema_version, 2u);
                     EXPECT_EQ(p.transaction_id, kTx);
                     EXPECT_EQ(p.parent_pid, 4242u);
                     EXPECT_EQ(p.staging_path, "/Applications/Example.app.prepared-h2");
                     EXPECT_EQ(p.result_path, "/r/x.result.json");
                   }},
        ReaderCase{"optional_keys_absent",
                   planDoc({{"retained_tar_path", std::nullopt},
                            {"recipe_path", std::nullopt},
                            {"recipe_sha256", std::nullopt},
                            {"staging_path", std::nullopt}}),
                   "ok",
                   [](const ApplyUpdatePlan& p) {
                     // An absent tar path becomes an empty string, not an unset optional, which is
                     // why the payload rules test this field for emptiness and the other three for
                     // presence.
                     EXPECT_EQ(p.retained_tar_path, "");
                     // The three optionals are joined with "or", so the check fails if even one of
                     // them is set.
                     EXPECT_FALSE(p.recipe_path || p.recipe_sha256 || p.staging_path);
                   }},
        ReaderCase{"nullable_null", planDoc({{"staging_path", "null"}}), "ok",
                   [](const ApplyUpdatePlan& p) { EXPECT_FALSE(p.staging_path); }},
        ReaderCase{"pid_as_string", planDoc({{"parent_pid", "\"77\""}}), "ok",
                   [](const ApplyUpdatePlan& p) { EXPECT_EQ(p.parent_pid, 77u); }},
        ReaderCase{"pid_whole_fraction", planDoc({{"parent_pid", "77.0"}}), "ok",
                   [](const ApplyUpdatePlan& p) { EXPECT_EQ(p.parent_pid, 77u); }},
        ReaderCase{"pid_exponent", planDoc({{"parent_pid", "7.7e1"}}), "ok",
                   [](const ApplyUpdatePlan& p) { EXPECT_EQ(p.parent_pid, 77u); }},
        ReaderCase{"pid_zero_loads", planDoc({{"parent_pid", "0"}}), "ok"},
        ReaderCase{"pid_max", planDoc({{"parent_pid", "4294967295"}}), "ok",
                   [](const ApplyUpdatePlan& p) { EXPECT_EQ(p.parent_pid, 4294967295u); }},
        ReaderCase{"schema_as_string", planDoc({{"schema_version", "\"1\""}}), "ok",
                   [](const ApplyUpdatePlan& p) { EXPECT_EQ(p.schema_version, 1u); }},
        ReaderCase{"pid_too_big", planDoc({{"parent_pid", "4294967296"}}), "Overflow"},
        ReaderCase{"pid_string_too_big", planDoc({{"parent_pid", "\"4294967296\""}}), "Overflow"},
        ReaderCase{"pid_negative", planDoc({{"parent_pid", "-1"}}), "Overflow"},
        ReaderCase{"pid_fraction", planDoc({{"parent_pid", "1.5"}}), "InvalidNumber"},
        ReaderCase{"pid_text", planDoc({{"parent_pid", "\"12a\""}}), "InvalidCharacter"},
        ReaderCase{"pid_bool", planDoc({{"parent_pid", "true"}}), "UnexpectedToken"},
        ReaderCase{"string_as_bytes", planDoc({{"version", "[50,46,49]"}}), "ok",
                   [](const ApplyUpdatePlan& p) { EXPECT_EQ(p.version, "2.1"); }},
        ReaderCase{"escapes_decoded", planDoc({{"version", "\"2\\u002e\\t1\""}}), "ok",
                   [](const ApplyUpdatePlan& p) { EXPECT_EQ(p.version, "2.\t1"); }},
        ReaderCase{"high_bytes_pass", planDoc({{"version", "\"2\xc3\xa9\xff\""}}), "ok",
                   [](const ApplyUpdatePlan& p) { EXPECT_EQ(p.version, "2\xc3\xa9\xff"); }},
        ReaderCase{"required_string_null", planDoc({{"version", "null"}}), "UnexpectedToken"},
        ReaderCase{"string_as_number", planDoc({{"hash", "5"}}), "UnexpectedToken"},
        ReaderCase{"retained_tar_null", planDoc({{"retained_tar_path", "null"}}), "UnexpectedToken"},
        ReaderCase{"missing_required", planDoc({{"result_path", std::nullopt}}), "MissingField"},
        ReaderCase{"unknown_key", planDoc({{"artifact_file", "\"a\""}}), "UnknownField"},
        ReaderCase{"repeated_key", planDoc({{"channel_root", "\"/r\",\"channel_root\":\"/s\""}}),
                   "DuplicateField"},
        ReaderCase{"not_an_object", "[" + planDoc({}) + "]", "UnexpectedToken"},
        ReaderCase{"text_after_object", planDoc({}) + " x", "SyntaxError"},
        ReaderCase{"white_space_after_object", planDoc({}) + " \n", "ok"},
        ReaderCase{"truncated", planDoc({}).substr(0, 40), "UnexpectedEndOfInput"},
        ReaderCase{"empty", "", "UnexpectedEndOfInput"}));

// --- loading from a file --------------------------------------------------------------

TEST(LoadPlan, SizeCapIsExact) {
  // The reader accepts white space after the object, so padding with spaces changes the size and
  // nothing else. At 65536 bytes the file loads; one byte more is refused as InvalidUpdatePlan.
  TempDir dir;
  std::string doc = planDoc({});
  for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
    // The subtraction is unsigned, so the default document has to stay shorter than 65536 bytes.
    std::string padded = doc + std::string(size - doc.size(), ' ');
    writeFile(dir / "plan.json", padded);
    auto r = loadApplyUpdatePlan(dir / "plan.json");
    EXPECT_EQ(outcome(r), size == 65536 ? "ok" : "InvalidUpdatePlan") << size;
  }
}

TEST(LoadPlan, RefusesPathsThatAreNotPlainFiles) {
  TempDir dir;
  writeFile(dir / "plan.json", planDoc({}));
  // The link leads to a plan that would load, so the link itself is the only ground for refusing
  // it.
  ASSERT_EQ(::symlink((dir / "plan.json").c_str(), (dir / "link.json").c_str()), 0);
  makeDirs(dir / "sub.json");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The loader
  // must turn it down without waiting, or this test would hang.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // Several of these spellings lead to the good plan file: the link, the trailing slash, the "/./"
  // and the doubled slash. They are refused for how the path is written or resolved, not for what
  // the file holds. The bare "plan.json" fails because it is relative.
  for (const std::string& p : {dir / "link.json", dir / "plan.json/", dir.path() + "/./plan.json",
                               dir.path() + "//plan.json", dir / "missing.json", dir / "sub.json",
                               dir / "fifo.json", std::string("plan.json")}) {
    EXPECT_EQ(outcome(loadApplyUpdatePlan(p)), "InvalidUpdatePath") << p;
  }
  // The same file under its plain absolute path loads, which shows that the refusals above came
  // from the paths.
  EXPECT_EQ(outcome(loadApplyUpdatePlan(dir / "plan.json")), "ok");
}

TEST(LoadPlan, ParseErrorsComeBackUnchanged) {
  TempDir dir;
  // "extra" is not a default key, so planDoc adds it. The loader must hand on the reader's own
  // UnknownField and not fold it into the InvalidUpdatePlan it uses for an oversized file.
  writeFile(dir / "plan.json", planDoc({{"extra", "1"}}));
  EXPECT_EQ(outcome(loadApplyUpdatePlan(dir / "plan.json")), "UnknownField");
}

// --- names and pure rules ----------------------------------------------------------------

TEST(PlanRules, CanonicalPaths) {
  // The root alone counts as canonical, and a leading dot is fine when the component is more than
  // "." or "..".
  for (std::string_view ok : {"/", "/a", "/a/b.app", "/a/.hidden"})
    EXPECT_TRUE(requireResolvedApplyUpdatePath(ok)) << ok;
  using namespace std::string_view_literals;
  // The last entry needs its explicit length of 4. Built from a plain literal, the view would end
  // at the NUL and hold "/a", which is a valid path. The sv suffix on the others gives all entries
  // one type, so the list can be deduced.
  for (std::string_view bad : {""sv, "a"sv, "a/b"sv, "//"sv, "/a/"sv, "/a//b"sv, "/a/./b"sv, "/a/../b"sv, "/."sv, "/.."sv,
                               std::string_view("/a\0b", 4)})
    EXPECT_FALSE(requireResolvedApplyUpdatePath(bad)) << bad;
}

TEST(PlanRules, TransactionIdsAndNames) {
  EXPECT_TRUE(isApplyUpdateTransactionId(kTx));
  // In order: upper-case digits, 31 digits, 33 digits, and 32 characters with a "g" among them.
  for (std::string_view bad : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                               "0123456789abcdef0123456789abcdef0", "0123456789abcdeg0123456789abcdef"}) {
    EXPECT_FALSE(isApplyUpdateTransactionId(bad)) << bad;
    // Both name builders check the id themselves, so a bad id gives an error and no file name,
    // even when the caller skipped the check.
    EXPECT_EQ(outcome(applyUpdatePlanName(bad)), "InvalidUpdatePlan");
    EXPECT_EQ(outcome(applyUpdateResultName(bad)), "InvalidUpdatePlan");
  }
  // Plan and result names differ only in their ending, so the two files of one transaction can lie
  // side by side in the install root.
  EXPECT_EQ(applyUpdatePlanName(kTx).value(), ".velmora-update-" + std::string(kTx) + ".json");
  EXPECT_EQ(applyUpdateResultName(kTx).value(), ".velmora-update-" + std::string(kTx) + ".result.json");
  // The path is composed from its parts alone; no such bundle exists.
  EXPECT_EQ(applyUpdateBundleResourcePath("/A/X.app", "uninstall"), "/A/X.app/Contents/Resources/uninstall");
}

TEST(PlanRules, PayloadPathFollowsTheSchema) {
  struct Case {
    const char* label;
    std::function<void(ApplyUpdatePlan&)> change;
    const char* expected;  // the payload, or the error name
  };
  // Turns the default schema-2 plan into a valid schema-1 plan. Rows that want a broken schema-1
  // plan call this first and then spoil one field.
  auto schema1 = [](ApplyUpdatePlan& p) {
    p.schema_version = 1;
    p.retained_tar_path = "/r/h2.tar";
    // All three have to be cleared, since schema 1 refuses a plan in which even one of them is
    // set.
    p.recipe_path = p.recipe_sha256 = p.staging_path = std::nullopt;
  };
  // Schema 1 takes the tar as payload and schema 2 the recipe, and each refuses the other's
  // fields. Presence is what counts for the optionals: schema1_with_sha sets an empty hash and
  // still fails. The tar path counts as missing when it is empty. A schema-2 hash must be 64
  // lower-case hex digits, so 63 digits or 64 capitals are refused.
  const Case cases[] = {
      {"schema2", [](ApplyUpdatePlan&) {}, "/r/self-extraction/h2.recipe.json"},
      {"schema1", schema1, "/r/h2.tar"},
      {"schema1_with_sha", [&](ApplyUpdatePlan& p) { schema1(p); p.recipe_sha256 = ""; }, "InvalidUpdatePlan"},
      {"schema1_with_recipe", [&](ApplyUpdatePlan& p) { schema1(p); p.recipe_path = "/r/x"; }, "InvalidUpdatePlan"},
      {"schema1_with_stage", [&](ApplyUpdatePlan& p) { schema1(p); p.staging_path = "/s"; }, "InvalidUpdatePlan"},
      {"schema1_empty_tar", [&](ApplyUpdatePlan& p) { schema1(p); p.retained_tar_path = ""; }, "InvalidUpdatePlan"},
      {"schema2_with_tar", [](ApplyUpdatePlan& p) { p.retained_tar_path = "/r/h2.tar"; }, "InvalidUpdatePlan"},
      {"schema2_no_stage", [](ApplyUpdatePlan& p) { p.staging_path.reset(); }, "InvalidUpdatePlan"},
      {"schema2_no_recipe", [](ApplyUpdatePlan& p) { p.recipe_path.reset(); }, "InvalidUpdatePlan"},
      {"schema2_no_sha", [](ApplyUpdatePlan& p) { p.recipe_sha256.reset(); }, "InvalidUpdatePlan"},
      {"schema2_upper_sha", [](ApplyUpdatePlan& p) { p.recipe_sha256 = std::string(64, 'A'); }, "InvalidUpdatePlan"},
      {"schema2_short_sha", [](ApplyUpdatePlan& p) { p.recipe_sha256 = std::string(63, 'a'); }, "InvalidUpdatePlan"},
      {"schema3", [](ApplyUpdatePlan& p) { p.schema_version = 3; }, "InvalidUpdatePlan"},
  };
  for (const Case& c : cases) {
    // A new plan for each row keeps one row's change out of the next. value() relies on the
    // default document parsing, which the all_keys row checks.
    ApplyUpdatePlan p = parseApplyUpdatePlan(planDoc({})).value();
    c.change(p);
    auto r = applyUpdatePayloadPath(p);
    // The payload path or the error name is compared as one string, so a row needs a single
    // expected field for both results.
    EXPECT_EQ(r ? std::string(*r) : std::string(errorName(r.error())), c.expected) << c.label;
  }
}

TEST(PlanRules, RootNameMatchesIdentity) {
  struct Case {
    std::string_view root, channel, name;
    // Unset means that the application has no display name, so only its name and the channel can
    // match.
    std::optional<std::string_view> display;
    bool expected;
  };
  // A root may be named after the channel, the application name or the display name. Off the
  // stable channel the display name needs the channel as suffix: with "Foo Bar" on canary, "Foo
  // Bar-canary" matches, while "Foo Bar" and "Foo Bar-dev" do not. On stable the suffix is wrong,
  // so "Foo Bar-stable" fails.
  const Case cases[] = {
      {"stable", "stable", "Foo", std::nullopt, true},
      {"canary", "canary", "Foo", "Foo Bar", true},
      {"Foo", "canary", "Foo", std::nullopt, true},
      {"Foo Bar", "stable", "Foo", "Foo Bar", true},
      {"Foo Bar", "canary", "Foo", "Foo Bar", false},
      {"Foo Bar-canary", "canary", "Foo", "Foo Bar", true},
      {"Foo Bar-stable", "stable", "Foo", "Foo Bar", false},
      {"Foo Bar-dev", "canary", "Foo", "Foo Bar", false},
      {"Other", "stable", "Foo", std::nullopt, false},
      {"beta", "beta", "Foo", std::nullopt, false},  // not a build channel
  };
  for (const Case& c : cases)
    EXPECT_EQ(applyUpdateRootMatchesIdentity(c.root, c.channel, c.name, c.display), c.expected) << c.root << " " << c.channel;
}

TEST(PlanRules, ExpectedChannelRootFromHome) {
  // The "." and "x/.." parts must be folded away, which leaves /Users/me. The environment is
  // passed in as a map, so the test does not depend on the HOME of whoever runs it.
  base::platform::EnvMap env{{"HOME", "/Users/me/./x/.."}};
  // The result is the directory that holds the channel roots, so the channel does not show in it.
  // It is still checked: "beta" fails on the next line.
  EXPECT_EQ(expectedApplyUpdateChannelRoot("com.x", "stable", env).value(),
            "/Users/me/Library/Application Support/com.x");
  EXPECT_EQ(outcome(expectedApplyUpdateChannelRoot("com.x", "beta", env)), "InvalidUpdateIdentity");
  // The identifier becomes a single path component. Anything empty, able to climb or split the
  // path, or holding a control character is refused before a path is built from it.
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b", "a\x7f", "a\nb"})
    EXPECT_EQ(outcome(expectedApplyUpdateChannelRoot(id, "stable", env)), "InvalidUpdateIdentity") << id;
  // An empty environment is an error; no other source for the home directory is tried.
  EXPECT_EQ(outcome(expectedApplyUpdateChannelRoot("com.x", "stable", {})), "EnvironmentVariableNotFound");
}

TEST(PlanRules, PhysicalChild) {
  TempDir dir;
  makeDirs(dir / "real/sub");
  writeFile(dir / "real/file", "x");
  // The targets "real" and "sub" are relative, so each resolves against the directory that holds
  // its link.
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir / "real/sublink").c_str()), 0);
  using K = ApplyUpdateChildKind;
  struct Case {
    std::string parent, child;
    K kind;
    const char* expected;
  };
  // The child must be what the row's kind says, sit directly under the parent and not be a link
  // itself. real/sublink leads to a directory inside the right parent and is still refused. A link
  // higher up is accepted when parent and child both go through it.
  const Case cases[] = {
      {dir / "real", dir / "real/sub", K::Directory, "ok"},
      {dir / "real", dir / "real/file", K::RegularFile, "ok"},
      {dir / "real", dir / "real/file", K::Directory, "InvalidUpdatePath"},
      {dir / "real", dir / "real/sublink", K::Directory, "InvalidUpdatePath"},
      {dir / "real", dir / "real/missing", K::RegularFile, "InvalidUpdatePath"},
      {dir.path(), dir / "real/sub", K::Directory, "InvalidUpdatePath"},       // not the direct parent
      {dir / "real/", dir / "real/sub", K::Directory, "InvalidUpdatePath"},    // parent not canonical
      {dir / "real", dir / "real/./sub", K::Directory, "InvalidUpdatePath"},   // child not canonical
      {dir / "link", dir / "link/sub", K::Directory, "ok"},  // both resolve through the same link
      {"/", "/", K::Directory, "InvalidUpdatePath"},        // "/" has no parent
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(requirePhysicalApplyUpdateChild(c.parent, c.child, c.kind)), c.expected) << c.child;
}

// --- the installed application ------------------------------------------------------------

TEST(CurrentIdentity, ReadsAndChecksTheInstalledRecord) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string record;
    const char* expected;  // "ok:<legacy display name>" or the error
  };
  auto rec = [](Members m) { return jsonObject(m); };
  // The order matters to the name_missing row, which rebuilds the record from the first three
  // members and so leaves out "name".
  Members base = {{"identifier", jsonString("com.x")},
                  {"channel", jsonString("stable")},
                  {"version", jsonString("1")},
                  {"name", jsonString("Foo")}};
  // Replaces the member if the base has it and appends it otherwise, so that no row holds a key
  // twice by accident. The value is JSON text, as in planDoc.
  auto with = [&](std::string key, std::string value) {
    Members m = base;
    bool replaced = false;
    for (auto& kv : m)
      if (kv.first == key) kv.second = value, replaced = true;
    if (!replaced) m.emplace_back(key, value);
    return rec(m);
  };
  // A display name wins over the name, and null counts as absent and falls back to "Foo". An empty
  // display name does not fall back: it is an error. Identifier and channel must equal the ones
  // the caller passes, here com.x and stable.
  const Case cases[] = {
      {"name_only", rec(base), "ok:Foo"},
      {"display_name", with("displayName", jsonString("Foo Bar")), "ok:Foo Bar"},
      {"display_name_null", with("displayName", "null"), "ok:Foo"},
      {"other_keys_skipped", with("extra", "{\"a\":[1,2]}"), "ok:Foo"},
      {"empty_display_name", with("displayName", jsonString("")), "InvalidUpdateIdentity"},
      {"unprintable_name", with("name", jsonString("F\x7fo")), "InvalidUpdateIdentity"},
      {"empty_version", with("version", jsonString("")), "InvalidUpdateIdentity"},
      {"other_identifier", with("identifier", jsonString("com.y")), "InvalidUpdateIdentity"},
      {"other_channel", with("channel", jsonString("canary")), "InvalidUpdateIdentity"},
      {"name_missing", rec({base[0], base[1], base[2]}), "MissingField"},
      {"not_an_object", "[]", "UnexpectedToken"},
  };
  for (const Case& c : cases) {
    // Each row overwrites the same file. The bundle holds nothing but this record, which is all
    // the identity check needs.
    writeFile(dir / "A.app/Contents/Resources/version.json", c.record);
    auto r = legacyApplyUpdateDisplayName(dir / "A.app", "com.x", "stable");
    EXPECT_EQ(r ? "ok:" + *r : std::string(errorName(r.error())), c.expected) << c.label;
  }
  // The path must be free before the link is made, because symlink fails on a name that exists.
  removeTree(dir / "A.app/Contents/Resources/version.json");
  // The link's target holds the valid base record, so the link alone can cause the failure.
  writeFile(dir / "real.json", rec(base));
  ASSERT_EQ(::symlink((dir / "real.json").c_str(), (dir / "A.app/Contents/Resources/version.json").c_str()), 0);
  EXPECT_EQ(outcome(currentApplyUpdateIdentity(dir / "A.app", "com.x", "stable")), "SymLinkLoop");
}

// --- validation over an install root --------------------------------------------------------

// An installed application under a temporary home with a prepared schema-2
// update waiting: stage, recipe, prepared-update record, manifest, plan file.
struct Install {
  // Stays the first member: the initialisers of home and bundle use it, and members are
  // initialised in the order they are declared.
  TempDir dir;
  std::string home = dir / "home";
  BundleSpec bundleSpec;
  std::string bundle = dir / "Applications/Example.app";
  std::string root;
  std::string selfExtraction;
  std::string planPath;
  ApplyUpdatePlan plan;
  // Handed to validation in place of the process environment, so that the expected install root
  // lies under the temporary home. Rows change or clear HOME here.
  base::platform::EnvMap env;
  Members record;  // the prepared-update record

  // Builds the bundle first, then the root, then the plan with the files it names, and the
  // manifest last, because that needs both root and bundle. The result is a plan that validation
  // accepts as it stands; rows then break one thing.
  Install() {
    bundleSpec.identifier = "com.example.app";
    bundleSpec.name = "Example";
    bundleSpec.displayName = "Example App";
    makeAppBundle(bundle, bundleSpec);
    root = makeInstallRoot(home, bundleSpec.identifier, "stable");
    selfExtraction = root + "/self-extraction";
    makeDirs(selfExtraction);
    env = {{"HOME", home}};

    plan.schema_version = 2;
    plan.transaction_id = kTx;
    plan.identifier = bundleSpec.identifier;
    plan.channel = "stable";
    plan.platform = "macos";
    plan.arch = "arm64";
    plan.version = "2.0.0";
    // The hash is also part of the recipe, stage and artifact names below. A row that changes it
    // alone leaves those names behind.
    plan.hash = "h2";
    plan.app_bundle_path = bundle;
    plan.channel_root = root;
    plan.parent_pid = 4242;
    plan.result_path = root + "/.velmora-update-" + std::string(kTx) + ".result.json";
    plan.recipe_path = selfExtraction + "/h2.recipe.json";
    // This is not the digest of the recipe file, which holds just "{}". Validation accepts the
    // plan anyway, since it matches this text against the prepared-update record and does not hash
    // the recipe.
    plan.recipe_sha256 = std::string(64, 'c');
    plan.staging_path = bundle + ".prepared-h2";
    planPath = root + "/.velmora-update-" + std::string(kTx) + ".json";

    // The validator receives the plan already parsed, so this file only has to exist under the
    // right name. Its content could not load as a plan, for it lacks the required keys.
    writeFile(planPath, "{}");
    writeFile(*plan.recipe_path, "{}");
    makeDirs(*plan.staging_path + "/Example.app");
    // Copied from the plan at this moment. A row that changes a plan field and still expects
    // success has to change the record too, as version_of_256_bytes does. The artifact_file member
    // must stay at index 10, because record_without_artifact_file erases it by position.
    record = {{"schema_version", "2"},
              {"identifier", jsonString(plan.identifier)},
              {"channel", jsonString(plan.channel)},
              {"platform", jsonString("macos")},
              {"arch", jsonString("arm64")},
              {"version", jsonString(plan.version)},
              {"hash", jsonString(plan.hash)},
              {"staging_path", jsonString(*plan.staging_path)},
              {"recipe_path", jsonString(*plan.recipe_path)},
              {"recipe_sha256", jsonString(*plan.recipe_sha256)},
              {"artifact_file", jsonString("stable-macos-arm64-h2.tar.zst")}};
    writeRecord();

    // The name differs on purpose from the bundle's "Example" and "Example App", so the previous
    // name that validation reports shows whether it came from the manifest or from the bundle.
    MacosInstallIdentity id{bundleSpec.identifier, "Manifest Name", "stable", std::string("h1"), std::nullopt};
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(installMacosUninstallManagerAtRoot(root, bundle, bundle, id));
  }

  // Writes the whole record again from the member list. Code that edits the list directly must
  // call this, or the file keeps its old content.
  void writeRecord() { writeFile(selfExtraction + "/.velmora-prepared-update.json", jsonObject(record)); }
  // Changes a member that is already there; an unknown key is silently ignored. To add or repeat a
  // key, append to record and call writeRecord().
  void setRecord(const std::string& key, const std::string& value) {
    for (auto& kv : record)
      if (kv.first == key) kv.second = value;
    writeRecord();
  }
  // Without a manifest, validation takes the previous name from the installed bundle's
  // version.json.
  void dropManifest() { removeTree(root + "/.velmora-uninstall.json"); }
  // Switches the plan to schema 1 and creates the tar, since the payload has to exist. The stage
  // and the prepared-update record stay on disk, which does not keep a schema-1 plan from passing.
  void schema1() {
    plan.schema_version = 1;
    plan.retained_tar_path = selfExtraction + "/h2.tar";
    plan.recipe_path = plan.recipe_sha256 = plan.staging_path = std::nullopt;
    writeFile(plan.retained_tar_path, "tar");
  }
  // Moves the install root to `name` beside it (without a manifest, whose
  // loader checks the root on its own).
  void renameRoot(const std::string& name) {
    // Must come before root changes, because the manifest's path is built from it.
    dropManifest();
    std::string to = home + "/Library/Application Support/" + bundleSpec.identifier + "/" + name;
    // On failure the ASSERT leaves this method at once, so the fields below still name the old
    // root.
    ASSERT_EQ(::rename(root.c_str(), to.c_str()), 0);
    // Every path that lies under the root has to follow it, or validation would fail on a stale
    // path and not on the new name.
    root = to;
    selfExtraction = root + "/self-extraction";
    plan.channel_root = root;
    plan.result_path = root + "/.velmora-update-" + std::string(kTx) + ".result.json";
    planPath = root + "/.velmora-update-" + std::string(kTx) + ".json";
    // Comes last so the tar path uses the new selfExtraction. The recipe path in the plan and in
    // the record still names the old root; schema 1 drops the recipe fields, so that no longer
    // matters.
    schema1();
  }
};

struct ValidationCase {
  const char* label;
  // Spoils or adapts a fully valid Install just before validation runs.
  std::function<void(Install&)> arrange;
  const char* expected;  // "ok:<previous name>:<m|legacy>" or the error
  // The defaults fit accepted plans and failures after both paths were checked. Rows that fail
  // earlier say so with false.
  bool planConfirmed = true;
  bool resultConfirmed = true;
};
void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.label; }

class Validation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(Validation, Table) {
  // Each row gets its own temporary tree, so renames and removals do not affect other rows.
  Install i;
  GetParam().arrange(i);
  // Passed separately from the result because it has to be readable after a failure too: it tells
  // which of the two paths had been confirmed by then.
  ApplyUpdateValidationFlags flags;
  auto r = validateApplyUpdatePlanAndPaths(i.planPath, i.plan, flags, i.env);
  std::string got = r ? "ok:" + r->previous_display_name + (r->previous_name_from_manifest ? ":m" : ":legacy")
                      : std::string(errorName(r.error()));
  EXPECT_EQ(got, GetParam().expected);
  if (r) {
    // Compared with the root as it is after arrange, so the renamed roots are covered as well.
    EXPECT_EQ(r->install_root_name, std::string(base::fs::baseName(i.root)));
  }
  EXPECT_EQ(flags.plan_path_confirmed, GetParam().planConfirmed);
  EXPECT_EQ(flags.result_path_confirmed, GetParam().resultConfirmed);
}

// For the row that validates the Install just as it was built.
auto none = [](Install&) {};
// Takes the target first and the place of the link second, like symlink itself. A failed ASSERT
// leaves only this lambda, so the caller carries on, though the test is marked as failed.
auto symlinkAt = [](const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); };

// The rows follow the order of the checks, which the two flags make visible. Faults in the fields,
// the install root or the plan file confirm nothing. A bad result path leaves the plan path
// confirmed. From the payload on, both are confirmed, even though validation still fails.
INSTANTIATE_TEST_SUITE_P(
    Table, Validation,
    ::testing::Values(
        // Accepted plans.
        ValidationCase{"schema2_with_manifest", none, "ok:Manifest Name:m"},
        ValidationCase{"schema1_with_manifest", [](Install& i) { i.schema1(); }, "ok:Manifest Name:m"},
        ValidationCase{"no_manifest_display_name", [](Install& i) { i.dropManifest(); }, "ok:Example App:legacy"},
        ValidationCase{"no_manifest_name",
                       [](Install& i) {
                         // Both steps are needed: the manifest would supply its own name, and the
                         // display name would win over "Example".
                         i.dropManifest();
                         i.bundleSpec.displayName.reset();
                         writeFile(i.bundle + "/Contents/Resources/version.json", versionJsonFor(i.bundleSpec));
                       },
                       "ok:Example:legacy"},
        ValidationCase{"existing_result_file", [](Install& i) { writeFile(i.plan.result_path, "old"); },
                       "ok:Manifest Name:m"},
        ValidationCase{"version_of_256_bytes", [](Install& i) { i.plan.version = std::string(256, 'v'); i.setRecord("version", jsonString(i.plan.version)); },
                       "ok:Manifest Name:m"},
        ValidationCase{"record_without_artifact_file",
                       [](Install& i) {
                         // Index 10 is artifact_file, the last member. The plan has no such field,
                         // and the record is accepted without it.
                         i.record.erase(i.record.begin() + 10);
                         i.writeRecord();
                       },
                       "ok:Manifest Name:m"},
        ValidationCase{"root_named_after_display_name", [](Install& i) { i.renameRoot("Example App"); },
                       "ok:Example App:legacy"},
        ValidationCase{"root_named_after_name", [](Install& i) { i.renameRoot("Example"); }, "ok:Example App:legacy"},

        // Field rules: nothing confirmed.
        ValidationCase{"schema3", [](Install& i) { i.plan.schema_version = 3; }, "InvalidUpdatePlan", false, false},
        ValidationCase{"upper_case_transaction", [](Install& i) { i.plan.transaction_id = "0123456789ABCDEF0123456789abcdef"; },
                       "InvalidUpdatePlan", false, false},
        ValidationCase{"channel_not_build_channel", [](Install& i) { i.plan.channel = "beta"; }, "InvalidUpdatePlan", false, false},
        ValidationCase{"platform", [](Install& i) { i.plan.platform = "linux"; }, "InvalidUpdatePlan", false, false},
        ValidationCase{"arch", [](Install& i) { i.plan.arch = "x86_64"; }, "InvalidUpdatePlan", false, false},
        ValidationCase{"version_257_bytes", [](Install& i) { i.plan.version = std::string(257, 'v'); }, "InvalidUpdatePlan", false, false},
        ValidationCase{"version_empty", [](Install& i) { i.plan.version = ""; }, "InvalidUpdatePlan", false, false},
        ValidationCase{"version_with_tab", [](Install& i) { i.plan.version = "2.0\t1"; }, "InvalidUpdatePlan", false, false},
        ValidationCase{"hash_upper_case", [](Install& i) { i.plan.hash = "H2"; }, "InvalidUpdatePlan", false, false},
        ValidationCase{"hash_14_chars", [](Install& i) { i.plan.hash = "abcdefghij1234"; }, "InvalidUpdatePlan", false, false},
        ValidationCase{"parent_pid_zero", [](Install& i) { i.plan.parent_pid = 0; }, "InvalidUpdatePlan", false, false},

        // Install root.
        ValidationCase{"identifier_unsafe", [](Install& i) { i.plan.identifier = "com/x"; }, "InvalidUpdateIdentity", false, false},
        ValidationCase{"no_home", [](Install& i) { i.env.clear(); }, "EnvironmentVariableNotFound", false, false},
        ValidationCase{"other_home", [](Install& i) { i.env["HOME"] = i.dir / "elsewhere"; }, "InvalidUpdatePath", false, false},
        ValidationCase{"root_not_canonical", [](Install& i) { i.plan.channel_root += "/"; }, "InvalidUpdatePath", false, false},

        // Plan file.
        ValidationCase{"plan_path_other_name",
                       [](Install& i) {
                         // The file really exists at this path, so its name is the only thing
                         // wrong with it.
                         i.planPath = i.root + "/plan.json";
                         writeFile(i.planPath, "{}");
                       },
                       "InvalidUpdatePath", false, false},
        ValidationCase{"plan_path_is_link",
                       [](Install& i) {
                         ::rename(i.planPath.c_str(), (i.dir / "plan.json").c_str());
                         // The plan file was moved, not deleted, so the link still leads to it and
                         // only being a link can fail.
                         symlinkAt(i.dir / "plan.json", i.planPath);
                       },
                       "InvalidUpdatePath", false, false},
        ValidationCase{"plan_path_missing", [](Install& i) { removeTree(i.planPath); }, "InvalidUpdatePath", false, false},

        // Result file.
        ValidationCase{"result_is_directory", [](Install& i) { makeDirs(i.plan.result_path); }, "InvalidUpdatePath", true, false},
        ValidationCase{"result_is_link",
                       [](Install& i) {
                         // A plain file at the result path is accepted, as is none at all, so this
                         // row gives the link a real target to show that the link is what gets
                         // refused.
                         writeFile(i.dir / "r.json", "x");
                         symlinkAt(i.dir / "r.json", i.plan.result_path);
                       },
                       "InvalidUpdatePath", true, false},
        ValidationCase{"result_in_other_directory",
                       [](Install& i) { i.plan.result_path = i.selfExtraction + "/.velmora-update-" + std::string(kTx) + ".result.json"; },
                       "InvalidUpdatePath", true, false},
        ValidationCase{"result_other_name", [](Install& i) { i.plan.result_path = i.root + "/result.json"; },
                       "InvalidUpdatePath", true, false},

        // Payload.
        ValidationCase{"schema1_with_recipe_sha", [](Install& i) { i.schema1(); i.plan.recipe_sha256 = "x"; }, "InvalidUpdatePlan"},
        ValidationCase{"schema2_with_retained_tar", [](Install& i) { i.plan.retained_tar_path = i.selfExtraction + "/h2.tar"; },
                       "InvalidUpdatePlan"},
        ValidationCase{"payload_other_hash", [](Install& i) { i.plan.recipe_path = i.selfExtraction + "/h1.recipe.json"; },
                       "InvalidUpdatePath"},
        ValidationCase{"payload_outside_self_extraction", [](Install& i) { i.schema1(); i.plan.retained_tar_path = i.root + "/h2.tar"; },
                       "InvalidUpdatePath"},
        ValidationCase{"payload_missing", [](Install& i) { i.schema1(); removeTree(i.plan.retained_tar_path); }, "InvalidUpdatePath"},
        ValidationCase{"payload_is_link",
                       [](Install& i) {
                         // Makes the tar the payload and creates it, so there is a file to move
                         // away and link back.
                         i.schema1();
                         ::rename(i.plan.retained_tar_path.c_str(), (i.dir / "h2.tar").c_str());
                         symlinkAt(i.dir / "h2.tar", i.plan.retained_tar_path);
                       },
                       "InvalidUpdatePath"},

        // Prepared stage and its record.
        ValidationCase{"stage_other_name", [](Install& i) { i.plan.staging_path = i.bundle + ".prepared-h3"; }, "InvalidUpdatePath"},
        ValidationCase{"stage_missing", [](Install& i) { removeTree(*i.plan.staging_path); }, "InvalidUpdatePath"},
        ValidationCase{"stage_is_link",
                       [](Install& i) {
                         ::rename(i.plan.staging_path->c_str(), (i.dir / "stage").c_str());
                         // The link leads to the complete stage under its right name, yet a stage
                         // has to be a directory in its own place.
                         symlinkAt(i.dir / "stage", *i.plan.staging_path);
                       },
                       "InvalidUpdatePath"},
        ValidationCase{"record_missing", [](Install& i) { removeTree(i.selfExtraction + "/.velmora-prepared-update.json"); },
                       "InvalidPreparedUpdate"},
        ValidationCase{"record_sha_letter_case",
                       [](Install& i) { i.setRecord("recipe_sha256", jsonString(std::string(64, 'C'))); },
                       "InvalidPreparedUpdate"},
        ValidationCase{"record_other_version", [](Install& i) { i.setRecord("version", jsonString("3.0.0")); },
                       "InvalidPreparedUpdate"},
        ValidationCase{"record_stage_null", [](Install& i) { i.setRecord("staging_path", "null"); }, "InvalidPreparedUpdate"},
        ValidationCase{"record_repeated_key",
                       [](Install& i) {
                         // The repeated value equals the first, so neither copy contradicts the
                         // plan; the repetition alone spoils the record. setRecord could not do
                         // this, as it only replaces.
                         i.record.emplace_back("hash", jsonString(i.plan.hash));
                         i.writeRecord();
                       },
                       "InvalidPreparedUpdate"},

        // Managed root, manifest and installed application.
        ValidationCase{"library_is_link",
                       [](Install& i) {
                         ::rename((i.home + "/Library").c_str(), (i.dir / "Library").c_str());
                         // Every path under the home still reaches the same files through the
                         // link. The refusal carries the uninstall code's error name, unlike the
                         // InvalidUpdatePath of the rows for other links.
                         symlinkAt(i.dir / "Library", i.home + "/Library");
                       },
                       "InvalidUninstallLocation"},
        ValidationCase{"manifest_names_other_bundle",
                       [](Install& i) {
                         // The second bundle has the same identifier, name and channel as the
                         // first. What differs from the plan is which bundle path the manifest is
                         // made for.
                         std::string other = i.dir / "Other/Example.app";
                         makeAppBundle(other, i.bundleSpec);
                         MacosInstallIdentity id{i.bundleSpec.identifier, "Manifest Name", "stable", std::nullopt, std::nullopt};
                         ASSERT_TRUE(installMacosUninstallManagerAtRoot(i.root, other, other, id));
                       },
                       "InvalidUpdateIdentity"},
        ValidationCase{"manifest_tampered",
                       [](Install& i) { writeFile(i.root + "/.velmora-uninstall.json", "{}"); },
                       "MissingField"},
        ValidationCase{"installed_identity_differs",
                       [](Install& i) {
                         // With the manifest gone, the bundle's own version.json is what the
                         // plan's identifier is compared with.
                         i.dropManifest();
                         i.bundleSpec.identifier = "com.example.other";
                         writeFile(i.bundle + "/Contents/Resources/version.json", versionJsonFor(i.bundleSpec));
                       },
                       "InvalidUpdateIdentity"},
        ValidationCase{"root_named_otherwise", [](Install& i) { i.renameRoot("Someone Else"); }, "InvalidUpdatePath"},
        ValidationCase{"self_extraction_is_link",
                       [](Install& i) {
                         // Called before the move, so the tar goes along with the directory and
                         // can still be reached through the link.
                         i.schema1();
                         ::rename(i.selfExtraction.c_str(), (i.dir / "se").c_str());
                         symlinkAt(i.dir / "se", i.selfExtraction);
                       },
                       "InvalidUpdatePath"},
        ValidationCase{"bundle_is_link",
                       [](Install& i) {
                         // Dropping the manifest and switching to schema 1 leaves out the manifest
                         // and stage checks, so the row is about the bundle path itself.
                         i.dropManifest();
                         i.schema1();
                         ::rename(i.bundle.c_str(), (i.dir / "Real.app").c_str());
                         symlinkAt(i.dir / "Real.app", i.bundle);
                       },
                       "InvalidUpdatePath"},
        ValidationCase{"bundle_missing",
                       [](Install& i) {
                         // A bundle that is not there gives the plain FileNotFound, while a link
                         // in its place, as in the row above, gives InvalidUpdatePath.
                         i.dropManifest();
                         i.schema1();
                         removeTree(i.bundle);
                       },
                       "FileNotFound"}));

// --- the prepared-update record on its own ---------------------------------------------------

TEST(PreparedState, LinkOrOversizedRecordNeverMatches) {
  Install i;
  const std::string rec = i.selfExtraction + "/.velmora-prepared-update.json";
  // The untouched record matches, so the two failures below come from the link and from the size.
  EXPECT_TRUE(applyUpdatePreparedStateMatchesPlan(i.selfExtraction, ".velmora-prepared-update.json", i.plan));
  ::rename(rec.c_str(), (i.dir / "rec.json").c_str());
  symlinkAt(i.dir / "rec.json", rec);
  EXPECT_FALSE(applyUpdatePreparedStateMatchesPlan(i.selfExtraction, ".velmora-prepared-update.json", i.plan));
  // This must take away the link and not its target, because the next line reads the moved record.
  removeTree(rec);
  // The matching record comes first and only spaces follow, so nothing but the size is wrong:
  // 65536 spaces on top of the record exceed 64 KiB.
  writeFile(rec, readFile(i.dir / "rec.json") + std::string(65536, ' '));
  EXPECT_FALSE(applyUpdatePreparedStateMatchesPlan(i.selfExtraction, ".velmora-prepared-update.json", i.plan));
}

// --- the helper copy ----------------------------------------------------------------------------

TEST(Helper, MustBeThisTransactionsPlainCopy) {
  TempDir dir;
  // Unlike the plan and result names, the helper's name has no leading dot and no extension.
  const std::string name = "velmora-update-" + std::string(kTx);
  writeFile(dir / name, "#!/bin/sh\n", 0755);
  writeFile(dir / "extractor", "#!/bin/sh\n", 0755);
  // A directory under the right name, to show that the name alone is not enough.
  makeDirs(dir / "d/" + name);
  makeDirs(dir / "l");
  symlinkAt(dir / "extractor", dir / "l/" + name);
  // Links to the temporary directory itself, so via/<name> reaches the very file that the first
  // row accepts.
  symlinkAt(dir.path(), dir / "via");
  struct Case {
    std::string path;
    std::string_view tx;
    const char* expected;
  };
  // The error tells which rule failed: a malformed transaction id is InvalidUpdatePlan, a
  // directory or link under the right name is InvalidUpdatePath, and a wrong name or a path that
  // resolves to another one is InvalidUpdateHelper.
  const Case cases[] = {
      {dir / name, kTx, "ok"},
      {dir / "extractor", kTx, "InvalidUpdateHelper"},
      {dir / name, "0123456789ABCDEF0123456789abcdef", "InvalidUpdatePlan"},
      {dir / "d/" + name, kTx, "InvalidUpdatePath"},
      {dir / "l/" + name, kTx, "InvalidUpdatePath"},
      {dir / "via/" + name, kTx, "InvalidUpdateHelper"},  // resolves elsewhere
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(validateApplyUpdateHelperPath(c.path, c.tx)), c.expected) << c.path;
  // This test program is not named for the transaction.
  EXPECT_EQ(outcome(validateApplyUpdateHelper(kTx)), "InvalidUpdateHelper");
}

}  // namespace
}  // namespace extractor

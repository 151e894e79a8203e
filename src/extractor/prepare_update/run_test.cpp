// The whole preparation run in-process: the lock, interrupted and obsolete
// stages, reuse of a finished preparation, and pruning of retained archives.
#include "extractor/prepare_update/run.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "extractor/prepare_update/prepare_test_fixture.h"
#include "support/system.h"

namespace {

using namespace prepare_test;

// Each test starts from a bundle installed at h1, runs the whole preparation in-process, then
// compares the error name, the full directory listings and the record. In most tests h2 is the
// version requested and h9 a third one, prepared earlier and then obsolete. The installed bundle
// stays at h1 throughout, since preparing only builds beside it, so a second request still starts
// from h1.
const AppVersion kV1{"h1", "1.0.0"};
const AppVersion kV2{"h2", "2.0.0"};
const AppVersion kV9{"h9", "9.0.0"};
// Has the same form as any transaction id here, 32 lowercase hex digits, but differs from `kTxid`,
// so two runs in one test, or two stage names, can be told apart.
const char* kTxid2 = "fedcba9876543210fedcba9876543210";

// Reduces a status to one string, so a mismatch prints the error's name and the tables can hold
// plain text for both outcomes.
std::string errorOf(const extractor::Status& r) {
  return r ? "success" : std::string(extractor::errorName(r.error()));
}

// Uses lstat, not stat: the tests that look for S_ISLNK need the mode of the link itself, not that
// of its target.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Makes a file impossible to remove, even for its owner, while it lives;
// ok() is false where the file system or the user does not allow that.
class Immutable {
 public:
  // The descriptor stays open for the object's life because the destructor clears the flag through
  // it. Read-only access is enough, as the file's contents are not touched.
  explicit Immutable(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = fd_ >= 0 && test_support::sys::setImmutable(fd_, true);
  }
  // Clears the flag only if it was set here, and before the close. Declare the object after the
  // fixture: it is then destroyed first, and the file can be removed again by the time the fixture
  // goes.
  ~Immutable() {
    if (ok_) (void)test_support::sys::setImmutable(fd_, false);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would clear the flag while the other object still relies on it, and would close the
  // same descriptor twice.
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

struct Installed : PrepareFixture {
  // Leaves `Demo.app` at h1 and `h1.recipe.json` in place, the base from which a patch to another
  // version starts.
  Installed() { install(kV1); }
  // Prepares `target` by its patch from version 1 under `txid`.
  std::string prepare(const AppVersion& target, const char* txid = kTxid) {
    // The patch has to be on offer before the run, which downloads it while it works. Each call is
    // a complete run with its own request file.
    servePatch(kV1, target);
    return errorOf(run(writeRequest(request(target, "h1", txid))));
  }
};

TEST(PrepareRun, PreparesANewVersion) {
  Installed f;
  f.servePatch(kV1, kV2);
  std::string requestPath = f.writeRequest(f.request(kV2));
  // Read before the run and compared after it: the request belongs to the caller and must come
  // back byte for byte the same.
  std::string requestText = readFile(requestPath);
  EXPECT_EQ(errorOf(f.run(requestPath)), "success");
  EXPECT_EQ(f.record(), f.expectedRecord(kV2));
  // The complete listing is compared, so a work stage left under its `.prepare-<txid>` name would
  // fail here as surely as a missing prepared stage.
  EXPECT_EQ(namesIn(f.apps), (std::vector<std::string>{"Demo.app", "Demo.app.prepared-h2"}));
  EXPECT_EQ(namesIn(f.se), (std::vector<std::string>{".velmora-prepared-update.json", "h1.recipe.json", "h2.recipe.json"}));
  EXPECT_EQ(readFile(requestPath), requestText);
  // The lock file outlives a successful run; only its mode is checked, which must give access to
  // the owner alone.
  EXPECT_EQ(modeOf(f.root + "/.velmora-prepare.lock") & 0777, 0600u);
}

TEST(PrepareRun, CreatesSelfExtractionWhenMissing) {
  Installed f;
  std::string recipe = readFile(f.se + "/h1.recipe.json");
  removeTree(f.se);
  // Without the base recipe the chain cannot start; the full archive is used.
  f.serveFull(kV2);
  // The exact text is compared, so this also proves that the fallback notice appears once and that
  // no pruning warning follows it.
  testing::internal::CaptureStderr();
  EXPECT_EQ(errorOf(f.run(f.writeRequest(f.request(kV2)))), "success");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Delta preparation unavailable (FileNotFound); streaming the full update.\n");
  // The run has to create the missing directory itself, and open to its owner only.
  EXPECT_EQ(modeOf(f.se) & 0777, 0700u);
  EXPECT_EQ(f.record(), f.expectedRecord(kV2));
}

// Whatever stands at the lock's name, nothing changes when it is refused.
struct LockCase {
  const char* label;
  const char* error;
  // Puts something at the lock's path before the run. A plain function pointer is enough because
  // the lambdas in the table capture nothing.
  void (*arrange)(const std::string& lockPath);
};
// GoogleTest finds this by argument-dependent lookup and prints the label in place of the struct's
// raw bytes.
void PrintTo(const LockCase& c, std::ostream* os) { *os << c.label; }

class PrepareLock : public ::testing::TestWithParam<LockCase> {};

TEST_P(PrepareLock, RefusesWhatIsNoLockFile) {
  Installed f;
  f.servePatch(kV1, kV2);
  std::string requestPath = f.writeRequest(f.request(kV2));
  GetParam().arrange(f.root + "/.velmora-prepare.lock");
  // Taken after the request and the odd lock entry are in place, so any difference afterwards is
  // the run's own doing.
  auto before = listTree(f.dir.path());
  EXPECT_EQ(errorOf(f.run(requestPath)), GetParam().error);
  EXPECT_EQ(listTree(f.dir.path()), before);
  // The lock comes before the network: a refused lock must not cost a download.
  EXPECT_TRUE(f.fetched().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrepareLock,
    ::testing::Values(LockCase{"named_pipe", "InvalidUpdateLock",
                               [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
                      LockCase{"directory", "IsDir", [](const std::string& p) { makeDirs(p); }},
                      LockCase{"link_to_a_file", "SymLinkLoop",
                               [](const std::string& p) {
                                 // The target exists and is an ordinary file, so the refusal can
                                 // only be due to the link, not to a dangling name.
                                 writeFile(p + ".real", "");
                                 ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
                               }}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PrepareRun, SecondPreparationWhileTheLockIsHeldIsBusy) {
  Installed f;
  f.servePatch(kV1, kV2);
  std::string requestPath = f.writeRequest(f.request(kV2));
  std::string lockPath = f.root + "/.velmora-prepare.lock";
  // Created with a wider mode than the run would give it, so that the check at the end shows an
  // existing lock file going from 0644 to 0600.
  writeFile(lockPath, "", 0644);
  int held = ::open(lockPath.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  // flock locks belong to the open file description, not to the process. That is why a lock held
  // by this test shuts out the run in the same process; fcntl record locks would not conflict
  // here.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto before = listTree(f.dir.path());
  EXPECT_EQ(errorOf(f.run(requestPath)), "UpdatePreparationBusy");
  EXPECT_EQ(listTree(f.dir.path()), before);
  ::close(held);
  // Released, the same lock file is taken and tightened.
  EXPECT_EQ(errorOf(f.run(requestPath)), "success");
  EXPECT_EQ(modeOf(lockPath) & 0777, 0600u);
}

TEST(PrepareRun, SweepsInterruptedWorkStagesOnly) {
  Installed f;
  f.servePatch(kV1, kV2);
  std::vector<std::string> swept = {"Demo.app.prepare-" + std::string(kTxid2), "Demo.app.prepare-" + std::string(kTxid)};
  // Each name misses the pattern in one way: 31 digits instead of 32, a character too many,
  // upper-case digits, another bundle's name. A looser match would delete something that is not
  // the system's.
  std::vector<std::string> kept = {"Demo.app.prepare-" + std::string(kTxid).substr(1),
                                   "Demo.app.prepare-" + std::string(kTxid) + "x",
                                   "Demo.app.prepare-0123456789ABCDEF0123456789abcdef",
                                   "Other.app.prepare-" + std::string(kTxid)};
  for (auto& n : swept) writeFile(f.apps + "/" + n + "/Demo.app/leftover", "x");
  for (auto& n : kept) makeDirs(f.apps + "/" + n);
  // Without write permission on a directory its entries cannot be unlinked by an ordinary user, so
  // the sweep has to restore the permission before it can empty this stage.
  ASSERT_EQ(::chmod((f.apps + "/" + swept[0] + "/Demo.app").c_str(), 0555), 0);
  EXPECT_EQ(errorOf(f.run(f.writeRequest(f.request(kV2)))), "success");
  for (auto& n : swept) EXPECT_FALSE(exists(f.apps + "/" + n)) << n;
  for (auto& n : kept) EXPECT_TRUE(exists(f.apps + "/" + n)) << n;
}

TEST(PrepareRun, InterruptedStageThatIsNoDirectoryStopsTheRunBeforeAnyDeletion) {
  Installed f;
  f.servePatch(kV1, kV2);
  // A proper stage that would be swept on its own. It must survive because the file beside it is
  // found first to be invalid: every candidate is checked before one is deleted.
  makeDirs(f.apps + "/Demo.app.prepare-" + std::string(kTxid2));
  writeFile(f.apps + "/Demo.app.prepare-" + std::string(kTxid), "file");
  EXPECT_EQ(errorOf(f.run(f.writeRequest(f.request(kV2)))), "InvalidInterruptedUpdateStage");
  EXPECT_TRUE(exists(f.apps + "/Demo.app.prepare-" + std::string(kTxid2)));
  EXPECT_TRUE(f.fetched().empty());
}

TEST(PrepareRun, RemovesTheObsoletePreparationOfAThirdVersion) {
  Installed f;
  // Builds a real h9 preparation first, so the second run meets a genuine stage, recipe and record
  // rather than imitations.
  ASSERT_EQ(f.prepare(kV9), "success");
  ASSERT_EQ(f.record(), f.expectedRecord(kV9));
  EXPECT_EQ(f.prepare(kV2, kTxid2), "success");
  EXPECT_EQ(namesIn(f.apps), (std::vector<std::string>{"Demo.app", "Demo.app.prepared-h2"}));
  // `h9.recipe.json` goes with its stage, while `h1.recipe.json` stays, since it describes the
  // installed version.
  EXPECT_EQ(namesIn(f.se), (std::vector<std::string>{".velmora-prepared-update.json", "h1.recipe.json", "h2.recipe.json"}));
  EXPECT_EQ(f.record(), f.expectedRecord(kV2));
}

// A record of a third version goes whether or not its parts still agree,
// and so do its stage and recipe at the names the system gives them.
struct Inconsistent {
  const char* label;
  // Runs between the two preparations and damages one part of the finished h9 one: the record, the
  // recipe or the stage.
  void (*tamper)(Installed&);
};
void PrintTo(const Inconsistent& c, std::ostream* os) { *os << c.label; }

class ObsoletePreparation : public ::testing::TestWithParam<Inconsistent> {};

// Replaces the first occurrence only. When the text is not found the assertion reports it, so a
// changed record format cannot turn a case into one that edits nothing. A failed assertion leaves
// this helper, not the calling test.
void editRecord(Installed& f, const std::string& from, const std::string& to) {
  std::string r = f.record();
  auto at = r.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  r.replace(at, from.size(), to);
  writeFile(f.se + "/.velmora-prepared-update.json", r);
}

TEST_P(ObsoletePreparation, IsRemovedEvenWhenInconsistent) {
  Installed f;
  ASSERT_EQ(f.prepare(kV9), "success");
  GetParam().tamper(f);
  EXPECT_EQ(f.prepare(kV2, kTxid2), "success");
  EXPECT_EQ(namesIn(f.apps), (std::vector<std::string>{"Demo.app", "Demo.app.prepared-h2"}));
  EXPECT_EQ(namesIn(f.se), (std::vector<std::string>{".velmora-prepared-update.json", "h1.recipe.json", "h2.recipe.json"}));
  EXPECT_EQ(f.record(), f.expectedRecord(kV2));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ObsoletePreparation,
    ::testing::Values(
        Inconsistent{"recipe_changed",
                     [](Installed& f) { writeFile(f.se + "/h9.recipe.json", readFile(f.se + "/h9.recipe.json") + " "); }},
        Inconsistent{"recipe_digest_in_upper_case",
                     [](Installed& f) {
                       std::string d = digestOf(readFile(f.se + "/h9.recipe.json"));
                       std::string u = d;
                       // The cast to unsigned char is required: toupper is undefined for a
                       // negative char. The result is the same digest value in a spelling that no
                       // longer equals the recorded one.
                       for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                       editRecord(f, d, u);
                     }},
        Inconsistent{"stage_elsewhere", [](Installed& f) { editRecord(f, "Demo.app.prepared-h9", "Demo.app.prepared-h8"); }},
        Inconsistent{"another_platform", [](Installed& f) { editRecord(f, "\"macos\"", "\"linux\""); }},
        Inconsistent{"staged_version_differs", [](Installed& f) { editRecord(f, "\"9.0.0\"", "\"9.0.1\""); }},
        Inconsistent{"stage_tree_changed",
                     [](Installed& f) {
                       // Changes the tree inside the stage and leaves recipe and record alone, so
                       // the stage no longer matches the recipe that describes it.
                       writeFile(f.apps + "/Demo.app.prepared-h9/Demo.app/Contents/Resources/payload.txt", "x");
                     }},
        Inconsistent{"recipe_missing", [](Installed& f) { removeTree(f.se + "/h9.recipe.json"); }},
        Inconsistent{"stage_missing", [](Installed& f) { removeTree(f.apps + "/Demo.app.prepared-h9"); }}),
    [](const auto& info) { return std::string(info.param.label); });

// What stands at the system's names but is not a real directory or a regular
// file is not the system's own: the record goes, the links stay.
TEST(PrepareRun, ObsoleteRecordLeavesLinksAtTheSystemNames) {
  Installed f;
  ASSERT_EQ(f.prepare(kV9), "success");
  makeDirs(f.dir / "elsewhere/Demo.app");
  writeFile(f.dir / "elsewhere/recipe", "mine");
  // The real stage and recipe make way for links with the same names; symlink fails if the name is
  // taken.
  removeTree(f.apps + "/Demo.app.prepared-h9");
  removeTree(f.se + "/h9.recipe.json");
  ASSERT_EQ(::symlink((f.dir / "elsewhere").c_str(), (f.apps + "/Demo.app.prepared-h9").c_str()), 0);
  ASSERT_EQ(::symlink((f.dir / "elsewhere/recipe").c_str(), (f.se + "/h9.recipe.json").c_str()), 0);
  EXPECT_EQ(f.prepare(kV2, kTxid2), "success");
  EXPECT_EQ(f.record(), f.expectedRecord(kV2));
  EXPECT_EQ(namesIn(f.apps), (std::vector<std::string>{"Demo.app", "Demo.app.prepared-h2", "Demo.app.prepared-h9"}));
  EXPECT_TRUE(S_ISLNK(modeOf(f.se + "/h9.recipe.json")));
  // The deletion must not pass through the links either: the directory and file they point to are
  // still complete.
  EXPECT_EQ(listTree(f.dir / "elsewhere"), (std::vector<std::string>{"Demo.app/", "recipe"}));
}

// Records the obsolete step must pass over.
class IgnoredRecord : public ::testing::TestWithParam<const char*> {};

TEST_P(IgnoredRecord, DoesNotStopANewPreparation) {
  Installed f;
  f.servePatch(kV1, kV2);
  // Only the record is written, with no stage or recipe to go with it. The run must neither fail
  // on it nor act on it, and must end by replacing it.
  writeFile(f.se + "/.velmora-prepared-update.json", GetParam());
  EXPECT_EQ(errorOf(f.run(f.writeRequest(f.request(kV2)))), "success");
  EXPECT_EQ(f.record(), f.expectedRecord(kV2));
}

// Four reasons to pass a record over: it does not parse, it has schema 1, it names the installed
// h1, or its hash is in upper case.
INSTANTIATE_TEST_SUITE_P(
    Table, IgnoredRecord,
    ::testing::Values("not json",
                      R"({"schema_version":1,"hash":"h9"})",
                      R"({"schema_version":2,"identifier":"x","channel":"x","platform":"x","arch":"x","version":"x","hash":"h1","staging_path":"x","recipe_path":"x","recipe_sha256":"x","artifact_file":"x"})",
                      R"({"schema_version":2,"identifier":"x","channel":"x","platform":"x","arch":"x","version":"x","hash":"H9","staging_path":"x","recipe_path":"x","recipe_sha256":"x","artifact_file":"x"})"));

// A finished preparation of the requested version, met by a second request:
// reused without a download when it proves right, else discarded and built
// afresh, whose own checks then decide.
struct Reuse {
  const char* label;
  const char* error;
  // True means no further download, not success: `prepared_entry_is_a_file` fails, yet has true
  // here because the run stops before it fetches.
  bool reused;
  // Gets the request before it is written to disk, so a case can alter the files, the request or
  // both.
  void (*arrange)(Installed&, prepare_update::PrepareRequest&);
};
void PrintTo(const Reuse& c, std::ostream* os) { *os << c.label; }

class EarlierPreparation : public ::testing::TestWithParam<Reuse> {};

TEST_P(EarlierPreparation, IsReverifiedOrPreparedAfresh) {
  Installed f;
  ASSERT_EQ(f.prepare(kV2), "success");
  // The first preparation has downloads of its own, so reuse is judged by whether this count
  // grows, not by whether it is zero.
  std::size_t downloads = f.fetched().size();
  // Gives a fresh build the full archive to fall back on if the patch chain fails.
  f.serveFull(kV2);
  auto q = f.request(kV2, "h1", kTxid2);
  GetParam().arrange(f, q);
  EXPECT_EQ(errorOf(f.run(f.writeRequest(q))), GetParam().error);
  EXPECT_EQ(f.fetched().size() == downloads, GetParam().reused);
  if (std::string(GetParam().error) == "success") {
    EXPECT_EQ(namesIn(f.apps), (std::vector<std::string>{"Demo.app", "Demo.app.prepared-h2"}));
    EXPECT_EQ(f.record(), f.expectedRecord(kV2));
  } else if (!GetParam().reused) {
    // The discarded stage is not put back when the fresh one fails.
    EXPECT_EQ(namesIn(f.apps), (std::vector<std::string>{"Demo.app"}));
  }
}

// A record that is missing, of schema 1 or for h1 does not prevent reuse: the stage is judged
// without it and a correct record is written again. A broken schema 2 record, or one that
// disagrees with the recipe, costs a rebuild.
INSTANTIATE_TEST_SUITE_P(
    Table, EarlierPreparation,
    ::testing::Values(
        Reuse{"consistent_record", "success", true, [](Installed&, prepare_update::PrepareRequest&) {}},
        Reuse{"record_missing", "success", true,
              [](Installed& f, prepare_update::PrepareRequest&) { removeTree(f.se + "/.velmora-prepared-update.json"); }},
        Reuse{"record_of_schema_one", "success", true,
              [](Installed& f, prepare_update::PrepareRequest&) { editRecord(f, "\"schema_version\":2", "\"schema_version\":1"); }},
        Reuse{"record_of_the_installed_version", "success", true,
              [](Installed& f, prepare_update::PrepareRequest&) { editRecord(f, "\"hash\":\"h2\"", "\"hash\":\"h1\""); }},
        Reuse{"matching_tar_size_and_digest", "success", true,
              [](Installed& f, prepare_update::PrepareRequest& q) {
                q.tar_size = f.tarOf(kV2).size();
                q.tar_sha256 = digestOf(f.tarOf(kV2));
              }},
        Reuse{"record_not_json", "success", false,
              [](Installed& f, prepare_update::PrepareRequest&) { writeFile(f.se + "/.velmora-prepared-update.json", "{\"schema_version\":2,"); }},
        Reuse{"record_with_an_unknown_key", "success", false,
              [](Installed& f, prepare_update::PrepareRequest&) { editRecord(f, "\"schema_version\":2,", "\"schema_version\":2,\"extra\":\"x\","); }},
        Reuse{"record_with_another_digest", "success", false,
              [](Installed& f, prepare_update::PrepareRequest&) {
                // The replacement is itself a well-formed digest, so the case tests the comparison
                // with the recipe, not the parsing.
                std::string d = digestOf(readFile(f.se + "/h2.recipe.json"));
                editRecord(f, d, digestOf("other"));
              }},
        Reuse{"recipe_missing", "success", false,
              [](Installed& f, prepare_update::PrepareRequest&) { removeTree(f.se + "/h2.recipe.json"); }},
        Reuse{"stage_tree_changed", "success", false,
              [](Installed& f, prepare_update::PrepareRequest&) {
                writeFile(f.apps + "/Demo.app.prepared-h2/Demo.app/Contents/Resources/payload.txt", "x");
              }},
        Reuse{"finder_file_in_the_stage", "success", false,
              [](Installed& f, prepare_update::PrepareRequest&) { writeFile(f.apps + "/Demo.app.prepared-h2/.DS_Store", ""); }},
        Reuse{"tar_size_differs", "TruncatedTar", false,
              [](Installed& f, prepare_update::PrepareRequest& q) {
                // One tar block too many, with the correct digest, so only the size can be at
                // fault. The fresh build meets the same wrong request and fails as well, after the
                // old stage is gone.
                q.tar_size = f.tarOf(kV2).size() + 512;
                q.tar_sha256 = digestOf(f.tarOf(kV2));
              }},
        Reuse{"tar_digest_differs", "ArchiveHashMismatch", false,
              [](Installed& f, prepare_update::PrepareRequest& q) {
                // The reverse of the case above: the size is right, so the check gets as far as
                // the digest.
                q.tar_size = f.tarOf(kV2).size();
                q.tar_sha256 = digestOf("other");
              }},
        Reuse{"staged_version_differs", "InvalidUpdateIdentity", false,
              [](Installed&, prepare_update::PrepareRequest& q) { q.version = "2.0.1"; }},
        Reuse{"prepared_entry_is_a_file", "InvalidOrphanedUpdateStage", true,
              [](Installed& f, prepare_update::PrepareRequest&) {
                // The directory has to go first, as a file cannot be written at its name.
                removeTree(f.apps + "/Demo.app.prepared-h2");
                writeFile(f.apps + "/Demo.app.prepared-h2", "");
              }}),
    [](const auto& info) { return std::string(info.param.label); });

// Downloads and temporary files of killed runs, and preparations of versions
// nobody asks for, go; whatever only looks like them stays.
TEST(PrepareRun, RemovesLeftoversOnlyByTheSystemsOwnNames) {
  Installed f;
  std::vector<std::string> removed = {
      f.se + "/.patch-" + std::string(kTxid2) + "-0.partial", f.se + "/.patch-" + std::string(kTxid) + "-12.partial",
      f.se + "/.velmora-tmp-0123456789abcdef", f.se + "/h5.recipe.json"};
  // Near misses, each wrong in one point: a 31-digit id, an index that is no number, upper-case
  // letters, another bundle, a file where a stage is a directory, and a temporary name outside the
  // self-extraction directory. `current.recipe.json` stays although `h5.recipe.json` goes.
  std::vector<std::string> kept = {
      f.se + "/.patch-0123456789abcdef0123456789abcde-0.partial", f.se + "/.patch-" + std::string(kTxid) + "-x.partial",
      f.se + "/.velmora-tmp-0123456789ABCDEF", f.se + "/current.recipe.json", f.se + "/H5.recipe.json",
      f.apps + "/Demo.app.prepared-H5", f.apps + "/Other.app.prepared-h5", f.apps + "/Demo.app.prepared-h6",
      f.root + "/.velmora-tmp-0123456789abcdef"};
  for (const auto& p : removed) writeFile(p, "left");
  makeDirs(f.apps + "/Demo.app.prepared-h5/Demo.app/Contents");
  // Added only after the loop that writes files, because this entry has to be a directory; written
  // as a file it would be kept, like the h6 one.
  removed.push_back(f.apps + "/Demo.app.prepared-h5");
  for (const auto& p : kept) writeFile(p, "kept");
  // The name fits but the entry is a directory, and only regular files count as temporary files.
  makeDirs(f.se + "/.velmora-tmp-fedcba9876543210");
  writeFile(f.dir / "elsewhere/file", "mine");
  ASSERT_EQ(::symlink((f.dir / "elsewhere").c_str(), (f.apps + "/Demo.app.prepared-h7").c_str()), 0);
  ASSERT_EQ(::symlink((f.dir / "elsewhere/file").c_str(), (f.se + "/.velmora-tmp-00000000000000aa").c_str()), 0);

  EXPECT_EQ(f.prepare(kV2), "success");
  for (const auto& p : removed) EXPECT_FALSE(exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(exists(p)) << p;
  EXPECT_TRUE(S_ISDIR(modeOf(f.se + "/.velmora-tmp-fedcba9876543210")));
  EXPECT_TRUE(S_ISLNK(modeOf(f.apps + "/Demo.app.prepared-h7")));
  EXPECT_TRUE(S_ISLNK(modeOf(f.se + "/.velmora-tmp-00000000000000aa")));
  EXPECT_EQ(readFile(f.dir / "elsewhere/file"), "mine");
  EXPECT_EQ(f.record(), f.expectedRecord(kV2));
}

TEST(PrepareRun, PrunesRetainedArchivesOfOtherVersions) {
  Installed f;
  ASSERT_EQ(f.prepare(kV2), "success");
  // The last name has 13 characters before `.tar`, the longest that still counts; the 14
  // characters of its neighbour in `kept` are one too many.
  std::vector<std::string> removed = {"h0.tar", "h9.tar", "abcdefghijklm.tar"};
  std::vector<std::string> kept = {"h1.tar", "H5.tar", "abcdefghijklmn.tar", ".tar", "h7.tar.gz"};
  for (auto& n : removed) writeFile(f.se + "/" + n, "tar");
  for (auto& n : kept) writeFile(f.se + "/" + n, "tar");
  makeDirs(f.se + "/h8.tar");
  // The link leads to an archive that is itself removed, so it dangles afterwards and must still
  // be there.
  ASSERT_EQ(::symlink("h0.tar", (f.se + "/h6.tar").c_str()), 0);
  // h2 is already prepared, so this run reuses it: pruning takes place even when nothing new is
  // built.
  EXPECT_EQ(errorOf(f.run(f.writeRequest(f.request(kV2, "h1", kTxid2)))), "success");
  for (auto& n : removed) EXPECT_FALSE(exists(f.se + "/" + n)) << n;
  for (auto& n : kept) EXPECT_TRUE(exists(f.se + "/" + n)) << n;
  EXPECT_TRUE(exists(f.se + "/h8.tar"));
  EXPECT_TRUE(exists(f.se + "/h6.tar"));
}

TEST(PrepareRun, FailedPruningIsOnlyAWarning) {
  Installed f;
  f.servePatch(kV1, kV2);
  writeFile(f.se + "/h9.tar", "tar");
  // Created after the archive it pins and before the run, which then fails to remove that file.
  Immutable pinned(f.se + "/h9.tar");
  // On Linux only root can pin a file against its owner.
  if (!pinned.ok()) GTEST_SKIP() << "needs root here: files cannot be made immutable";
  testing::internal::CaptureStderr();
  auto r = f.run(f.writeRequest(f.request(kV2)));
  // Being exact, this also shows that the patch chain worked, since a fallback would have added
  // its notice.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not remove obsolete update archives: AccessDenied\n");
  EXPECT_EQ(errorOf(r), "success");
  EXPECT_EQ(f.record(), f.expectedRecord(kV2));
  // Confirms that the removal really failed and that the warning was not about something else.
  EXPECT_TRUE(exists(f.se + "/h9.tar"));
}

}  // namespace

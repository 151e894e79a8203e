/*
 * Converts the prepared-update record between its struct and JSON, builds it from a request and
 * the recipe on disk, and stores records and recipes by atomic replacement. Writing and strict
 * parsing run over the same key and member tables, so the two directions cannot drift apart in
 * naming. Text and file output share one serializer and differ just in the sink behind it. The
 * recipe must be in its final place before the record is built, because its digest is taken from
 * that file. The functions keep no state between calls.
 */
#include "extractor/prepare_update/record.h"

#include <sys/stat.h>

#include <array>

#include "base/digest.h"
#include "base/fs.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "extractor/archive_recipe/paths.h"
#include "extractor/archive_recipe/reconstruct.h"
#include "extractor/recipe_file_name.h"

namespace prepare_update {

namespace fs = base::fs;
namespace json = base::json;

namespace {

constexpr std::size_t kWriteBuffer = 16384;
constexpr mode_t kDocumentMode = 0600;

// Member order of the document; the strict reader uses the same table.
enum : std::size_t {
  // The values index kKeys and kStrings and match the field list in parsePreparedRecord. A new
  // member has to take the same position in all of them.
  kSchema, kIdentifier, kChannel, kPlatform, kArch, kVersion, kHash, kStagingPath, kRecipePath,
  kRecipeSha, kArtifact,
};
// The first slot is null because schema_version is a number, not a string. It must never be
// applied to a record: the writer's loop starts at kIdentifier and the reader branches on kSchema
// first.
constexpr std::array<std::string PreparedRecord::*, 11> kStrings{
    nullptr,
    &PreparedRecord::identifier,
    &PreparedRecord::channel,
    &PreparedRecord::platform,
    &PreparedRecord::arch,
    &PreparedRecord::version,
    &PreparedRecord::hash,
    &PreparedRecord::staging_path,
    &PreparedRecord::recipe_path,
    &PreparedRecord::recipe_sha256,
    &PreparedRecord::artifact_file,
};
constexpr std::array<std::string_view, 11> kKeys{
    "schema_version", "identifier", "channel",     "platform",      "arch",          "version",
    "hash",           "staging_path", "recipe_path", "recipe_sha256", "artifact_file",
};

Status writeRecordTo(json::Sink& sink, const PreparedRecord& record) {
  json::Writer w(sink, json::Style::Compact);
  w.beginObject();
  w.fieldU64(kKeys[kSchema], record.schema_version);
  // Runs from index 1 to 10, so the table order is the key order of the document. Reordering the
  // tables changes the stored bytes.
  for (std::size_t i = kIdentifier; i < kKeys.size(); ++i) w.field(kKeys[i], record.*kStrings[i]);
  w.endObject();
  TRY_VOID(w.finish());
  return {};
}

// The recipe writer's sink over the JSON writers' buffered file sink.
class BufferedFileWriter final : public archive_recipe::ByteWriter {
 public:
  explicit BufferedFileWriter(int fd) : sink_(fd, kWriteBuffer) {}
  Status write(std::string_view bytes) override {
    TRY_VOID(sink_.write(bytes));
    return {};
  }
  // Must be called once the last bytes are written and before the file is committed; bytes still
  // in the buffer would otherwise be missing from the document.
  Status flush() {
    TRY_VOID(sink_.flush());
    return {};
  }

 private:
  json::FdSink sink_;
};

// Nothing but a regular file may stand where the document goes.
Status requireReplaceable(int dir, std::string_view name) {
  // The entry itself is examined, so a symbolic link is refused even when it points to a regular
  // file. A missing entry is fine, since the first write creates it.
  auto st = fs::statNoFollow(dir, name);
  if (!st) {
    if (st.error() == base::Error::FileNotFound) return {};
    return extractor::fail(extractor::from(st.error()));
  }
  if (!S_ISREG(st->st_mode)) return extractor::fail(Error::InvalidUpdatePath);
  return {};
}

template <class WriteFn>
Status writeAtomically(int dir, std::string_view name, WriteFn&& write) {
  // Checked before the temporary file is created, so a refusal leaves nothing to clean up.
  TRY_VOID(requireReplaceable(dir, name));
  fs::AtomicFile file = TRY(fs::AtomicFile::create(dir, name, kDocumentMode));
  // The callback has to push its whole document to the descriptor before it returns, because the
  // commit puts the file in place right after. An error returns before the commit, and the old
  // document stays.
  TRY_VOID(write(file.fd()));
  TRY_VOID(file.commit());
  return {};
}

}  // namespace

std::string sha256(std::string_view bytes) { return base::toHex(base::Sha256::of(bytes)); }

std::string stringifyRecord(const PreparedRecord& record) {
  std::string out;
  json::StringSink sink(out);
  (void)writeRecordTo(sink, record);  // a string sink never fails
  return out;
}

Result<PreparedRecord> parsePreparedRecord(std::string_view document) {
  json::Fields fields(
      {
          {kKeys[0], false}, {kKeys[1], true}, {kKeys[2], true}, {kKeys[3], true},
          {kKeys[4], true},  {kKeys[5], true}, {kKeys[6], true}, {kKeys[7], true},
          {kKeys[8], true},  {kKeys[9], true}, {kKeys[10], true},
      },
      json::Unknown::Reject);
  PreparedRecord record;
  json::Reader r(document);
  TRY_VOID(json::readObject(r, fields, [&](std::size_t i) -> Status {
    if (i == kSchema) {
      record.schema_version = TRY(r.readU32());
    } else {
      record.*kStrings[i] = TRY(r.readString());
    }
    return {};
  }));
  TRY_VOID(r.end());
  return record;
}

Result<std::uint32_t> probeSchemaVersion(std::string_view document) {
  // Skipping unknown keys lets a caller learn the version of a document that the strict parser
  // refuses. For example, {"schema_version":3,"extra":[1]} gives 3 here but UnknownField there.
  json::Fields fields({{"schema_version", true}}, json::Unknown::Skip);
  std::uint32_t schema = 0;
  json::Reader r(document);
  TRY_VOID(json::readObject(r, fields, [&](std::size_t) -> Status {
    schema = TRY(r.readU32());
    return {};
  }));
  TRY_VOID(r.end());
  return schema;
}

std::string recipePathFor(std::string_view channelRoot, std::string_view hash) {
  std::string path(channelRoot);
  path.append("/self-extraction/");
  path.append(recipeFileName(hash));
  return path;
}

Result<PreparedRecord> buildPreparedRecord(int selfExtractionDir, const PrepareRequest& request,
                                           std::string_view preparedPath) {
  struct stat st {};
  fs::Fd recipe = TRY(archive_recipe::openRegularFileIn(selfExtractionDir, recipeFileName(request.hash), &st));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The size is tested before hashing, so an oversized file is refused without being read through.
  // A recipe of exactly kRecipeCap bytes passes.
  if (size > kRecipeCap) return extractor::fail(Error::RecipeTooLarge);

  PreparedRecord record;
  // Hashed through the descriptor opened above, not by opening the name a second time, so a rename
  // over the name in between cannot switch files.
  record.recipe_sha256 = TRY(archive_recipe::hashFile(recipe.get(), size));
  record.schema_version = kPreparedRecordSchema;
  record.identifier = request.identifier;
  record.channel = request.channel;
  record.platform = request.platform;
  record.arch = request.arch;
  record.version = request.version;
  record.hash = request.hash;
  record.staging_path = preparedPath;
  record.recipe_path = recipePathFor(request.channel_root, request.hash);
  record.artifact_file = request.artifact_file;
  return record;
}

Status atomicJson(int dir, std::string_view name, const PreparedRecord& record) {
  return writeAtomically(dir, name, [&](int fd) -> Status {
    json::FdSink sink(fd, kWriteBuffer);
    return writeRecordTo(sink, record);
  });
}

Status writePreparedRecord(int selfExtractionDir, const PreparedRecord& record) {
  TRY_VOID(atomicJson(selfExtractionDir, kPreparedRecordName, record));
  // The rename is a change to the directory, which needs its own flush to survive a crash. If this
  // flush fails, the error is returned although the new record already stands under its name.
  TRY_VOID(fs::flushDir(selfExtractionDir));
  return {};
}

Status atomicJson(int dir, std::string_view name, const archive_recipe::Recipe& recipe) {
  return writeAtomically(dir, name, [&](int fd) -> Status {
    BufferedFileWriter writer(fd);
    TRY_VOID(archive_recipe::stringify(recipe, writer));
    // The flush result is the callback's result, so a failure to write the buffered remainder also
    // prevents the commit.
    return writer.flush();
  });
}

}  // namespace prepare_update

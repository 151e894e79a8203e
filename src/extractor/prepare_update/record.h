// The prepared-update record: what a finished preparation left beside the
// application (the stage, its recipe by path and digest, the target's
// identity). Written compactly in a fixed key order, stored atomically, and
// read back strictly by the preparer (the applier has its own lenient view).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "extractor/archive_recipe/recipe.h"
#include "extractor/error.h"
#include "extractor/prepare_update/request.h"

namespace prepare_update {

// In the install root's self-extraction directory.
inline constexpr std::string_view kPreparedRecordName = ".velmora-prepared-update.json";
inline constexpr std::uint32_t kPreparedRecordSchema = 2;

// Members in the order they are written.
struct PreparedRecord {
  std::uint32_t schema_version = kPreparedRecordSchema;
  std::string identifier;
  std::string channel;
  std::string platform;
  std::string arch;
  std::string version;
  std::string hash;
  std::string staging_path;
  std::string recipe_path;
  std::string recipe_sha256;
  std::string artifact_file;

  bool operator==(const PreparedRecord&) const = default;
};

// Lower-case hexadecimal SHA-256 of `bytes` (64 characters).
std::string sha256(std::string_view bytes);

// The document bytes: compact JSON, the eleven keys in member order, no
// white space, no final newline.
std::string stringifyRecord(const PreparedRecord& record);

// Strict whole-document read: an object of the eleven keys only
// (UnknownField, DuplicateField), the ten strings required (MissingField),
// schema_version an unsigned 32-bit integer that defaults to 2 when absent,
// only white space after it. The values' meaning is not checked here.
Result<PreparedRecord> parsePreparedRecord(std::string_view document);

// Reads only schema_version (required, unsigned 32-bit); every other key is
// skipped with its value, which must still be well-formed JSON. A non-object
// is UnexpectedToken, the key twice DuplicateField, missing MissingField.
Result<std::uint32_t> probeSchemaVersion(std::string_view document);

// "<channel_root>/self-extraction/<hash>.recipe.json".
std::string recipePathFor(std::string_view channelRoot, std::string_view hash);

// The record of a preparation of `request`'s target whose stage is at
// `preparedPath`: the recipe "<hash>.recipe.json" is opened in
// `selfExtractionDir` as a regular file without following a link (its errors
// unchanged), refused above kRecipeCap (RecipeTooLarge) and hashed at its
// size; the other members come from the request.
Result<PreparedRecord> buildPreparedRecord(int selfExtractionDir, const PrepareRequest& request,
                                           std::string_view preparedPath);

// Writes a document under `name` in `dir` atomically: something other than a
// regular file at `name` (found without following a link) is
// InvalidUpdatePath; otherwise a temporary file (16 random hexadecimal digits,
// mode 0o600 less the umask) receives the document through a 16384-byte
// buffer, is flushed to disk and renamed over `name`. On failure the
// temporary file is removed and `name` left as it was.
Status atomicJson(int dir, std::string_view name, const PreparedRecord& record);
// The recipe instance: the document is archive_recipe::stringify's, streamed.
Status atomicJson(int dir, std::string_view name, const archive_recipe::Recipe& recipe);

// atomicJson of the record under kPreparedRecordName, and the directory
// flushed: what the run removes after it (obsolete archives, stages, recipes)
// goes only once the record that replaces them is on disk.
Status writePreparedRecord(int selfExtractionDir, const PreparedRecord& record);

}  // namespace prepare_update

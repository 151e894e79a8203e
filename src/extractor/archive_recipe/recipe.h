// The archive recipe: a byte-exact description of one tar archive (every
// member, and the literal header, padding and trailer bytes between file
// contents), its strict reader, its rules and its compact writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/error.h"

namespace archive_recipe {

using extractor::Error;
using extractor::Result;
using extractor::Status;

inline constexpr std::uint64_t kMaxRecipeBytes = 268435456;   // serialized form, and parse input
inline constexpr std::uint64_t kMaxLiteralBytes = 67108864;   // all literal spans together
inline constexpr std::size_t kMaxEntries = 100000;
inline constexpr std::size_t kMaxSpans = 200001;

// Ordinals are part of the document format.
enum class Kind : std::uint8_t { File = 0, Directory = 1, Symlink = 2, Hardlink = 3 };

// "file", "directory", "symlink", "hardlink".
std::string_view kindName(Kind k);

// Strings are views: into the owning arena (parsed or indexed recipes) or into
// anything that outlives the record (a recipe built by hand).
struct Entry {
  std::string_view path;
  Kind kind = Kind::File;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::optional<std::string_view> sha256;       // digest text of a file's contents
  std::optional<std::string_view> link_target;  // symlink text, or the hard link's file path
  std::uint64_t tar_offset = 0;

  bool operator==(const Entry&) const = default;
};

// One stretch of the archive: literal bytes, or the whole contents of a file entry.
// Literal bytes are held raw and written as "literal_hex" only when serialized.
struct Span {
  std::optional<std::string_view> literal;  // raw bytes ("literal_hex")
  std::optional<std::string_view> path;     // file entry whose contents fill the stretch
  std::uint64_t size = 0;
  // Set by parse when "literal_hex" was not pairs of hexadecimal digits; the
  // span is then invalid (literal holds nothing usable).
  bool literal_malformed = false;

  bool operator==(const Span&) const = default;
};

struct Recipe {
  std::uint32_t schema_version = 1;
  std::string_view root;
  std::uint32_t root_mode = 0755;
  std::uint64_t archive_size = 0;
  std::string_view archive_sha256;
  std::vector<Entry> entries;
  std::vector<Span> spans;

  bool operator==(const Recipe&) const = default;
};

// Bump storage for a record's strings, released as a whole. Views it hands out
// stay valid when the arena (or the Owned holding it) is moved.
class Arena {
 public:
  Arena() = default;
  Arena(Arena&&) noexcept = default;
  Arena& operator=(Arena&&) noexcept = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  char* allocate(std::size_t n);
  std::string_view copy(std::string_view s);
  // Takes the buffer over without copying (large literal blocks).
  std::string_view adopt(std::string&& s);
  void release();

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<std::unique_ptr<std::string>> adopted_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
};

// A recipe together with the arena that owns every byte it points at.
struct Owned {
  Recipe recipe;
  Arena arena;
  // Releases everything; the record must not be used afterwards. (Destruction
  // does the same, so calling it is optional in C++.)
  void deinit();
};

// Byte sink for serialized recipes and rebuilt archives.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual Status write(std::string_view bytes) = 0;
  // Writers that let a producer place the bytes some faster way than in
  // order: memory() is one block to be filled in place, in any order;
  // discards() means nothing is kept. Either is then told the length written.
  virtual std::span<char> memory() { return {}; }
  virtual bool discards() const { return false; }
  virtual void placed(std::uint64_t) {}
};

// Appends everything to a string it owns.
class StringWriter final : public ByteWriter {
 public:
  Status write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

// Reads a whole recipe document: at most 256 MiB (RecipeTooLarge, checked before
// anything is allocated), strict JSON (duplicate, unknown and missing keys and
// wrong types fail), then validate. Every string is copied into the result.
Result<Owned> parse(std::string_view document);

// Every rule of a recipe, in a fixed order; the first rule broken decides the error.
Status validate(const Recipe& recipe);

// The serialized form: compact JSON, keys in fixed order, nulls written, no
// trailing newline. Does not flush the writer.
Status stringify(const Recipe& recipe, ByteWriter& writer);
std::string stringifyToString(const Recipe& recipe);

// Length of the serialized form, counted without holding the text.
std::uint64_t serializedSize(const Recipe& recipe);
// RecipeTooLarge when the serialized form exceeds 256 MiB.
Status checkSerializedSize(const Recipe& recipe);

namespace detail {
// validate, also giving for each path span the index of its file entry (and
// an unused value for literal spans), so rebuilding needs no table of its own.
Status validateResolved(const Recipe& recipe, std::vector<std::uint32_t>& spanEntry);
}  // namespace detail

}  // namespace archive_recipe

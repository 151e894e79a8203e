// Rebuilding the exact archive a recipe describes from the tree extracted
// from it, proving every file's size and digest on the way.
#pragma once

#include <cstdint>
#include <string>

#include "extractor/archive_recipe/recipe.h"

namespace archive_recipe {

// Counts what it is given and keeps nothing.
class DiscardWriter final : public ByteWriter {
 public:
  Status write(std::string_view bytes) override {
    count += bytes.size();
    return {};
  }
  bool discards() const override { return true; }
  void placed(std::uint64_t bytes) override { count += bytes; }
  std::uint64_t count = 0;
};

// Fills a block of memory of a fixed size; writing past its end is WriteFailed.
class MemoryWriter final : public ByteWriter {
 public:
  MemoryWriter(char* data, std::uint64_t size) : data_(data), size_(size) {}
  Status write(std::string_view bytes) override;
  std::span<char> memory() override { return {data_ + used_, static_cast<std::size_t>(size_ - used_)}; }
  void placed(std::uint64_t bytes) override { used_ += bytes; }
  std::uint64_t used() const { return used_; }

 private:
  char* data_;
  std::uint64_t size_;
  std::uint64_t used_ = 0;
};

// Validates the recipe (nothing is written when it is invalid), then writes the
// archive to `writer`: literal spans as recorded, path spans from the regular
// files below `root` (opened without following links). A file of the wrong size
// fails with FileSizeMismatch before any of its bytes is written; one with
// other contents with FileHashMismatch after them; the whole output against
// archive_sha256 with ArchiveHashMismatch. On failure the writer holds a
// prefix of the archive. The writer is not flushed. Into memory or into
// nothing, the files are read and hashed on the worker threads; the first
// failure in span order is still the one returned.
Status reconstruct(const Recipe& recipe, int root, ByteWriter& writer);

// Digest text of an open regular file of `expectedSize` bytes, read from offset
// 0 with positional reads (the handle's position is untouched; the caller keeps
// the handle). Not a regular file, another size, or a file that ends early is
// FileSizeMismatch.
Result<std::string> hashFile(int fd, std::uint64_t expectedSize);

}  // namespace archive_recipe

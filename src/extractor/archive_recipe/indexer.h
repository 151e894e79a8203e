// The tar indexer: reads a tar stream once, hashing and counting every byte,
// builds and validates the recipe that describes it byte for byte and, given a
// destination, extracts it safely: nothing is written outside the archive's
// single root directory, no symbolic link is ever followed, and links and
// directory modes are applied only after the whole stream was read and the
// recipe validated.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/fs.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/error.h"

namespace archive_recipe {

// A source of bytes: the installer feeds a zstd decoder, the preparer a patch
// reader, tests a file or a string.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to `buf.size()` bytes; 0 only at the end of the stream.
  virtual Result<std::size_t> read(std::span<char> buf) = 0;
  // The consumer has failed for a reason of its own and wants no more bytes:
  // a read in progress (on a read-ahead thread) and every later one may give
  // up at once, and whatever the reads met beyond the bytes the consumer took
  // does not count. A source that never waits long needs nothing here.
  virtual void abandon() {}
};

// Reads an open file descriptor (not owned) from its current position.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  int fd_;
};

// Reads bytes held in memory (not owned).
class MemoryReader final : public Reader {
 public:
  explicit MemoryReader(std::string_view bytes) : rest_(bytes) {}
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  std::string_view rest_;
};

// Where to extract. The root directory is created inside `dir` (it must not
// exist yet) when the first entry is met; its handle is left in `root` for the
// caller, after success and failure alike (closed when this record goes).
struct Destination {
  int dir = -1;
  base::fs::Fd root;
  bool rootOpened() const { return root.valid(); }
};

// Indexes the tar stream `source`, from its first header to its end. With
// `expectedSize` the stream is read up to that size and no further (with a
// destination, one probe must then find the end of the source). With a
// destination the archive is extracted below `destination->dir`, and every
// file's data is on stable storage before success is returned. A failure of
// the source is ReadFailed (callers that know better replace it); nothing
// made before a failure is removed. A failure that is not the source's own
// abandons the source (see Reader::abandon) before any thread is joined.
Result<Owned> indexStream(Reader& source, std::optional<std::uint64_t> expectedSize,
                          Destination* destination);

}  // namespace archive_recipe

// The TRDIFF10 patch reader. A patch turns one exact tar archive (the old
// image, held in memory) into the next one; the reader produces the new archive
// as a byte stream for the tar indexer, so the new archive is never held whole.
//
// File layout (integers are 64-bit sign-magnitude little-endian):
//   0  "TRDIFF10"
//   8  control length    16  diff length    24  new size
//   32 control region, then diff region, then extra region (to the end of the
//      file); each region is exactly one Zstandard frame.
// The control stream is a sequence of (add length, extra length, seek) tuples:
// add bytes are diff bytes added modulo 256 to old-image bytes from the old
// position (0 outside the image), extra bytes are copied unchanged, and the
// seek moves the old position after both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/digest.h"
#include "extractor/archive_recipe/indexer.h"
#include "extractor/error.h"
#include "extractor/install/zstd_reader.h"

namespace stream_patch {

using extractor::Error;
using extractor::Result;
using extractor::Status;

inline constexpr std::uint64_t kHeaderBytes = 32;
inline constexpr std::uint64_t kMaxNewSize = 17179869184;  // 16 GiB
inline constexpr std::uint64_t kMaxWindow = 8388608;       // 8 MiB
inline constexpr std::uint64_t kMaxBlockSize = 131072;

// Polled at each frame block while opening, at each read and after each
// control tuple; true means the preparation was cancelled (`Canceled`).
// An empty function never cancels.
using CancelCheck = std::function<bool()>;

// The old image, held in memory by the caller for the reader's whole life.
struct MemorySource {
  std::string_view image;

  std::uint64_t length() const { return image.size(); }
  // Copies [offset, offset + dest.size()); TruncatedPatchSource when that range
  // does not lie wholly inside the image.
  Status readAt(std::uint64_t offset, std::span<char> dest) const;
};

// A region of the patch file read by position (pread), so that the three
// regions never disturb each other or the file's own offset.
class RegionReader final : public archive_recipe::Reader {
 public:
  RegionReader(int fd, std::uint64_t offset, std::uint64_t length, std::size_t bufferBytes);
  Result<std::size_t> read(std::span<char> buf) override;

 private:
  int fd_;
  std::uint64_t next_;  // file position of the next pread
  std::uint64_t left_;  // region bytes not yet read from the file
  std::unique_ptr<char[]> buf_;
  std::size_t size_, pos_ = 0, end_ = 0;
};

// One decoded stream: the frame of one region, checked when initialised,
// decoded front to back, with an XXH64 (seed 0) over every delivered byte.
class Block {
 public:
  Block() = default;
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;

  // Walks the region's frame without decoding it (see zstd_frame.h), keeps its
  // content checksum, then sets up the decoder at the region's start.
  Status init(int patchFd, std::uint64_t offset, std::uint64_t length, const CancelCheck& canceled);

  // Fills `dest` unless the stream ends first; fewer bytes only at its end.
  // A decoder failure is the decoder's own error name, else CorruptPatch;
  // read errors of the patch file pass through unchanged.
  Result<std::size_t> read(std::span<char> dest);
  // The same, telling in `got` how many bytes came before a failure too.
  Status readInto(std::span<char> dest, std::size_t& got);

  // The stream has ended: no further byte (else CorruptPatch) and, when the
  // frame carried one, its checksum matches (else PatchChecksumMismatch).
  Status finish();

  // Frees the decoder and its window.
  void release();

  std::uint64_t windowSize() const { return windowSize_; }
  std::optional<std::uint32_t> expectedChecksum() const { return checksum_; }

 private:
  std::unique_ptr<RegionReader> region_;
  std::unique_ptr<extractor::ZstdReader> decoder_;
  std::unique_ptr<base::Xxh64> hash_;
  std::uint64_t windowSize_ = 0;
  std::optional<std::uint32_t> checksum_;
};

// The new archive as a byte stream. Every failure is recorded; a read gives
// the bytes made before it, and the failure is reported by the next read and
// every later one; reading on after the verified end gives 0.
class PatchReader final : public archive_recipe::Reader {
 public:
  // Opens a patch file (complete and flushed) over `old`: header, region
  // bounds, the three frames, the new size limit. The file descriptor and the
  // old image are borrowed and must outlive the reader. Errors: CorruptPatch,
  // UnsupportedPatchDictionary, PatchWindowTooLarge, UpdateArchiveTooLarge,
  // Canceled, OutOfMemory, and read errors of the file.
  static Result<std::unique_ptr<PatchReader>> open(int patchFd, MemorySource old,
                                                   CancelCheck canceled = {});

  PatchReader(const PatchReader&) = delete;
  PatchReader& operator=(const PatchReader&) = delete;
  ~PatchReader() override;

  // The size of the archive the patch produces: the expected size to give
  // the tar indexer.
  std::uint64_t newSize() const { return newSize_; }

  Result<std::size_t> read(std::span<char> buf) override;

  // Set only once the whole patch was applied and every stream checked. A
  // reader abandoned before its end never sets it.
  bool verifiedEnd() const { return verified_; }
  // The real cause of a read failure (the indexer reports its own).
  std::optional<Error> recordedError() const { return error_; }

  // Frees the three decoders and their windows. Later reads fail with
  // ReadFailed; the flag and the recorded error stay readable.
  void deinit();

  std::uint64_t controlLength() const { return controlLength_; }
  std::uint64_t diffLength() const { return diffLength_; }
  std::uint64_t patchSize() const { return patchSize_; }

 private:
  PatchReader() = default;
  Status produce(std::span<char> buf, std::size_t& got);
  void addBytes(std::span<char> out) const;
  Status nextTuple(bool& ended);
  Status endChecks();
  Status checkCanceled() const;

  MemorySource old_;
  CancelCheck canceled_;
  std::uint64_t controlLength_ = 0, diffLength_ = 0, newSize_ = 0, patchSize_ = 0;
  Block control_, diff_, extra_;

  std::int64_t oldPos_ = 0;
  std::uint64_t produced_ = 0;
  std::uint64_t addOwed_ = 0, extraOwed_ = 0;
  std::int64_t seek_ = 0;
  bool seekPending_ = false;
  std::uint64_t tuples_ = 0;
  std::optional<Error> error_;
  bool verified_ = false;
  bool released_ = false;
};

// Sign-magnitude little-endian 64-bit integer: bit 63 is the sign; a set sign
// with magnitude 0 is 0.
std::int64_t decodeInt(const char* bytes);

}  // namespace stream_patch

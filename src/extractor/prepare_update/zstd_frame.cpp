/*
 * Walks a Zstandard frame's header, block headers and optional checksum in stream order, skipping
 * block contents, to learn its window size and checksum. A small reader wrapper turns short reads
 * into errors and counts the bytes taken, which is compared with the region's length at the end.
 * Since the input is read forward only, each field must be consumed before the next can be found.
 */
#include "extractor/prepare_update/zstd_frame.h"

#include <array>

namespace stream_patch {

namespace {

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;

// Assembles little-endian bytes from the last to the first: 28 B5 2F FD gives 0xFD2FB528.
std::uint64_t le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// Reads through the region; in this walk every short read and every read
// failure is CorruptPatch.
class Walk {
 public:
  explicit Walk(archive_recipe::Reader& r) : r_(r) {}

  // Loops because one read may return fewer bytes than asked. With n == 0 it succeeds without
  // reading, which absent optional fields rely on.
  Status exact(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      auto r = r_.read(std::span<char>(reinterpret_cast<char*>(out) + got, n - got));
      if (!r || *r == 0) return extractor::fail(Error::CorruptPatch);
      got += *r;
    }
    consumed_ += n;
    return {};
  }

  Status skip(std::uint64_t n) {
    std::array<unsigned char, 4096> scratch;
    while (n > 0) {
      std::size_t step = n < scratch.size() ? static_cast<std::size_t>(n) : scratch.size();
      TRY_VOID(exact(scratch.data(), step));
      n -= step;
    }
    return {};
  }

  // True when not one more byte can be read.
  bool atEnd() {
    // A failed read is not taken for the end. A byte found here is used up but not counted.
    char c;
    auto r = r_.read(std::span<char>(&c, 1));
    return r && *r == 0;
  }

  std::uint64_t consumed() const { return consumed_; }

 private:
  archive_recipe::Reader& r_;
  std::uint64_t consumed_ = 0;
};

}  // namespace

Result<FrameShape> walkFrame(archive_recipe::Reader& region, std::uint64_t regionLength,
                             const CancelCheck& canceled) {
  Walk w(region);
  unsigned char b[8];
  TRY_VOID(w.exact(b, 4));
  if (le(b, 4) != kFrameMagic) return extractor::fail(Error::CorruptPatch);

  TRY_VOID(w.exact(b, 1));
  const unsigned fhd = b[0];
  const unsigned fcsFlag = fhd >> 6;
  const bool singleSegment = (fhd >> 5) & 1;
  const bool hasChecksum = (fhd >> 2) & 1;
  const unsigned didFlag = fhd & 3;
  if (fhd & 0x08) return extractor::fail(Error::CorruptPatch);  // reserved bit

  std::optional<std::uint64_t> window;
  if (!singleSegment) {
    TRY_VOID(w.exact(b, 1));
    // Window is 2^(10 + exponent) plus mantissa eighths of it: 0x68 gives exponent 13, mantissa 0,
    // so 8 MiB, the limit; 0x69 gives 9 MiB.
    const unsigned exponent = b[0] >> 3, mantissa = b[0] & 7;
    const std::uint64_t base = std::uint64_t{1} << (10 + exponent);
    window = base + (base / 8) * mantissa;
  }
  static constexpr std::size_t kDidBytes[] = {0, 1, 2, 4};
  TRY_VOID(w.exact(b, kDidBytes[didFlag]));
  static constexpr std::size_t kFcsBytes[] = {0, 2, 4, 8};
  // Size flag 0 means no field, except in a single-segment frame, where it means one byte.
  const std::size_t fcsBytes = fcsFlag == 0 && singleSegment ? 1 : kFcsBytes[fcsFlag];
  std::optional<std::uint64_t> contentSize;
  if (fcsBytes > 0) {
    TRY_VOID(w.exact(b, fcsBytes));
    // The two-byte form is stored less 256, so a stored 0 means 256.
    contentSize = le(b, fcsBytes) + (fcsBytes == 2 ? 256 : 0);
  }
  // Tested only after the whole header is read, so a truncated header reports CorruptPatch first.
  if (didFlag != 0) return extractor::fail(Error::UnsupportedPatchDictionary);
  // A single-segment frame has no window byte; its content size serves as the window.
  if (singleSegment) window = contentSize;
  if (!window) return extractor::fail(Error::CorruptPatch);
  if (*window > kMaxWindow) return extractor::fail(Error::PatchWindowTooLarge);

  for (bool last = false; !last;) {
    if (canceled && canceled()) return extractor::fail(Error::Canceled);
    TRY_VOID(w.exact(b, 3));
    const std::uint32_t header = static_cast<std::uint32_t>(le(b, 3));
    last = header & 1;
    const unsigned type = (header >> 1) & 3;
    const std::uint64_t size = header >> 3;
    if (type == 3 || size > kMaxBlockSize || size > *window) return extractor::fail(Error::CorruptPatch);
    // A type 1 block repeats one stored byte, so its size is the decoded length and only one byte
    // follows.
    TRY_VOID(w.skip(type == 1 ? 1 : size));
  }

  FrameShape shape{*window, std::nullopt};
  if (hasChecksum) {
    TRY_VOID(w.exact(b, 4));
    shape.checksum = static_cast<std::uint32_t>(le(b, 4));
  }
  if (!w.atEnd() || w.consumed() != regionLength) return extractor::fail(Error::CorruptPatch);
  return shape;
}

}  // namespace stream_patch

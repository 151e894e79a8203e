// Writes TRDIFF10 patches for tests: a correct diff of an old and a new byte
// string under any list of control tuples, each stream compressed as one
// Zstandard frame with selectable frame options, and every part of the file
// open to editing before it is assembled.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// 64-bit sign-magnitude little-endian: bit 63 is the sign.
std::string patchInt(std::int64_t v);
// The value 0 written with the sign bit set.
std::string patchNegativeZero();

struct PatchTuple {
  std::int64_t add = 0, extra = 0, seek = 0;
};

struct FrameOptions {
  bool checksum = true;
  int level = 3;
  // Compresses as a stream of unknown size with this window log, so the frame
  // carries a window descriptor of 2^windowLog and no content size.
  std::optional<int> streamWindowLog;
  // Forces this window log on a one-shot frame (content size known; a frame
  // whose content fits its window is then single-segment).
  std::optional<int> windowLog;
  // Rewrites the header to carry a Dictionary_ID field of this value (1 byte
  // when it fits, else 4). The blocks are left as they were.
  std::optional<std::uint32_t> dictionaryId;
};

// One Zstandard frame holding `content`.
std::string zstdFrame(std::string_view content, const FrameOptions& options = {});
// Offset of the first block header in a frame (its header's size).
std::size_t firstBlockOffset(std::string_view frame);

// One tuple: the common length as add bytes, the rest of `next` as extra bytes.
std::vector<PatchTuple> simpleTuples(std::string_view old, std::string_view next);
// Tuples of at most `chunk` add and `chunk` extra bytes alternating, seeking back
// and forth (also outside the old image) between them.
std::vector<PatchTuple> choppyTuples(std::string_view old, std::string_view next, std::size_t chunk);

struct PatchStreams {
  std::string control, diff, extra;
};
// The streams that turn `old` into `next` under `tuples` (old bytes outside
// the image count as 0). Throws when the tuples do not produce exactly `next`'s
// length.
PatchStreams patchStreams(std::string_view old, std::string_view next, const std::vector<PatchTuple>& tuples);
std::string controlStream(const std::vector<PatchTuple>& tuples);

// A patch file in parts; bytes() writes them in order.
struct PatchParts {
  std::string magic = "TRDIFF10";
  std::string controlLength, diffLength, newSize;  // 8 bytes each
  std::string control, diff, extra;                // the three regions
  std::string bytes() const;
};

struct PatchOptions {
  FrameOptions control, diff, extra;
};

// Frames the streams and fills the header from them.
PatchParts patchParts(const PatchStreams& streams, std::uint64_t newSize, const PatchOptions& options = {});
PatchParts patchParts(std::string_view old, std::string_view next, const std::vector<PatchTuple>& tuples,
                      const PatchOptions& options = {});
// The whole patch with one simple tuple.
std::string makePatch(std::string_view old, std::string_view next, const PatchOptions& options = {});

}  // namespace test_support

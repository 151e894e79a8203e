// The frame rules of a patch region, checked by walking the frame's headers
// without decoding any block: one Zstandard frame (no skippable frame), no
// Dictionary_ID field, a window of at most 8 MiB, blocks of at most 128 KiB
// and at most the window, no reserved block type, and the frame (with its
// optional content checksum) ending exactly at the region's end.
#pragma once

#include <cstdint>
#include <optional>

#include "extractor/prepare_update/stream_patch.h"

namespace stream_patch {

struct FrameShape {
  std::uint64_t windowSize = 0;
  std::optional<std::uint32_t> checksum;  // Content_Checksum, little-endian
};

// Walks the frame that must fill `region` (exactly `regionLength` bytes).
// Short reads and read failures count as CorruptPatch, as does every broken
// rule except a Dictionary_ID field (UnsupportedPatchDictionary) and a window
// above 8 MiB (PatchWindowTooLarge); `canceled` is polled at each block.
Result<FrameShape> walkFrame(archive_recipe::Reader& region, std::uint64_t regionLength,
                             const CancelCheck& canceled);

}  // namespace stream_patch

// Reading the pieces of a tar stream: ustar header blocks, numeric fields
// (octal text or GNU base-256) and pax extended-header records.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "extractor/error.h"

namespace archive_recipe {

inline constexpr std::size_t kTarBlock = 512;
// Largest data of one extension header ("x", "g", "L", "K").
inline constexpr std::uint64_t kMaxTarExtension = 65536;

// A numeric header field. With the first byte's top bit set it is GNU base-256
// (big-endian, the first byte's low six bits first; 0x40 set means negative:
// InvalidTarNumber; more than 64 bits: Overflow). Otherwise octal text padded
// with NUL or space bytes on either side; all padding reads as 0; anything
// else, or a value above 2^64-1, is InvalidTarNumber.
extractor::Result<std::uint64_t> tarNumber(std::string_view field);

// The integer reader used for tar and pax numbers: an optional leading "+",
// then digits of `base` with "_" allowed anywhere between the first and the
// last digit. Empty text, a sign of "-", any other byte or a value above
// 2^64-1 gives nothing.
std::optional<std::uint64_t> parseUnsigned(std::string_view text, unsigned base);

// The fields of one 512-byte header block that the indexer reads. Text fields
// end at their first NUL byte or fill the whole field; numeric fields are raw.
struct TarHeaderFields {
  std::string_view name;
  std::string_view mode;
  std::string_view size;
  std::string_view chksum;
  char typeflag = 0;
  std::string_view linkname;
  bool ustarMagic = false;  // the six magic bytes are "ustar" and a NUL byte
  std::string_view prefix;
};

// `block` must hold at least 512 bytes; the views point into it.
TarHeaderFields splitHeader(std::string_view block);

bool isZeroBlock(std::string_view block);

// The sum of all 512 bytes as unsigned values, the checksum field counted as
// eight spaces.
std::uint64_t headerChecksum(std::string_view block);

// Walks the pax records of `data` ("<length> <key>=<value>\n" each, the length
// counting every byte of the record) and calls `onRecord` for each in order.
// A malformed record is InvalidPaxRecord; an error of `onRecord` ends the walk
// and is returned.
template <class F>
extractor::Status forEachPaxRecord(std::string_view data, F&& onRecord);

namespace detail {
// One record at the front of `data`: its key and value, and its whole length.
struct PaxRecord {
  std::string_view key;
  std::string_view value;
  std::size_t length = 0;
};
extractor::Result<PaxRecord> nextPaxRecord(std::string_view data);
}  // namespace detail

template <class F>
extractor::Status forEachPaxRecord(std::string_view data, F&& onRecord) {
  while (!data.empty()) {
    auto rec = detail::nextPaxRecord(data);
    if (!rec) return tl::unexpected(rec.error());
    if (auto st = onRecord(rec->key, rec->value); !st) return st;
    data.remove_prefix(rec->length);
  }
  return {};
}

}  // namespace archive_recipe

/*
 * Decodes raw tar bytes without copying text: header fields and pax keys and values come back as
 * views into the caller's buffer, which must outlive them. splitHeader cuts a block into fields,
 * and its numeric fields still need tarNumber, whose octal branch shares parseUnsigned with the
 * pax length reader. Malformed numbers and records come back as errors, while the 512-byte block
 * length is a precondition the header functions do not check.
 */
#include "extractor/archive_recipe/tar_header.h"

#include <algorithm>
#include <cstring>

namespace archive_recipe {

using extractor::Error;
using extractor::fail;

std::optional<std::uint64_t> parseUnsigned(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is gone, so "+" and "+_7" are refused just like "" and "_7". Doubled
  // underscores between digits pass.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c == '_') continue;
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    } else {
      return std::nullopt;
    }
    // Letters count from 10 in either case, so this one test refuses "8" in octal as well as "a"
    // in decimal.
    if (digit >= base) return std::nullopt;
    if (__builtin_mul_overflow(value, base, &value) || __builtin_add_overflow(value, digit, &value))
      return std::nullopt;
  }
  return value;
}

extractor::Result<std::uint64_t> tarNumber(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    auto first = static_cast<unsigned char>(field[0]);
    if ((first & 0x40) != 0) return fail(Error::InvalidTarNumber);
    std::uint64_t value = first & 0x3f;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // The shift below pushes out the top eight bits, so they must be zero first. Leading zero
      // bytes cost nothing: a 12-byte field of 0x80, nine zeros, 1 and 0 gives 256.
      if ((value >> 56) != 0) return fail(Error::Overflow);
      value = (value << 8) | static_cast<unsigned char>(field[i]);
    }
    return value;
  }
  auto pad = [](char c) { return c == '\0' || c == ' '; };
  while (!field.empty() && pad(field.front())) field.remove_prefix(1);
  while (!field.empty() && pad(field.back())) field.remove_suffix(1);
  if (field.empty()) return 0;
  // For example "0000644" with its NUL removed gives 6*64 + 4*8 + 4 = 420.
  auto v = parseUnsigned(field, 8);
  if (!v) return fail(Error::InvalidTarNumber);
  return *v;
}

namespace {

std::string_view textField(std::string_view block, std::size_t offset, std::size_t length) {
  auto f = block.substr(offset, length);
  auto nul = f.find('\0');
  return nul == std::string_view::npos ? f : f.substr(0, nul);
}

}  // namespace

TarHeaderFields splitHeader(std::string_view block) {
  TarHeaderFields h;
  h.name = textField(block, 0, 100);
  h.mode = block.substr(100, 8);
  h.size = block.substr(124, 12);
  h.chksum = block.substr(148, 8);
  h.typeflag = block[156];
  h.linkname = textField(block, 157, 100);
  // The sixth byte matters: GNU headers have a space there, so they leave the flag false. The
  // prefix is cut out either way.
  h.ustarMagic = std::memcmp(block.data() + 257, "ustar\0", 6) == 0;
  h.prefix = textField(block, 345, 155);
  return h;
}

bool isZeroBlock(std::string_view block) {
  return std::all_of(block.begin(), block.begin() + kTarBlock, [](char c) { return c == '\0'; });
}

std::uint64_t headerChecksum(std::string_view block) {
  std::uint64_t sum = 0;
  // The stored sum cannot count itself. Its eight bytes add 8 * 32 = 256, which is also the result
  // for an all-zero block.
  for (std::size_t i = 0; i < kTarBlock; ++i)
    sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(block[i]);
  return sum;
}

namespace detail {

extractor::Result<PaxRecord> nextPaxRecord(std::string_view data) {
  auto space = data.find(' ');
  if (space == std::string_view::npos) return fail(Error::InvalidPaxRecord);
  auto digits = data.substr(0, space);
  if (!digits.empty() && digits.front() == '-') return fail(Error::InvalidPaxRecord);
  auto length = parseUnsigned(digits, 10);
  // Beyond the digits a record needs the space, the newline and at least two bytes of body, which
  // keeps the subtraction below from wrapping. The upper bound stops it from reaching past the
  // data.
  if (!length || *length < digits.size() + 4 || *length > data.size())
    return fail(Error::InvalidPaxRecord);
  auto record = data.substr(0, static_cast<std::size_t>(*length));
  if (record.back() != '\n') return fail(Error::InvalidPaxRecord);
  // In "11 path=ab\n" the space is at 2, so the body is 11 - 2 - 2 = 7 bytes: "path=ab". Only its
  // first "=" splits, so a value may contain more of them.
  auto body = record.substr(space + 1, record.size() - space - 2);
  auto eq = body.find('=');
  if (eq == std::string_view::npos) return fail(Error::InvalidPaxRecord);
  return PaxRecord{body.substr(0, eq), body.substr(eq + 1), record.size()};
}

}  // namespace detail

}  // namespace archive_recipe

/*
 * Builds tar archives in memory. A TarHeader holds its fields as raw text and block() lays them
 * out at their fixed offsets in 512 bytes, adding the checksum last. TarBuilder appends such
 * blocks and padded data to one string in call order, and its methods return the builder so that
 * calls chain. Extension records describe the member that follows, so they have to be added before
 * it.
 */
#include "support/tar_builder.h"

#include <cstring>
#include <stdexcept>

namespace test_support {

// Digits are taken from the low end, three bits at a time, and the do-while yields one digit even
// for 0. With width 8, 0644 becomes "0000644" and a NUL; a value needing more than width - 1
// digits throws.
std::string tarOctal(std::uint64_t value, std::size_t width) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  if (digits.size() > width - 1) throw std::invalid_argument("octal value too wide for its field");
  return std::string(width - 1 - digits.size(), '0') + digits + '\0';
}

std::string tarBase256(std::uint64_t value, std::size_t width) {
  std::string out(width, '\0');
  for (std::size_t i = width; i-- > 0;) {
    out[i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  // Bit 7 of the first byte marks the format and bit 6 is the sign, so the value must leave both
  // clear. In 8 bytes, 2^62 is already refused.
  if (value != 0 || (static_cast<unsigned char>(out[0]) & 0xc0) != 0)
    throw std::invalid_argument("base-256 value too wide for its field");
  out[0] = static_cast<char>(static_cast<unsigned char>(out[0]) | 0x80);
  return out;
}

// The length counts its own digits, so it is searched for upwards. For "path" and "ab" the body is
// 9 bytes: 10 fails because 2 + 9 is 11, and 11 then fits.
std::string paxRecord(std::string_view key, std::string_view value) {
  std::size_t body = 1 + key.size() + 1 + value.size() + 1;  // space, '=', newline
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) ++len;
  return std::to_string(len) + " " + std::string(key) + "=" + std::string(value) + "\n";
}

namespace {

// Copies only the value's bytes; the NUL padding comes from the block being zeroed beforehand. A
// value that fills its field gets no terminator.
void put(std::string& block, std::size_t offset, std::size_t width, std::string_view value) {
  if (value.size() > width) throw std::invalid_argument("header field value too long");
  std::memcpy(block.data() + offset, value.data(), value.size());
}

}  // namespace

// Needs a block of at least 512 bytes. Bytes 148 to 155 count as spaces whatever they hold, so the
// sum can be taken before the checksum is stored.
std::uint64_t tarChecksum(std::string_view block) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(block[i]);
  return sum;
}

std::string TarHeader::block() const {
  std::string b(512, '\0');
  put(b, 0, 100, name);
  put(b, 100, 8, mode);
  put(b, 108, 8, uid);
  put(b, 116, 8, gid);
  put(b, 124, 12, size);
  put(b, 136, 12, mtime);
  b[156] = type;
  put(b, 157, 100, linkname);
  put(b, 257, 6, magic);
  put(b, 263, 2, version);
  put(b, 265, 32, uname);
  put(b, 297, 32, gname);
  put(b, 345, 155, prefix);
  if (chksum) {
    put(b, 148, 8, std::string(8, '\0'));
    put(b, 148, 8, *chksum);
  } else {
    // Six digits, a NUL and a space fill the 8 bytes. The largest possible sum, 504 * 255 + 8 * 32
    // = 128776, is below 8^6 and so always fits.
    put(b, 148, 8, tarOctal(tarChecksum(b), 7) + " ");
  }
  return b;
}

TarHeader TarHeader::file(std::string_view name, std::uint64_t size, std::uint32_t mode) {
  TarHeader h;
  h.name = name;
  h.size = tarOctal(size, 12);
  h.mode = tarOctal(mode, 8);
  return h;
}

TarHeader TarHeader::dir(std::string_view name, std::uint32_t mode) {
  TarHeader h;
  h.name = name;
  h.mode = tarOctal(mode, 8);
  h.type = '5';
  return h;
}

TarHeader TarHeader::symlink(std::string_view name, std::string_view target) {
  TarHeader h;
  h.name = name;
  h.mode = tarOctal(0777, 8);
  h.type = '2';
  h.linkname = target;
  return h;
}

// Size stays at its default of zero, as a link carries no data blocks.
TarHeader TarHeader::hardlink(std::string_view name, std::string_view target) {
  TarHeader h;
  h.name = name;
  h.type = '1';
  h.linkname = target;
  return h;
}

TarHeader TarHeader::extension(char type, std::uint64_t size) {
  TarHeader h;
  h.name = type == 'L' || type == 'K' ? "././@LongLink" : "PaxHeader";
  h.type = type;
  h.size = tarOctal(size, 12);
  return h;
}

TarBuilder& TarBuilder::header(const TarHeader& h) {
  out_ += h.block();
  return *this;
}

TarBuilder& TarBuilder::data(std::string_view bytes) {
  out_.append(bytes);
  // The outer remainder keeps full blocks from gaining another: 513 bytes get 511 zeros, while 512
  // or 0 get none.
  out_.append((512 - bytes.size() % 512) % 512, '\0');
  return *this;
}

// No padding is added, so a length that is not a multiple of 512 shifts everything appended later
// off the block boundary.
TarBuilder& TarBuilder::raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

TarBuilder& TarBuilder::dir(std::string_view path, std::uint32_t mode) { return header(TarHeader::dir(path, mode)); }

TarBuilder& TarBuilder::file(std::string_view path, std::string_view content, std::uint32_t mode) {
  return header(TarHeader::file(path, content.size(), mode)).data(content);
}

TarBuilder& TarBuilder::symlink(std::string_view path, std::string_view target) {
  return header(TarHeader::symlink(path, target));
}

TarBuilder& TarBuilder::hardlink(std::string_view path, std::string_view target) {
  return header(TarHeader::hardlink(path, target));
}

// All records share one header and one data area, in the order given.
TarBuilder& TarBuilder::pax(const std::vector<std::pair<std::string, std::string>>& records, char type) {
  std::string d;
  for (const auto& [k, v] : records) d += paxRecord(k, v);
  return paxData(d, type);
}

TarBuilder& TarBuilder::paxData(std::string_view d, char type) {
  return header(TarHeader::extension(type, d.size())).data(d);
}

TarBuilder& TarBuilder::longName(std::string_view name) {
  std::string d(name);
  // The NUL is added before the header is made, so the announced size includes it: "abc" announces
  // 4.
  d.push_back('\0');
  return header(TarHeader::extension('L', d.size())).data(d);
}

TarBuilder& TarBuilder::longLink(std::string_view target) {
  std::string d(target);
  d.push_back('\0');
  return header(TarHeader::extension('K', d.size())).data(d);
}

TarBuilder& TarBuilder::end(std::size_t blocks) {
  out_.append(blocks * 512, '\0');
  return *this;
}

}  // namespace test_support

// A byte-exact tar writer for tests: every header field can be set to any
// bytes (numbers as octal text, GNU base-256 or anything else), the checksum
// is computed unless overridden, and pax and GNU extension records, end blocks
// and trailing bytes are written exactly as asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

// `value` in octal, zero-padded to `width` - 1 digits and a NUL byte.
std::string tarOctal(std::uint64_t value, std::size_t width);
// `value` as a GNU base-256 field of `width` bytes (top bit of the first byte set).
std::string tarBase256(std::uint64_t value, std::size_t width);
// One pax record "<length> <key>=<value>\n" with the length computed.
std::string paxRecord(std::string_view key, std::string_view value);

// One 512-byte header. Each field is written as given, NUL-padded to its
// width (a value longer than its field is a test bug and throws).
struct TarHeader {
  std::string name;
  std::string mode = tarOctal(0644, 8);
  std::string uid = tarOctal(0, 8);
  std::string gid = tarOctal(0, 8);
  std::string size = tarOctal(0, 12);
  std::string mtime = tarOctal(0, 12);
  std::optional<std::string> chksum;  // computed (octal, NUL, space) unless set
  char type = '0';
  std::string linkname;
  std::string magic = std::string("ustar\0", 6);
  std::string version = "00";
  std::string uname;
  std::string gname;
  std::string prefix;

  std::string block() const;

  static TarHeader file(std::string_view name, std::uint64_t size, std::uint32_t mode = 0644);
  static TarHeader dir(std::string_view name, std::uint32_t mode = 0755);
  static TarHeader symlink(std::string_view name, std::string_view target);
  static TarHeader hardlink(std::string_view name, std::string_view target);
  // An extension header ("x", "g", "L" or "K") announcing `size` bytes of data.
  static TarHeader extension(char type, std::uint64_t size);
};

// The unsigned sum of a block's bytes with the checksum field read as spaces.
std::uint64_t tarChecksum(std::string_view block);

class TarBuilder {
 public:
  // A header block as given.
  TarBuilder& header(const TarHeader& h);
  // `bytes`, then zero bytes up to the next multiple of 512.
  TarBuilder& data(std::string_view bytes);
  // `bytes` exactly.
  TarBuilder& raw(std::string_view bytes);

  // Whole members with ustar headers.
  TarBuilder& dir(std::string_view path, std::uint32_t mode = 0755);
  TarBuilder& file(std::string_view path, std::string_view content, std::uint32_t mode = 0644);
  TarBuilder& symlink(std::string_view path, std::string_view target);
  TarBuilder& hardlink(std::string_view path, std::string_view target);

  // Extension headers with their padded data: pax records ('x' or 'g'), raw
  // pax data, and GNU long names ('L') and long link names ('K'), which are
  // written with a terminating NUL as GNU tar does.
  TarBuilder& pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x');
  TarBuilder& paxData(std::string_view data, char type = 'x');
  TarBuilder& longName(std::string_view name);
  TarBuilder& longLink(std::string_view target);

  // `blocks` blocks of 512 zero bytes (two end an archive).
  TarBuilder& end(std::size_t blocks = 2);

  const std::string& bytes() const { return out_; }

 private:
  std::string out_;
};

}  // namespace test_support

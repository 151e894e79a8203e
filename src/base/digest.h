// SHA-256 (libcrypto) and XXH64 with seed 0 (libxxhash), streaming.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }
  Digest finish();  // the object may be reused after finish()
  static Digest of(std::string_view s);

 private:
  void* ctx_;
};

class Xxh64 {
 public:
  Xxh64();
  ~Xxh64();
  Xxh64(const Xxh64&) = delete;
  Xxh64& operator=(const Xxh64&) = delete;
  void update(const void* data, std::size_t len);
  std::uint64_t finish() const;
  static std::uint64_t of(std::string_view s);

 private:
  void* state_;
};

// 64 lower-case hexadecimal characters.
std::string toHex(const Sha256::Digest& d);
std::string toHex(std::string_view bytes);
// Lower-case hex only; false on any other character or odd length.
bool fromHex(std::string_view hex, std::string& out);
// Exactly 64 lower-case hexadecimal characters.
bool isDigestText(std::string_view s);

}  // namespace base

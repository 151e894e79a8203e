/*
 * Hashes data incrementally with SHA-256 or XXH64, and converts bytes to and from lower-case hex.
 * Each hasher keeps its library state behind a void pointer: the constructor makes it ready,
 * update feeds it, finish reads the result and the destructor frees it. A state that cannot be
 * created aborts the program, so the other methods use the pointer without checking it.
 */
#include "base/digest.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <cstdlib>

namespace base {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t len) {
  // An empty piece adds nothing to the hash, so a null pointer with length zero never reaches the
  // library.
  if (len != 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, len);
}

Sha256::Digest Sha256::finish() {
  Digest d{};
  unsigned n = 0;
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  EVP_DigestFinal_ex(c, d.data(), &n);
  // The context is finalized now; starting a fresh hash here is what lets update be called again.
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  return d;
}

Sha256::Digest Sha256::of(std::string_view s) {
  Sha256 h;
  h.update(s);
  return h.finish();
}

Xxh64::Xxh64() : state_(XXH64_createState()) {
  if (state_ == nullptr) std::abort();
  XXH64_reset(static_cast<XXH64_state_t*>(state_), 0);
}

Xxh64::~Xxh64() { XXH64_freeState(static_cast<XXH64_state_t*>(state_)); }

void Xxh64::update(const void* data, std::size_t len) {
  XXH64_update(static_cast<XXH64_state_t*>(state_), data, len);
}

// Reading the digest leaves the state unchanged, so more data can follow, whereas Sha256::finish
// starts over.
std::uint64_t Xxh64::finish() const { return XXH64_digest(static_cast<XXH64_state_t*>(state_)); }

std::uint64_t Xxh64::of(std::string_view s) { return XXH64(s.data(), s.size(), 0); }

static constexpr char kHex[] = "0123456789abcdef";

std::string toHex(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    // High half first: byte 0x2f gives '2', then 'f'.
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

std::string toHex(const Sha256::Digest& d) {
  return toHex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Upper-case digits count as invalid, so a byte string has just one accepted spelling.
static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Odd length leaves out untouched; a bad character leaves it holding the bytes decoded before it.
bool fromHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

bool isDigestText(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (hexValue(c) < 0) return false;
  return true;
}

}  // namespace base

// Streaming Zstandard decoder over another byte reader, with the window
// limited to 8 MiB. Content checksums are verified when a frame carries one;
// input that ends inside a frame is an error, never an end of data.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "extractor/archive_recipe/indexer.h"

namespace extractor {

// Names for the decoder's failures.
Error zstdErrorName(std::size_t zstdResult);

class ZstdReader final : public archive_recipe::Reader {
 public:
  static constexpr int kWindowLogMax = 23;  // 8 MiB
  static constexpr std::size_t kInputBuffer = 64 * 1024;

  explicit ZstdReader(archive_recipe::Reader& source, bool verifyChecksum = true);
  ~ZstdReader() override;
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  Result<std::size_t> read(std::span<char> buf) override;
  void abandon() override { source_.abandon(); }

  // The decoder's own failure, kept because a consumer may report any source
  // failure under one name of its own.
  std::optional<Error> failure() const { return failure_; }

 private:
  Result<std::size_t> decode(std::span<char> buf);

  Status fill();

  archive_recipe::Reader& source_;
  void* dctx_;
  std::vector<char> in_;
  std::size_t inPos_ = 0, inEnd_ = 0;
  bool sourceDone_ = false;
  bool inFrame_ = false;  // a frame has begun and not yet ended
  std::optional<Error> failure_;
};

}  // namespace extractor

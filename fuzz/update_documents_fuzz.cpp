// Arbitrary bytes through the readers of the documents the application hands
// over (update plan, update request) and of the prepared-update record: none
// may crash, and a record that is accepted must write back to bytes that read
// as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extractor/apply/plan.h"
#include "extractor/prepare_update/record.h"
#include "extractor/prepare_update/request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)extractor::parseApplyUpdatePlan(text);
  (void)prepare_update::parseRequest(text);
  if (auto record = prepare_update::parsePreparedRecord(text)) {
    auto again = prepare_update::parsePreparedRecord(prepare_update::stringifyRecord(*record));
    if (!again || prepare_update::stringifyRecord(*again) != prepare_update::stringifyRecord(*record))
      std::abort();
  }
  return 0;
}

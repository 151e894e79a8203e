// The update download client: which URLs may be fetched, the artifact URL
// form, and one GET of an update artifact with redirects handed back to us,
// status and size rules, and a hard deadline. The body streams to a consumer
// on the download's worker thread while the calling thread waits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "extractor/archive_recipe/indexer.h"
#include "extractor/error.h"
#include "extractor/prepare_update/uri.h"

namespace prepare_update_http {

using extractor::Error;
using extractor::Result;
using extractor::Status;

// Exactly 32 bytes of 0-9 and a-f.
bool validInstallationId(std::string_view id);

struct FetchOptions {
  // Largest body accepted, inclusive.
  std::uint64_t max_bytes = 17179869184ull;
  // Sent as "X-Velmora-Installation-Id" while the origin stays the first one.
  std::optional<std::string> installation_id;
  // Deadline from the start of the fetch; it covers the consumer's work too.
  std::uint32_t timeout_ms = 600000;
};

// Receives the response body of a 200 response. It runs on the download's
// worker thread and owns whatever it captured until fetch returns. The body
// reader returns 0 at the end of the body; a read failure is an error the
// fetch reports in place of the consumer's own (UpdateDownloadTooLarge,
// ReadFailed, or Canceled once the race is lost), unless the consumer called
// the body's abandon() first: it then never needed the bytes that failed.
using Consumer = std::function<Status(archive_recipe::Reader& body)>;

// One GET of `url` raced against `options.timeout_ms`. Returns only after the
// download and its timer have both ended. `cancel` cancels the wait (Canceled).
Status fetch(std::string_view url, const Consumer& consumer, const FetchOptions& options,
             const base::CancelFlag& cancel = {});

namespace download {

// Copies a body into an open, writable file at its current position and
// flushes it to disk at the end.
struct Context {
  int file = -1;
  Status consume(archive_recipe::Reader& body);
};

}  // namespace download

}  // namespace prepare_update_http

namespace prepare_update {

// "<base without trailing slashes>/<percent-encoded name>?cache=<transaction id>".
std::string artifactUrl(std::string_view baseUrl, std::string_view artifactName,
                        std::string_view transactionId);

}  // namespace prepare_update

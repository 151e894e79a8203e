// Arbitrary bytes through the update URL rules: the text before the first
// newline is a URL, the rest a redirect's Location against it. Nothing may
// crash, and whatever is accepted must hold to the rules: an accepted URL
// (and a resolved redirect target) is https, or http to a loopback host, has
// no user information or fragment, and its request text reads back as the
// same URL; a redirect never leaves https and plain http never changes host
// or port.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extractor/prepare_update/uri.h"

namespace {

using prepare_update_http::Uri;

void require(bool holds) {
  if (!holds) std::abort();
}

bool loopbackHost(const std::string& host) { return host == "[::1]" || host.starts_with("127."); }

// The rules every accepted URL keeps, and its text as its own fixed point.
void checkAccepted(const Uri& uri) {
  require(uri.scheme == "https" || (uri.scheme == "http" && loopbackHost(uri.host)));
  require(!uri.host.empty() && uri.host.find('%') == std::string::npos);
  require(!uri.port || *uri.port != 0);
  require(uri.text.find('#') == std::string::npos);
  auto again = prepare_update_http::checkedUri(uri.text);
  require(again.has_value());
  require(again->text == uri.text && again->scheme == uri.scheme && again->host == uri.host &&
          again->port == uri.port);
  // An empty query ("?" alone) is not kept in the text; any other was written.
  require(!again->hasQuery || uri.hasQuery);
  require(prepare_update_http::sameOrigin(uri, *again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto newline = input.find('\n');
  std::string_view url = input.substr(0, newline);
  auto current = prepare_update_http::checkedUri(url);
  if (!current) return 0;
  checkAccepted(*current);
  if (newline == std::string_view::npos) return 0;

  auto next = prepare_update_http::redirectTarget(*current, input.substr(newline + 1));
  if (!next) return 0;
  checkAccepted(*next);
  if (current->scheme == "https") require(next->scheme == "https");
  if (next->scheme == "http")
    require(next->host == current->host && next->port.value_or(80) == current->port.value_or(80));
  return 0;
}

// Update URLs: the acceptance rule applied to every URL the preparer is given
// or redirected to (HTTPS anywhere, plain HTTP only to a loopback host), and
// the resolution of a redirect's Location against the URL it came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/error.h"

namespace prepare_update_http {

using extractor::Error;
using extractor::Result;
using extractor::Status;

// A URL that passed the acceptance rule. There is never user information nor a
// fragment. An http host written "localhost" is already 127.0.0.1 here.
struct Uri {
  std::string scheme;  // exactly "https" or "http"
  std::string host;    // IPv6 literals in brackets
  std::optional<std::uint16_t> port;
  std::string text;    // the whole URL as it is requested
  bool hasQuery = false;  // a "?" was written, even with nothing after it

  // The explicit port, else 443 for https and 80 otherwise.
  std::uint16_t effectivePort() const;
};

// InvalidUpdateUrl for text that is no acceptable URL, InsecureUpdateUrl for
// anything but https, or http to a loopback host.
Result<Uri> checkedUri(std::string_view text);

// The next hop of a redirect from `current` to `location`: the reference is
// resolved, the result passes the acceptance rule, https never falls back to
// another scheme (UpdateRedirectDowngrade) and plain http stays on the same
// host and port (UnsafeUpdateRedirect).
Result<Uri> redirectTarget(const Uri& current, std::string_view location);

// Same scheme, host and effective port (ASCII case-insensitive).
bool sameOrigin(const Uri& a, const Uri& b);

}  // namespace prepare_update_http

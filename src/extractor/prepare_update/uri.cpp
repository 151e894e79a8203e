#include "extractor/prepare_update/uri.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>

namespace prepare_update_http {

namespace {

constexpr std::size_t kMaxUrl = 8192;
// Room for a resolved redirect target before it meets the URL length rule.
constexpr std::size_t kResolveBuffer = 24576;

struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 scheme: a letter, then letters, digits, "+", "-" or ".".
bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s)
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// Bytes no URL or Location may hold: controls, space, backslash, DEL.
bool cleanBytes(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == '\\' || c == 0x7F) return false;
  return true;
}

std::optional<std::string> part(CURLU* h, CURLUPart which) {
  char* p = nullptr;
  if (curl_url_get(h, which, &p, 0) != CURLUE_OK) return std::nullopt;
  std::string s(p);
  curl_free(p);
  return s;
}

// The host as written in the authority, without the port; empty when absent.
std::string_view rawHost(std::string_view authority) {
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool loopbackLiteral(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    in6_addr a6{};
    return inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) == 1 &&
           std::memcmp(&a6, &in6addr_loopback, sizeof a6) == 0;
  }
  in_addr a4{};
  // Dotted-quad form only: inet_pton takes no shortened or octal spellings.
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 &&
         (reinterpret_cast<const unsigned char*>(&a4.s_addr)[0] == 127);
}

}  // namespace

std::uint16_t Uri::effectivePort() const {
  if (port) return *port;
  return scheme == "https" ? 443 : 80;
}

Result<Uri> checkedUri(std::string_view text) {
  if (text.empty() || text.size() > kMaxUrl) return extractor::fail(Error::InvalidUpdateUrl);
  if (!cleanBytes(text)) return extractor::fail(Error::InvalidUpdateUrl);
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return extractor::fail(Error::InvalidUpdateUrl);
  std::string_view scheme = text.substr(0, colon);
  if (!validScheme(scheme)) return extractor::fail(Error::InvalidUpdateUrl);

  // The parser below is lenient about slashes and drops empty parts, so the
  // parts whose mere presence is refused are located here, as RFC 3986 does.
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return extractor::fail(Error::InvalidUpdateUrl);  // no authority
  std::string_view afterSlashes = rest.substr(2);
  std::string_view authority = afterSlashes.substr(0, afterSlashes.find_first_of("/?#"));
  if (text.find('#') != std::string_view::npos) return extractor::fail(Error::InvalidUpdateUrl);
  if (authority.find('@') != std::string_view::npos) return extractor::fail(Error::InvalidUpdateUrl);
  if (authority.find('%') != std::string_view::npos) return extractor::fail(Error::InvalidUpdateUrl);
  std::string_view host = rawHost(authority);
  if (host.empty()) return extractor::fail(Error::InvalidUpdateUrl);

  UrlHandle h(curl_url());
  if (!h) return extractor::fail(Error::OutOfMemory);
  std::string owned(text);
  if (curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return extractor::fail(Error::InvalidUpdateUrl);
  auto parsedHost = part(h.get(), CURLUPART_HOST);
  if (!parsedHost || parsedHost->empty()) return extractor::fail(Error::InvalidUpdateUrl);

  Uri uri;
  if (auto port = part(h.get(), CURLUPART_PORT)) {
    unsigned long value = std::strtoul(port->c_str(), nullptr, 10);
    if (value == 0 || value > 65535) return extractor::fail(Error::InvalidUpdateUrl);
    uri.port = static_cast<std::uint16_t>(value);
  }

  if (scheme == "http") {
    if (equalsIgnoreCase(host, "localhost")) {
      if (curl_url_set(h.get(), CURLUPART_HOST, "127.0.0.1", 0) != CURLUE_OK)
        return extractor::fail(Error::OutOfMemory);
      parsedHost = "127.0.0.1";
    } else if (!loopbackLiteral(host)) {
      return extractor::fail(Error::InsecureUpdateUrl);
    }
  } else if (scheme != "https") {
    return extractor::fail(Error::InsecureUpdateUrl);
  }

  auto whole = part(h.get(), CURLUPART_URL);
  if (!whole) return extractor::fail(Error::OutOfMemory);
  uri.scheme = std::string(scheme);
  uri.host = std::move(*parsedHost);
  uri.text = std::move(*whole);
  // With no fragment possible, any "?" starts a query, even an empty one.
  uri.hasQuery = text.find('?') != std::string_view::npos;
  return uri;
}

Result<Uri> redirectTarget(const Uri& current, std::string_view location) {
  if (location.empty() || location.size() > kMaxUrl || !cleanBytes(location))
    return extractor::fail(Error::InvalidUpdateRedirect);

  // RFC 3986 section 4.2: a reference whose first segment holds a ":" is an
  // absolute URI when what precedes it is a scheme, and unparsable otherwise.
  std::string resolved;
  auto stop = location.find_first_of(":/?#");
  if (stop != std::string_view::npos && location[stop] == ':') {
    if (!validScheme(location.substr(0, stop))) return extractor::fail(Error::InvalidUpdateRedirect);
    // An absolute reference is its own target (dot segments are removed by
    // the acceptance rule's parser); its scheme is kept exactly as written.
    resolved = std::string(location);
  } else {
    UrlHandle h(curl_url());
    if (!h) return extractor::fail(Error::OutOfMemory);
    if (curl_url_set(h.get(), CURLUPART_URL, current.text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
      return extractor::fail(Error::InvalidUpdateRedirect);
    std::string ref(location);
    if (curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return extractor::fail(Error::InvalidUpdateRedirect);
    auto whole = part(h.get(), CURLUPART_URL);
    if (!whole) return extractor::fail(Error::InvalidUpdateRedirect);
    resolved = std::move(*whole);
  }
  if (resolved.size() > kResolveBuffer) return extractor::fail(Error::InvalidUpdateRedirect);

  Uri next = TRY(checkedUri(resolved));
  if (current.scheme == "https" && next.scheme != "https")
    return extractor::fail(Error::UpdateRedirectDowngrade);
  if (next.scheme == "http") {
    if (!equalsIgnoreCase(next.host, current.host) ||
        next.port.value_or(80) != current.port.value_or(80))
      return extractor::fail(Error::UnsafeUpdateRedirect);
  }
  return next;
}

bool sameOrigin(const Uri& a, const Uri& b) {
  return equalsIgnoreCase(a.scheme, b.scheme) && equalsIgnoreCase(a.host, b.host) &&
         a.effectivePort() == b.effectivePort();
}

}  // namespace prepare_update_http

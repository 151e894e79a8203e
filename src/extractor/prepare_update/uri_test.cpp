/*
 * Checks the update URL rules with tables of inputs and expected results: which URLs are accepted,
 * how a redirect's Location is resolved and judged, when two URLs share an origin, how an artifact
 * URL is built and which installation ids are valid. For acceptance and redirects the expected
 * value is either the resulting URL text or an error name, so one table covers success and failure
 * alike. The redirect and origin tests build their inputs with checkedUri, so a break in the
 * acceptance rule can fail them too.
 */
#include "extractor/prepare_update/uri.h"

#include <gtest/gtest.h>

#include "extractor/prepare_update/http.h"

namespace prepare_update_http {
namespace {

using extractor::errorName;

// Folds a result into one string, the URL text on success and the error's name on failure, so a
// mismatch prints both outcomes readably.
std::string outcome(const Result<Uri>& r) {
  return r ? r->text : std::string(errorName(r.error()));
}

TEST(CheckedUri, AcceptanceRule) {
  struct Case {
    std::string url, expected;  // the URL as requested, or the error name
  };
  const Case cases[] = {
      {"https://updates.example.com/v1/app", "https://updates.example.com/v1/app"},
      {"https://updates.example.com", "https://updates.example.com/"},
      {"https://updates.example.com:8443/x?channel=stable", "https://updates.example.com:8443/x?channel=stable"},
      {"https://localhost/x", "https://localhost/x"},  // https keeps its host
      {"https://h\xC3\xA9.example/p\xC3\xA9", "https://h\xC3\xA9.example/p\xC3\xA9"},
      // Plain http only to a loopback host; localhost becomes 127.0.0.1.
      {"http://LocalHost:8080/u", "http://127.0.0.1:8080/u"},
      {"http://127.5.6.7/u", "http://127.5.6.7/u"},
      {"http://[::1]:9000/u", "http://[::1]:9000/u"},
      {"http://10.0.0.1/u", "InsecureUpdateUrl"},
      {"http://127.1/u", "InsecureUpdateUrl"},  // not an address literal
      {"http://2130706433/u", "InsecureUpdateUrl"},
      {"http://[::ffff:127.0.0.1]/u", "InsecureUpdateUrl"},
      {"http://localhost.example/u", "InsecureUpdateUrl"},
      {"http://127.0.0.1.example/u", "InsecureUpdateUrl"},
      {"HTTPS://updates.example.com/", "InsecureUpdateUrl"},
      {"Http://127.0.0.1/", "InsecureUpdateUrl"},
      {"ftp://updates.example.com/", "InsecureUpdateUrl"},
      // Malformed or carrying parts that are never accepted.
      {"", "InvalidUpdateUrl"},
      {"updates.example.com/x", "InvalidUpdateUrl"},
      {"://x", "InvalidUpdateUrl"},
      {"1https://x/", "InvalidUpdateUrl"},
      {"https:updates.example.com", "InvalidUpdateUrl"},
      {"https:/updates.example.com/x", "InvalidUpdateUrl"},
      {"https:///x", "InvalidUpdateUrl"},
      {"https://:443/x", "InvalidUpdateUrl"},
      {"https://user@updates.example.com/", "InvalidUpdateUrl"},
      {"https://@updates.example.com/", "InvalidUpdateUrl"},
      {"https://u:p@updates.example.com/", "InvalidUpdateUrl"},
      {"https://updates.example.com/#", "InvalidUpdateUrl"},
      {"https://updates.example.com/x#top", "InvalidUpdateUrl"},
      {"https://updates.example.com:0/", "InvalidUpdateUrl"},
      {"https://updates.example.com:65536/", "InvalidUpdateUrl"},
      {"https://upd%41tes.example.com/", "InvalidUpdateUrl"},
      {"http://[fe80::1%25lo]/", "InvalidUpdateUrl"},
      {"https://[::1/", "InvalidUpdateUrl"},
      {"https://updates.example.com/a b", "InvalidUpdateUrl"},
      {"https://updates.example.com/a\\b", "InvalidUpdateUrl"},
      {"https://updates.example.com/a\x7F", "InvalidUpdateUrl"},
      {"https://updates.example.com/a\tb", "InvalidUpdateUrl"},
  };
  // The URL is streamed into the failure message because the loop would otherwise not show which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(checkedUri(c.url)), c.expected) << c.url;
}

TEST(CheckedUri, LengthLimitAndQuery) {
  std::string prefix = "https://updates.example.com/";
  // The prefix has 28 characters, so 8164 letters make exactly 8192, the longest accepted URL; one
  // more letter is refused.
  EXPECT_TRUE(checkedUri(prefix + std::string(8192 - prefix.size(), 'a')));
  EXPECT_EQ(checkedUri(prefix + std::string(8193 - prefix.size(), 'a')).error(),
            Error::InvalidUpdateUrl);

  EXPECT_FALSE(checkedUri("https://updates.example.com/x")->hasQuery);
  EXPECT_TRUE(checkedUri("https://updates.example.com/x?a=1")->hasQuery);
  // A bare "?" counts as a query, so the flag can't be derived from whether the query text is
  // empty.
  EXPECT_TRUE(checkedUri("https://updates.example.com/x?")->hasQuery);
}

TEST(RedirectTarget, ResolutionAndOriginRules) {
  struct Case {
    std::string from, location, expected;
  };
  const Case cases[] = {
      {"https://a.example/v1/app/x?cache=1", "y?cache=2", "https://a.example/v1/app/y?cache=2"},
      {"https://a.example/v1/app/x", "../other/y", "https://a.example/v1/other/y"},
      {"https://a.example/v1/app/x", "/root", "https://a.example/root"},
      {"https://a.example/v1/app/x?q", "?z", "https://a.example/v1/app/x?z"},
      {"https://a.example/x", "//cdn.example/blob", "https://cdn.example/blob"},
      {"https://a.example/x", "https://cdn.example/a/../b", "https://cdn.example/b"},
      {"http://127.0.0.1:8080/x", "https://cdn.example/b", "https://cdn.example/b"},
      {"http://127.0.0.1/x", "http://127.0.0.1:80/y", "http://127.0.0.1:80/y"},
      {"http://127.0.0.1:8080/x", "http://localhost:8080/y", "http://127.0.0.1:8080/y"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:9090/y", "UnsafeUpdateRedirect"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.2:8080/y", "UnsafeUpdateRedirect"},
      {"http://127.0.0.1:8080/x", "//127.0.0.2:8080/y", "UnsafeUpdateRedirect"},
      {"https://a.example/x", "http://127.0.0.1/y", "UpdateRedirectDowngrade"},
      {"https://a.example/x", "ftp://a.example/y", "InsecureUpdateUrl"},
      {"https://a.example/x", "HTTPS://a.example/y", "InsecureUpdateUrl"},
      {"http://127.0.0.1/x", "http://10.0.0.1/y", "InsecureUpdateUrl"},
      {"https://a.example/x", "#part", "InvalidUpdateUrl"},
      {"https://a.example/x", "//user@a.example/y", "InvalidUpdateUrl"},
      {"https://a.example/x", "https:a.example/y", "InvalidUpdateUrl"},
      {"https://a.example/x", "", "InvalidUpdateRedirect"},
      {"https://a.example/x", "/a b", "InvalidUpdateRedirect"},
      {"https://a.example/x", "/a\\b", "InvalidUpdateRedirect"},
      {"https://a.example/x", ":no-scheme", "InvalidUpdateRedirect"},
      {"https://a.example/x", "/" + std::string(8192, 'a'), "InvalidUpdateRedirect"},
  };
  for (const auto& c : cases) {
    auto from = checkedUri(c.from);
    // Ends the whole test if the starting URL is refused, since the next line dereferences it.
    ASSERT_TRUE(from) << c.from;
    EXPECT_EQ(outcome(redirectTarget(*from, c.location)), c.expected) << c.from << " -> " << c.location;
  }
}

TEST(SameOrigin, SchemeHostAndEffectivePort) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Ports are compared after defaults are filled in, so https without a port equals :443. The last
  // row has effective port 443 on both sides and the same host, so only the scheme tells the two
  // apart. The localhost row matches because checkedUri has already rewritten that host.
  const Case cases[] = {
      {"https://a.example/x", "https://A.EXAMPLE:443/y", true},
      {"http://127.0.0.1/x", "http://127.0.0.1:80/y", true},
      {"http://localhost:8080/x", "http://127.0.0.1:8080/y", true},
      {"https://a.example/x", "https://b.example/x", false},
      {"https://a.example/x", "https://a.example:8443/x", false},
      {"http://127.0.0.1:443/x", "https://127.0.0.1/x", false},
  };
  // Both results are dereferenced unchecked, so each URL in this table has to be one that
  // checkedUri accepts.
  for (const auto& c : cases)
    EXPECT_EQ(sameOrigin(*checkedUri(c.a), *checkedUri(c.b)), c.same) << c.a << " " << c.b;
}

TEST(ArtifactUrl, TrimsBaseAndEncodesName) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string base, name, expected;
  };
  // All trailing slashes of the base are trimmed before one is put back, so "///" shrinks to
  // nothing and yields "/x". The name is encoded byte by byte as a single path segment: its own
  // "/" becomes %2F, "%" becomes %25, and the two UTF-8 bytes of an accented letter become %C3%A9,
  // while "~", "_", "-" and "." stay.
  const Case cases[] = {
      {"https://u.example/v1", "stable-macos-arm64.tar.zst",
       "https://u.example/v1/stable-macos-arm64.tar.zst?cache=" + id},
      {"https://u.example/v1///", "a b/c%d~e_f", "https://u.example/v1/a%20b%2Fc%25d~e_f?cache=" + id},
      {"///", "x", "/x?cache=" + id},
      {"https://u.example", "\xC3\xA9+", "https://u.example/%C3%A9%2B?cache=" + id},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prepare_update::artifactUrl(c.base, c.name, id), c.expected) << c.base << " " << c.name;
}

TEST(InstallationId, Form) {
  EXPECT_TRUE(validInstallationId("0123456789abcdef0123456789abcdef"));
  // In order: empty, 31 digits, 33 digits, upper-case hex, and a letter beyond f. Exactly 32
  // lower-case hex digits are required.
  for (std::string bad : {"", "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                          "0123456789ABCDEF0123456789abcdef", "0123456789abcdeg0123456789abcdef"})
    EXPECT_FALSE(validInstallationId(bad)) << bad;
}

}  // namespace
}  // namespace prepare_update_http

/*
 * Runs fetch against servers on loopback ports and checks three things: the outcome by its error
 * name, the bytes delivered and the requests the server recorded. fetchToFile carries a body
 * through the file sink and reads the file back, while the tests about consumers, deadlines and
 * cancelling call fetch directly with their own consumer. Several tests are tables whose rows each
 * get a fresh server, so no recorded request or reply carries over. The certificate test starts an
 * openssl child process as its TLS server.
 */
#include "extractor/prepare_update/http.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/platform.h"
#include "support/bundle_builder.h"
#include "support/http_server.h"
#include "support/process_runner.h"
#include "support/system.h"

// POSIX leaves declaring this to the program; the TLS test passes it to posix_spawn so that the
// child inherits the environment.
extern char** environ;

namespace prepare_update_http {
namespace {

using test_support::HttpReply;
using test_support::HttpServer;
using Framing = HttpReply::Framing;

// 32 digits in lower case, the one form validInstallationId accepts, so tests that send it get
// past that check.
const std::string kId = "0123456789abcdef0123456789abcdef";

// Success becomes "ok", so a table can hold one expected string for either outcome and a failed
// check prints a readable name.
std::string name(const Status& s) { return s ? "ok" : std::string(extractor::errorName(s.error())); }

// `body` is whatever the file holds at the end, also when `result` is an error, so it may then be
// a partial body.
struct Fetched {
  std::string result, body;
};

// Fetches into a real file through the file sink, as patch downloads do.
Fetched fetchToFile(const std::string& url, const FetchOptions& options = {}) {
  test_support::TempDir dir;
  int fd = ::open((dir / "body").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  download::Context sink{fd};
  Status s = fetch(url, [&](archive_recipe::Reader& body) { return sink.consume(body); }, options);
  ::close(fd);
  // Both members are built before `dir` goes out of scope, so the file is still there to be read.
  return {name(s), test_support::readFile(dir / "body")};
}

// Reads a body to its end and keeps nothing.
Status discard(archive_recipe::Reader& body) {
  char buf[4096];
  for (;;) {
    auto n = body.read(buf);
    // A read error is returned unchanged, which lets the caller see the reader's own reason, such
    // as the size limit.
    if (!n) return extractor::fail(n.error());
    if (*n == 0) return {};
  }
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i / 251 term shifts the sequence by one letter every 251 bytes, so it repeats after 26 *
  // 251 = 6526 bytes instead of 26, and a lost or doubled 4096-byte piece changes the content. At
  // i = 251 the sum is 1757 + 1 = 1758, which leaves 16, or 'q'; without the shift it would be
  // 'p'.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(Fetch, StreamsBodyOfEveryFraming) {
  // Larger than the read chunk, so the body is handed over in several parts.
  const std::string body = pattern(300 * 1024 + 17);
  for (Framing framing : {Framing::ContentLength, Framing::Chunked, Framing::Close}) {
    HttpServer server;
    server.on("/a", {.body = body, .framing = framing});
    // The reply is registered for "/a" alone, so the query must not take part in the server's
    // lookup.
    Fetched f = fetchToFile(server.origin() + "/a?cache=1");
    EXPECT_EQ(f.result, "ok") << static_cast<int>(framing);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 300 KiB strings on a
    // mismatch.
    EXPECT_TRUE(f.body == body) << static_cast<int>(framing);
  }
}

TEST(Fetch, SendsOnlyTheAgreedHeaders) {
  struct Case {
    std::optional<std::string> id;
    bool viaLocalhostName;
  };
  // The rows vary two things at once: the first sends an id to the server's own origin, the second
  // sends none and spells the host as a name in mixed case.
  for (const Case& c : {Case{kId, false}, Case{std::nullopt, true}}) {
    HttpServer server;
    server.on("/p/a%20b", {.body = "x"});
    std::string origin = c.viaLocalhostName
                             ? "http://LOCALhost:" + std::to_string(server.port())
                             : server.origin();
    ASSERT_EQ(fetchToFile(origin + "/p/a%20b?cache=7", {.installation_id = c.id}).result, "ok");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.target, "/p/a%20b?cache=7");
    // Both rows expect the numeric address, so "LOCALhost" has to be recognised in any letter case
    // and sent as 127.0.0.1.
    EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(r.header("Accept-Encoding"), "identity");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("X-Velmora-Installation-Id"), c.id);
    std::vector<std::string> names;
    for (const auto& h : r.headers) names.push_back(h.first);
    // Host, Accept-Encoding and Connection make three, and the id makes four. The count catches a
    // header the client library adds by itself, which the checks by name above would miss.
    EXPECT_EQ(names.size(), c.id ? 4u : 3u) << ::testing::PrintToString(names);
  }
}

// 16 * 1024^3, equal to the default of FetchOptions::max_bytes.
constexpr std::uint64_t k16GiB = 17179869184;

// A response head as sent: the status line, `lines` and the empty line.
std::string head(std::string_view status, std::string_view lines) {
  // `lines` comes without a final line break, since the one added here ends its last line. It must
  // not be empty: the two breaks would then meet and end the head before Connection.
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(lines) + "\r\nConnection: close\r\n\r\n";
}

// `n` header lines of `size` bytes each.
std::string repeatedLines(int n, std::size_t size) {
  std::string out;
  // `size` counts the value only; "X-Line-0: " adds ten bytes. Breaks go between lines and not
  // after the last, as head expects.
  for (int i = 0; i < n; ++i) out += (i ? "\r\n" : "") + ("X-Line-" + std::to_string(i) + ": ") + std::string(size, 'a');
  return out;
}

TEST(Fetch, ResponseRules) {
  struct Case {
    const char* what;
    HttpReply reply;
    std::uint64_t maxBytes;
    std::string expected;
  };
  // One body at the limit of 1000 and one a single byte above it, to pin down that the limit is
  // inclusive.
  const std::string k1000 = pattern(1000), k1001 = pattern(1001);
  // It stays alive through the loop, so its port differs from that of each row's server. It needs
  // no reply, because the redirect to it is refused.
  HttpServer other;  // a second loopback port
  const std::string otherPort = other.origin() + "/a";
  // Limits are chosen so that one rule alone can fail. The cut-short bodies have a limit of 5000,
  // above both the 1000 bytes sent and the 2000 announced, so only truncation can be reported. The
  // number beyond 64 bits is 2^128, whose low 64 bits are zero: a parser that wrapped would see an
  // empty body instead of one too large. The five 80 KiB lines each stay under the line limit, so
  // it is their sum that is refused.
  const Case cases[] = {
      {"not found", {.status = 404, .body = "nope"}, 1000, "UpdateArtifactNotFound"},
      {"server error", {.status = 500}, 1000, "UpdateHttpStatus"},
      {"partial content", {.status = 206, .body = "x"}, 1000, "UpdateHttpStatus"},
      {"not modified", {.status = 304, .framing = Framing::Close}, 1000, "UpdateHttpStatus"},
      {"empty", {.body = ""}, 1000, "EmptyUpdateDownload"},
      {"empty chunked", {.body = "", .framing = Framing::Chunked}, 1000, "EmptyUpdateDownload"},
      {"exactly the limit", {.body = k1000}, 1000, "ok"},
      {"exactly the limit, chunked", {.body = k1000, .framing = Framing::Chunked}, 1000, "ok"},
      {"announced over the limit", {.body = k1001}, 1000, "UpdateDownloadTooLarge"},
      {"counted over the limit", {.body = k1001, .framing = Framing::Close}, 1000,
       "UpdateDownloadTooLarge"},
      {"chunked over the limit", {.body = k1001, .framing = Framing::Chunked}, 1000,
       "UpdateDownloadTooLarge"},
      {"cut short of its length", {.body = k1000, .announcedLength = 2000}, 5000,
       "TruncatedUpdateDownload"},
      {"chunked cut short", {.body = k1000, .framing = Framing::Chunked, .unterminated = true}, 5000,
       "TruncatedUpdateDownload"},
      {"redirect without Location", {.status = 302}, 1000, "UpdateRedirectLocationMissing"},
      {"empty Location", {.status = 302, .headers = {{"Location", ""}}}, 1000,
       "InvalidUpdateRedirect"},
      {"Location with a space", {.status = 303, .headers = {{"Location", "/a b"}}}, 1000,
       "InvalidUpdateRedirect"},
      {"to a remote plain host", {.status = 301, .headers = {{"Location", "http://10.0.0.1/a"}}}, 1000,
       "InsecureUpdateUrl"},
      {"to another port", {.status = 307, .headers = {{"Location", otherPort}}}, 1000,
       "UnsafeUpdateRedirect"},
      {"with a fragment", {.status = 308, .headers = {{"Location", "/b#x"}}}, 1000,
       "InvalidUpdateUrl"},
      // Content-Length read from its own text: a value of 2^63 and more, or
      // one beyond 64 bits, is above any limit, before a body byte is read.
      {"announced 2^63", {.body = "abc", .rawHead = head("200 OK", "Content-Length: 9223372036854775808")}, k16GiB,
       "UpdateDownloadTooLarge"},
      {"announced beyond 64 bits",
       {.body = "abc", .rawHead = head("200 OK", "Content-Length: 340282366920938463463374607431768211456")},
       UINT64_MAX, "UpdateDownloadTooLarge"},
      {"announced with a sign", {.body = "abc", .rawHead = head("200 OK", "Content-Length: +3")}, k16GiB,
       "HttpHeadersInvalid"},
      {"announced twice, differently",
       {.body = "abc", .rawHead = head("200 OK", "Content-Length: 3\r\nContent-Length: 4")}, k16GiB,
       "HttpHeadersInvalid"},
      {"announced twice, equally",
       {.body = "abc", .rawHead = head("200 OK", "Content-Length: 3\r\nContent-Length: 3")}, k16GiB, "ok"},
      // A head the client refuses as too long (a line over 100 KiB).
      {"Location of 200 KiB", {.rawHead = head("302 Found", "Location: /" + std::string(200 * 1024, 'a'))}, 1000,
       "InvalidUpdateRedirect"},
      {"header line of 200 KiB", {.body = "abc", .rawHead = head("200 OK", "X-Big: " + std::string(200 * 1024, 'a'))},
       1000, "HttpHeadersInvalid"},
      {"head of 400 KiB in lines of 80 KiB",
       {.body = "abc", .rawHead = head("200 OK", repeatedLines(5, 80 * 1024))}, 1000, "HttpHeadersInvalid"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.on("/a", c.reply);
    EXPECT_EQ(fetchToFile(server.origin() + "/a", {.max_bytes = c.maxBytes}).result, c.expected)
        << c.what;
  }
}

TEST(Fetch, FollowsFiveRedirectsAndNoMore) {
  HttpServer server;
  const std::string port = std::to_string(server.port());
  server.on("/r0", {.status = 301, .headers = {{"Location", "/r1"}}});
  // Resolved against "/r1", the "sub/.." pair cancels out and the next target is "/r2?x=1".
  server.on("/r1", {.status = 302, .headers = {{"Location", "sub/../r2?x=1"}}});
  server.on("/r2", {.status = 303, .headers = {{"Location", "http://localhost:" + port + "/r3"}}});
  // Without a scheme, the reference takes http from the URL that redirected.
  server.on("/r3", {.status = 307, .headers = {{"Location", "//127.0.0.1:" + port + "/r4"}}});
  server.on("/r4", {.status = 308, .headers = {{"Location", "./r5"}}});
  server.on("/r5", {.status = 302, .headers = {{"Location", "/final"}}});
  server.on("/final", {.body = "done"});

  // Starting at "/r1" gives exactly five redirects (r1, r2, r3, r4, r5), the most that are
  // followed, and so six requests.
  Fetched five = fetchToFile(server.origin() + "/r1", {.installation_id = kId});
  EXPECT_EQ(five.result, "ok");
  EXPECT_EQ(five.body, "done");
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) {
    targets.push_back(r.target);
    // The origin never changed, so the id went along on every hop.
    EXPECT_EQ(r.header("X-Velmora-Installation-Id"), kId) << r.target;
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/r1", "/r2?x=1", "/r3", "/r4", "/r5", "/final"}));

  HttpServer again;
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"/r0", "/r1"}, {"/r1", "/r2"}, {"/r2", "/r3"}, {"/r3", "/r4"}, {"/r4", "/r5"}, {"/r5", "/final"}})
    again.on(from, {.status = 302, .headers = {{"Location", to}}});
  again.on("/final", {.body = "done"});
  // Starting at "/r0" makes the chain one redirect longer than allowed.
  EXPECT_EQ(fetchToFile(again.origin() + "/r0").result, "TooManyUpdateRedirects");
  EXPECT_EQ(again.requests().size(), 6u);  // the sixth redirect is not followed
}

TEST(Fetch, ConsumerOutcomes) {
  struct Case {
    const char* what;
    std::function<Status(archive_recipe::Reader&)> consumer;
    std::uint64_t maxBytes;
    std::string expected;
  };
  const std::thread::id caller = std::this_thread::get_id();
  // The body is 150000 bytes, so a limit of 150000 never interferes and only the row with 100000
  // runs into it.
  const Case cases[] = {
      {"its own error passes", [](archive_recipe::Reader&) -> Status {
         return extractor::fail(extractor::Error::NoSpaceLeft);
       }, 150000, "NoSpaceLeft"},
      {"the rest is read for it", [](archive_recipe::Reader& body) -> Status {
         // Takes at most 10 bytes and reports success; "ok" then shows that an unread rest is no
         // error.
         char buf[10];
         return body.read(buf) ? Status{} : extractor::fail(extractor::Error::ReadFailed);
       }, 150000, "ok"},
      {"the limit wins over its error", [](archive_recipe::Reader& body) -> Status {
         char buf[4096];
         while (true) {
           auto n = body.read(buf);
           // Returns a different error on purpose: the result must name the limit that broke the
           // read, not this WriteFailed.
           if (!n) return extractor::fail(extractor::Error::WriteFailed);
           if (*n == 0) return {};
         }
       }, 100000, "UpdateDownloadTooLarge"},
      {"runs on a worker thread", [caller](archive_recipe::Reader& body) -> Status {
         if (std::this_thread::get_id() == caller) return extractor::fail(extractor::Error::Unexpected);
         return discard(body);
       }, 150000, "ok"},
  };
  for (const auto& c : cases) {
    HttpServer server;
    // Framing::Close announces no length, so the limit is found by counting while the consumer is
    // already reading, not from the head.
    server.on("/a", {.body = pattern(150000), .framing = Framing::Close});
    EXPECT_EQ(name(fetch(server.origin() + "/a", c.consumer, {.max_bytes = c.maxBytes})), c.expected)
        << c.what;
  }
}

TEST(Fetch, DeadlineDecides) {
  const auto sink = [](archive_recipe::Reader& body) { return discard(body); };
  struct Case {
    const char* what;
    HttpReply reply;
    std::uint32_t timeoutMs;
    std::function<Status(archive_recipe::Reader&)> consumer;
  };
  const Case cases[] = {
      {"a server slower than the deadline", {.body = "x", .delay = std::chrono::seconds(20)}, 200, sink},
      {"no time at all", {.body = "x"}, 0, sink},
      // The deadline covers the consumer; its late error never shows.
      {"a consumer slower than the deadline", {.body = "x"}, 200,
       [](archive_recipe::Reader&) -> Status {
         // Three times the deadline. fetch still waits for the consumer to finish before it
         // returns, so this row takes at least 600 ms.
         std::this_thread::sleep_for(std::chrono::milliseconds(600));
         return extractor::fail(extractor::Error::WriteFailed);
       }},
  };
  for (const auto& c : cases) {
    HttpServer server;
    server.on("/a", c.reply);
    EXPECT_EQ(name(fetch(server.origin() + "/a", c.consumer, {.timeout_ms = c.timeoutMs})),
              "UpdateDownloadTimeout")
        << c.what;
  }
}

TEST(Fetch, CancelledWait) {
  HttpServer server;
  server.on("/a", {.body = "x", .delay = std::chrono::seconds(20)});
  base::CancelFlag stop;
  // Raised before fetch starts, so the result does not hang on timing; the 20 second delay keeps a
  // reply from arriving first.
  stop.request();
  Status s = fetch(server.origin() + "/a", [](archive_recipe::Reader&) { return Status{}; }, {}, stop);
  EXPECT_EQ(name(s), "Canceled");
}

TEST(Fetch, RefusedBeforeAnyRequest) {
  HttpServer server;
  server.on("/a", {.body = "x"});
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::optional<std::string> id;
    std::string expected;
  };
  // Each row breaks one rule. An upper-case scheme is refused even for a loopback host, and the id
  // has the right length but capital letters.
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/a#x", std::nullopt, "InvalidUpdateUrl"},
      {"http://10.0.0.1:" + port + "/a", std::nullopt, "InsecureUpdateUrl"},
      {"HTTP://127.0.0.1:" + port + "/a", std::nullopt, "InsecureUpdateUrl"},
      {"http://127.0.0.1:" + port + "/a", "0123456789ABCDEF0123456789abcdef", "InvalidInstallationId"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fetchToFile(c.url, {.installation_id = c.id}).result, c.expected) << c.url;
  // Three of the four URLs point at this server, so a request sent before the checks would be
  // recorded here.
  EXPECT_TRUE(server.requests().empty());
}

TEST(Fetch, IgnoresEnvironmentProxies) {
  HttpServer server;
  server.on("/a", {.body = "direct"});
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Set for the whole process, in both letter cases. A client that obeyed one of them would
  // connect to port 9 and not receive "direct".
  for (const char* n : names) ::setenv(n, "http://127.0.0.1:9", 1);
  Fetched f = fetchToFile(server.origin() + "/a");
  for (const char* n : names) ::unsetenv(n);
  EXPECT_EQ(f.result, "ok");
  EXPECT_EQ(f.body, "direct");
}

// A loopback port with nobody listening on it.
std::uint16_t closedPort() {
  int fd = test_support::sys::openStreamSocket(AF_INET);
  // Zeroed, so the port is 0 and bind lets the system pick a free one, which getsockname then
  // reads back. The socket never listens.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Fetch, ClientErrorsPassThrough) {
  EXPECT_EQ(fetchToFile("http://127.0.0.1:" + std::to_string(closedPort()) + "/a").result,
            "ConnectionRefused");
}

TEST(Fetch, Ipv6Loopback) {
  HttpServer server(HttpServer::Family::V6);
  // A host without IPv6 skips the test instead of failing it.
  if (!server.listening()) GTEST_SKIP() << "no IPv6 loopback here";
  server.on("/a", {.body = "six"});
  Fetched f = fetchToFile(server.origin() + "/a");
  EXPECT_EQ(f.result, "ok");
  EXPECT_EQ(f.body, "six");
}

// A TLS server with a certificate no system root vouches for must be refused;
// with verification off the same server would answer 200.
TEST(Fetch, VerifiesServerCertificates) {
  auto openssl = base::platform::findProgram("openssl", nullptr);
  if (!openssl) GTEST_SKIP() << "no openssl tool for a TLS test server";
  test_support::TempDir dir;
  // Makes a self-signed certificate; -nodes leaves the key unencrypted, so the server can load it
  // without asking for a passphrase.
  auto made = test_support::runProcess(
      {*openssl,
       {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", dir / "key.pem", "-out", dir / "cert.pem", "-subj", "/CN=127.0.0.1", "-days", "1"},
       {{"PATH", "/usr/bin:/bin"}}});
  ASSERT_EQ(made.status, 0) << made.err;

  const std::uint16_t port = closedPort();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe. The parent closes its own write end after the
  // spawn, or the read loop below would never see the end if the child died early.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {"openssl", "s_server", "-www", "-naccept", "1",
                                   "-accept", "127.0.0.1:" + std::to_string(port),
                                   "-cert", dir / "cert.pem", "-key", dir / "key.pem"};
  // Holds pointers into the strings of `args`, which must stay unchanged until the spawn; the
  // closing null is required by posix_spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, openssl->c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // s_server says ACCEPT once it listens.
  std::string said;
  char c;
  while (said.find("ACCEPT") == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;

  Fetched f = fetchToFile("https://127.0.0.1:" + std::to_string(port) + "/");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
  // The exact name matters: a server that failed to start would also make the fetch fail, but with
  // a connection error.
  EXPECT_EQ(f.result, "CertificateVerificationFailed");
}

}  // namespace
}  // namespace prepare_update_http

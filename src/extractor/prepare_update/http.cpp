#include "extractor/prepare_update/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fs.h"
#include "base/platform.h"
#include "extractor/prepare_update/task_race.h"

namespace prepare_update_http {

namespace {

constexpr int kMaxRedirects = 5;
constexpr std::size_t kChunk = 65536;
// The client refuses a head whose lines add up to more than this (a failed
// receive); a single line over its own limit it refuses as out of memory.
constexpr long kClientHeadLimit = 300 * 1024;

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// Other 3xx codes, such as 304, are not followed and end as UpdateHttpStatus.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Folds ASCII only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `name` must be given in lower case, since only the line is folded. The colon has to follow
// directly: "Location: /a" matches "location", "Location : /a" does not.
bool headerNamed(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (lower(line[i]) != name[i]) return false;
  return true;
}

// The result is a view into the same characters, so a caller that keeps it must copy. "
// /a.patch\r\n" becomes "/a.patch".
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The client's failures before a response head was complete.
Error clientError(CURLcode code, CURL* easy) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error::UnknownHostName;
    case CURLE_COULDNT_CONNECT: {
      // Stays 0 when curl recorded no system error, and the failure then counts as a refused
      // connection.
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      if (osErrno == ENETUNREACH || osErrno == EHOSTUNREACH) return Error::NetworkUnreachable;
      if (osErrno == ETIMEDOUT) return Error::ConnectionTimedOut;
      return Error::ConnectionRefused;
    }
    // start() sets no curl timeout, so this comes from a limit of libcurl or the system; the
    // download's own deadline is the timer in fetch.
    case CURLE_OPERATION_TIMEDOUT:
      return Error::ConnectionTimedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return Error::ConnectionResetByPeer;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Error::CertificateVerificationFailed;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return Error::TlsFailure;
    // A reply that breaks off here has no complete head. Once the head is in, CURLE_PARTIAL_FILE
    // is handled by read() as a cut body instead.
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error::HttpHeadersInvalid;
    case CURLE_URL_MALFORMAT:
      return Error::InvalidUpdateUrl;
    case CURLE_OUT_OF_MEMORY:
      return Error::OutOfMemory;
    case CURLE_ABORTED_BY_CALLBACK:
      return Error::Canceled;
    default:
      return Error::Unexpected;
  }
}

// One GET on the download's own connection, driven from the download's
// thread: the head is awaited first, and the body is pulled by the consumer
// through read(), so no more than a chunk or two of it is ever held.
class Transfer {
 public:
  Transfer(CURLM* multi, const base::CancelFlag& stop) : multi_(multi), stop_(stop) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The easy handle leaves the multi handle before it is freed. The header list goes last because
  // curl uses it without copying it.
  ~Transfer() {
    if (easy_) {
      if (added_) curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
    }
    curl_slist_free_all(headers_);
  }

  Status start(const Uri& uri, const std::string* installationId) {
    easy_ = curl_easy_init();
    if (!easy_) return extractor::fail(Error::OutOfMemory);
    // "Accept:" removes the client's own Accept header.
    for (const char* h : {"Accept-Encoding: identity", "Connection: close", "Accept:"})
      if (!append(h)) return extractor::fail(Error::OutOfMemory);
    if (installationId && !append("X-Velmora-Installation-Id: " + *installationId))
      return extractor::fail(Error::OutOfMemory);

    bool ok = set(CURLOPT_URL, uri.text.c_str()) && set(CURLOPT_HTTPGET, 1L) &&
              set(CURLOPT_PROTOCOLS_STR, "http,https") && set(CURLOPT_FOLLOWLOCATION, 0L) &&
              // Environment proxies are never used; plain http is for loopback only.
              set(CURLOPT_PROXY, "") && set(CURLOPT_NOPROXY, "*") &&
              set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
              set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
              set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
              set(CURLOPT_FORBID_REUSE, 1L) && set(CURLOPT_FRESH_CONNECT, 1L) &&
              set(CURLOPT_NOSIGNAL, 1L) && set(CURLOPT_BUFFERSIZE, static_cast<long>(kChunk)) &&
              set(CURLOPT_HTTPHEADER, headers_) &&
              set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader) && set(CURLOPT_HEADERDATA, this) &&
              set(CURLOPT_WRITEFUNCTION, &Transfer::onBody) && set(CURLOPT_WRITEDATA, this);
    if (!ok) return extractor::fail(Error::Unexpected);
    // The operating system's roots where the TLS library can take them; a TLS
    // library that cannot ignores the option and keeps its own.
    (void)set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) return extractor::fail(Error::Unexpected);
    added_ = true;
    return {};
  }

  // Drives the transfer until the final response's head has arrived.
  Status awaitHead() {
    while (!headDone_ && !done_) TRY_VOID(step([this] { return headDone_; }));
    if (stop_.requested()) return extractor::fail(Error::Canceled);
    if (headDone_) return {};
    if (result_ == CURLE_OK) return extractor::fail(Error::HttpHeadersInvalid);
    // A head too long for the client is the server's fault, never a lack of memory.
    if (headTooLong())
      return extractor::fail(isRedirect(status_) ? Error::InvalidUpdateRedirect : Error::HttpHeadersInvalid);
    return extractor::fail(clientError(result_, easy_));
  }

  long status() const { return status_; }
  const std::optional<std::string>& location() const { return location_; }
  // The final head's Content-Length, read from its own text (the client drops
  // a value of 2^63 and more): digits only, saturating at 2^64 - 1. None when
  // the body is framed by a transfer coding instead.
  std::optional<std::uint64_t> contentLength() const {
    if (transferCoded_) return std::nullopt;
    return length_;
  }
  // The value did not fit in 64 bits: above any limit.
  bool lengthOverflows() const { return !transferCoded_ && lengthOverflow_; }
  // Not digits only, or two values that differ.
  bool lengthInvalid() const { return !transferCoded_ && lengthInvalid_; }
  // A body that ended before its framing said it would (a chunked body cut off).
  bool truncated() const { return truncated_; }

  // Call after the head has been judged: until then onBody refuses every byte and keeps the
  // transfer paused.
  void allowBody() { bodyAllowed_ = true; }

  // From the consumer's side, on any thread: the reader wants no more of the
  // body, so a wait for it ends at once and every later read fails (Canceled).
  void abandon() {
    abandoned_.store(true);
    curl_multi_wakeup(multi_);
  }

  // Up to `buf.size()` body bytes; 0 at the end of the body. A body cut short
  // of its Content-Length ends here too, and the caller compares the counts.
  Result<std::size_t> read(std::span<char> buf) {
    // The order of the checks matters. Buffered bytes go out first, because the transfer may be
    // done while its tail is still waiting here; only with an empty buffer do the end, a pause or
    // more network work count.
    for (;;) {
      if (pos_ < pending_.size()) {
        // With 10 bytes pending and room for 4, three calls return 4, 4 and 2, and the last one
        // empties the buffer for reuse.
        std::size_t n = std::min(buf.size(), pending_.size() - pos_);
        std::copy_n(pending_.data() + pos_, n, buf.data());
        pos_ += n;
        if (pos_ == pending_.size()) {
          pending_.clear();
          pos_ = 0;
        }
        return n;
      }
      if (done_) {
        if (result_ == CURLE_OK) return 0;
        // Bytes received so far have been handed out. The end is reported as normal and the flag
        // lets downloadTask name the truncation.
        if (result_ == CURLE_PARTIAL_FILE) {
          truncated_ = true;
          return 0;
        }
        return extractor::fail(result_ == CURLE_ABORTED_BY_CALLBACK ? Error::Canceled
                                                                    : Error::ReadFailed);
      }
      if (paused_) {
        // Clearing the flag after the call would wipe out a pause made during it, and the transfer
        // would then wait for data that curl is holding back.
        paused_ = false;  // the callback may pause again at once
        if (curl_easy_pause(easy_, CURLPAUSE_CONT) != CURLE_OK)
          return extractor::fail(Error::ReadFailed);
        continue;
      }
      TRY_VOID(step([this] { return pos_ < pending_.size(); }));
    }
  }

 private:
  template <class V>
  bool set(CURLoption option, V value) {
    // curl_easy_setopt is variadic and converts nothing, so numbers must arrive as long; hence the
    // casts and L suffixes at the calls.
    return curl_easy_setopt(easy_, option, value) == CURLE_OK;
  }

  bool append(const std::string& header) {
    // On failure the old list is still intact, so headers_ is replaced only by a valid result and
    // the destructor can free it either way.
    curl_slist* next = curl_slist_append(headers_, header.c_str());
    if (!next) return false;
    headers_ = next;
    return true;
  }

  // One round of work, then, unless that brought what the caller waits for,
  // a wait for the socket (or for cancellation).
  bool stopped() const { return stop_.requested() || abandoned_.load(); }

  template <class Ready>
  Status step(const Ready& ready) {
    if (stopped()) return extractor::fail(Error::Canceled);
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) return extractor::fail(Error::Unexpected);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    if (done_ || ready()) return {};
    if (curl_multi_poll(multi_, nullptr, 0, 1000, nullptr) != CURLM_OK)
      return extractor::fail(Error::Unexpected);
    if (stopped()) return extractor::fail(Error::Canceled);
    return {};
  }

  bool headTooLong() const {
    if (result_ == CURLE_OUT_OF_MEMORY) return true;
#if LIBCURL_VERSION_NUM >= 0x080600
    if (result_ == CURLE_TOO_LARGE) return true;
#endif
    long received = 0;
    return result_ == CURLE_RECV_ERROR &&
           curl_easy_getinfo(easy_, CURLINFO_HEADER_SIZE, &received) == CURLE_OK && received > kClientHeadLimit;
  }

  void noteContentLength(std::string_view text) {
    std::uint64_t value = 0;
    bool overflow = false;
    if (text.empty()) lengthInvalid_ = true;
    for (char c : text) {
      if (c < '0' || c > '9') {
        lengthInvalid_ = true;
        return;
      }
      auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (UINT64_MAX - digit) / 10) {
        overflow = true;
        value = UINT64_MAX;
      } else if (!overflow) {
        value = value * 10 + digit;
      }
    }
    if (length_ && (*length_ != value || lengthOverflow_ != overflow)) lengthInvalid_ = true;
    length_ = value;
    lengthOverflow_ = overflow;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    if (t->headDone_) return line.size();  // trailers
    if (line.starts_with("HTTP/")) {
      // A new response head (an interim 1xx may come first).
      t->location_.reset();
      t->length_.reset();
      t->lengthOverflow_ = t->lengthInvalid_ = t->transferCoded_ = false;
      auto sp = line.find(' ');
      std::string code(sp == std::string_view::npos ? "" : line.substr(sp + 1, 3));
      t->status_ = std::strtol(code.c_str(), nullptr, 10);
    } else if (line == "\r\n" || line == "\n") {
      if (t->status_ >= 200) t->headDone_ = true;
    } else if (headerNamed(line, "location") && !t->location_) {
      t->location_ = std::string(trimmed(line.substr(9)));
    } else if (headerNamed(line, "content-length")) {
      t->noteContentLength(trimmed(line.substr(15)));
    } else if (headerNamed(line, "transfer-encoding")) {
      t->transferCoded_ = true;
    }
    return line.size();
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // No body byte is taken before the head was judged, and no more than a
    // chunk waits for the consumer.
    if (!t->bodyAllowed_ || t->pending_.size() - t->pos_ >= kChunk) {
      // Curl keeps the refused bytes and delivers them again after CURLPAUSE_CONT, so nothing is
      // lost. read() resumes once the buffer is empty.
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // The threshold is tested before the append, so the unread bytes can pass kChunk by the piece
    // added here.
    t->pending_.append(data, size * count);
    return size * count;
  }

  CURLM* multi_;
  const base::CancelFlag& stop_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  bool added_ = false;

  long status_ = 0;
  std::optional<std::string> location_;
  std::optional<std::uint64_t> length_;
  bool lengthOverflow_ = false, lengthInvalid_ = false, transferCoded_ = false;
  bool headDone_ = false;
  bool done_ = false;
  // Meaningful only once done_ is set; until then it is just the initial value.
  CURLcode result_ = CURLE_OK;

  bool bodyAllowed_ = false, paused_ = false, truncated_ = false;
  std::atomic<bool> abandoned_{false};
  // Body bytes not yet handed out start at pos_; both are reset when the last one is taken.
  std::string pending_;
  std::size_t pos_ = 0;
};

// Counts the body on its way to the consumer and stops it at the limit.
class CountedReader final : public archive_recipe::Reader {
 public:
  CountedReader(Transfer& inner, std::uint64_t limit) : inner_(inner), limit_(limit) {}

  Result<std::size_t> read(std::span<char> buf) override {
    if (recorded_) return extractor::fail(*recorded_);
    auto n = inner_.read(buf);
    if (!n) {
      if (n.error() == Error::Canceled) return n;
      recorded_ = Error::ReadFailed;
      return extractor::fail(*recorded_);
    }
    if (*n > limit_ - count_) {  // count_ <= limit_ always holds
      recorded_ = Error::UpdateDownloadTooLarge;
      return extractor::fail(*recorded_);
    }
    count_ += *n;
    return n;
  }
  void abandon() override {
    abandoned_ = true;
    inner_.abandon();
  }

  // Reads what the consumer left.
  Status discardRest() {
    // A consumer may stop at the end of its own format. Reading on makes the count cover the whole
    // body, so the limit and length checks still apply to what follows.
    std::vector<char> scratch(kChunk);
    for (;;) {
      std::size_t n = TRY(read(scratch));
      if (n == 0) return {};
    }
  }

  std::uint64_t count() const { return count_; }
  const std::optional<Error>& recorded() const { return recorded_; }
  bool abandoned() const { return abandoned_; }

 private:
  Transfer& inner_;
  std::uint64_t limit_;
  std::uint64_t count_ = 0;
  std::optional<Error> recorded_;
  bool abandoned_ = false;  // the consumer's own thread sets and reads it
};

Status downloadTask(const Uri& first, const Consumer& consumer, const FetchOptions& options,
                    const base::CancelFlag& stop) {
  MultiHandle multi(curl_multi_init());
  if (!multi) return extractor::fail(Error::OutOfMemory);
  // Cancellation wakes a wait on the socket at once.
  base::CancelFlag::Waker wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });

  Uri current = first;
  bool idHeader = options.installation_id.has_value();
  int redirects = 0;
  for (;;) {
    if (stop.requested()) return extractor::fail(Error::Canceled);
    // Every hop's URL has passed the acceptance rule (fetch, redirectTarget).
    Transfer t(multi.get(), stop);
    TRY_VOID(t.start(current, idHeader ? &*options.installation_id : nullptr));
    TRY_VOID(t.awaitHead());

    long status = t.status();
    if (isRedirect(status)) {
      if (redirects == kMaxRedirects) return extractor::fail(Error::TooManyUpdateRedirects);
      if (!t.location()) return extractor::fail(Error::UpdateRedirectLocationMissing);
      Uri next = TRY(redirectTarget(current, *t.location()));
      // Once the id has left its first origin it is never sent again in this fetch.
      if (idHeader && !sameOrigin(current, next)) idHeader = false;
      ++redirects;
      current = std::move(next);
      continue;  // the redirect's body is never read; its connection closes here
    }
    if (status == 404) return extractor::fail(Error::UpdateArtifactNotFound);
    if (status != 200) return extractor::fail(Error::UpdateHttpStatus);
    if (t.lengthInvalid()) return extractor::fail(Error::HttpHeadersInvalid);
    auto length = t.contentLength();
    if (length && (t.lengthOverflows() || *length > options.max_bytes))
      return extractor::fail(Error::UpdateDownloadTooLarge);

    t.allowBody();
    CountedReader body(t, options.max_bytes);
    Status result = consumer(body);
    if (result) result = body.discardRest();
    // A read failure replaces what the consumer made of it, unless the
    // consumer gave the body up: then whatever its read-ahead met lay beyond
    // the bytes it took, and its own outcome stands.
    if (body.recorded() && !body.abandoned()) return extractor::fail(*body.recorded());
    if (!result) return result;
    if (body.count() == 0) return extractor::fail(Error::EmptyUpdateDownload);
    if ((length && *length != body.count()) || t.truncated())
      return extractor::fail(Error::TruncatedUpdateDownload);
    return {};
  }
}

struct Outcome {
  enum class Kind : std::uint8_t { Download, Timer } kind;
  // Read only for a download; the timer posts 0 because its kind alone decides.
  std::uint64_t finishedAt = 0;
  Status result;
};

}  // namespace

// Accepts exactly 32 digits or letters a to f in lower case, which also keeps line breaks out of
// the header built from the id.
bool validInstallationId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Status fetch(std::string_view url, const Consumer& consumer, const FetchOptions& options,
             const base::CancelFlag& cancel) {
  Uri uri = TRY(checkedUri(url));
  if (options.installation_id && !validInstallationId(*options.installation_id))
    return extractor::fail(Error::InvalidInstallationId);

  // Before any thread starts: libcurl's global set-up is not for racing.
  static std::once_flag curlReady;
  static CURLcode curlInit = CURLE_OK;
  std::call_once(curlReady, [] { curlInit = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curlInit != CURLE_OK) return extractor::fail(Error::Unexpected);

  const std::uint64_t start = base::platform::monotonicNanos();
  const std::uint64_t deadline = start + std::uint64_t{options.timeout_ms} * 1000000u;

  OutcomeQueue<Outcome> queue(2);
  TaskGroup group;
  auto started = group.start([&](const base::CancelFlag& stop) {
    Status r = downloadTask(uri, consumer, options, stop);
    queue.post({Outcome::Kind::Download, base::platform::monotonicNanos(), std::move(r)});
  });
  if (started) {
    started = group.start([&](const base::CancelFlag& stop) {
      sleepUntil(deadline, stop);
      queue.post({Outcome::Kind::Timer, 0, {}});
    });
  }
  if (!started) {
    group.cancel();
    group.wait();
    return started;
  }

  Status decision;
  auto first = queue.waitFirst(cancel);
  if (!first)
    decision = extractor::fail(Error::Canceled);
  else if (first->kind == Outcome::Kind::Timer || first->finishedAt >= deadline)
    // The loser's own error never shows: lost is lost.
    decision = extractor::fail(Error::UpdateDownloadTimeout);
  else
    decision = std::move(first->result);

  queue.close();
  group.cancel();
  group.wait();
  return decision;
}

namespace download {

Status Context::consume(archive_recipe::Reader& body) {
  std::vector<char> chunk(kChunk);
  for (;;) {
    std::size_t used = 0;
    bool end = false;
    // Short reads are gathered until the chunk is full, so the file gets few large writes. A body
    // of 100000 bytes is written as 65536 and then 34464.
    while (used < chunk.size()) {
      auto n = body.read(std::span(chunk).subspan(used));
      if (!n) return extractor::fail(Error::ReadFailed);
      if (*n == 0) {
        end = true;
        break;
      }
      used += *n;
    }
    // Nothing is left to write when the body's length is an exact multiple of the chunk and the
    // last round met only the end.
    if (used > 0) TRY_VOID(base::fs::writeAll(file, std::string_view(chunk.data(), used)));
    if (end) {
      // Success is reported only after the data has been synced, so a failed sync fails the
      // download.
      TRY_VOID(base::fs::syncFd(file));
      return {};
    }
  }
}

}  // namespace download

}  // namespace prepare_update_http

namespace prepare_update {

std::string artifactUrl(std::string_view baseUrl, std::string_view artifactName,
                        std::string_view transactionId) {
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.remove_suffix(1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url(baseUrl);
  url += '/';
  // The byte is taken as unsigned, so values from 0x80 up still give valid indexes into kHex. A
  // '+', 0x2B, becomes "%2B", and a '/' in the name becomes "%2F" and cannot add a path segment.
  for (unsigned char c : artifactName) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 0xF];
    }
  }
  url += "?cache=";
  url += transactionId;
  return url;
}

}  // namespace prepare_update

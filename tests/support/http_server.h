// A real HTTP/1.1 server on the loopback interface for download tests. It
// listens on an ephemeral port, answers one request per connection from a
// script of replies chosen by path, and records every request it read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  enum class Framing : std::uint8_t { ContentLength, Chunked, Close } framing = Framing::ContentLength;
  // ContentLength: the length announced instead of the body's own (a larger
  // one makes a body cut short by the connection's close).
  std::optional<std::uint64_t> announcedLength;
  // Chunked: the final zero-size chunk is left out before the close.
  bool unterminated = false;
  // Waits before the head is sent; the server's shutdown ends the wait.
  std::chrono::milliseconds delay{0};
  // What follows the bytes sent: the close, a connection held open until the
  // client leaves (a stalled server), or a reset once the client's system
  // has taken every byte.
  enum class Ending : std::uint8_t { Close, Stall, Reset } ending = Ending::Close;
  // Sent in place of the head made from the fields above (status line,
  // header lines and the empty line, exactly these bytes), then the body as it is.
  std::optional<std::string> rawHead;
};

struct HttpRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpServer {
 public:
  enum class Family : std::uint8_t { V4, V6 };
  // Listening before the constructor returns; see listening() for ::1.
  explicit HttpServer(Family family = Family::V4);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  bool listening() const { return listenFd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "http://[::1]:<port>".
  std::string origin() const;

  // Replies to requests whose path (the target before any "?") is `path`;
  // other paths are answered 404 with an empty body.
  void on(std::string path, HttpReply reply);
  std::vector<HttpRequest> requests() const;

 private:
  void serve();
  void answer(int fd);
  bool waitReadable(int fd);  // false on shutdown
  void end(int fd, HttpReply::Ending ending);

  Family family_;
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, HttpReply, std::less<>> replies_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace test_support

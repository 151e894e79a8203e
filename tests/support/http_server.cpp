#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/system.h"

namespace test_support {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = sys::sendNoSignal(fd, data.data(), data.size());
    if (n <= 0) return;  // the client has gone; nothing to tell anyone
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    default: return "Status";
  }
}

// Splits at the first and last space: "GET /a?x=1 HTTP/1.1" gives a = 3, b = 10 and the target
// "/a?x=1". With fewer than two spaces the three fields stay empty.
HttpRequest parseHead(std::string_view head) {
  HttpRequest r;
  auto lineEnd = head.find("\r\n");
  std::string_view first = head.substr(0, lineEnd);
  auto a = first.find(' ');
  auto b = first.rfind(' ');
  if (a != std::string_view::npos && b > a) {
    r.method = first.substr(0, a);
    r.target = first.substr(a + 1, b - a - 1);
    r.version = first.substr(b + 1);
  }
  std::string_view rest = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    // The caller cuts the head before its blank line, so the last header has no line break and end
    // is npos.
    rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return v;
  return std::nullopt;
}

HttpServer::HttpServer(Family family) : family_(family) {
  int pipeFds[2];
  if (!sys::openPipe(pipeFds)) return;
  wakeRead_ = pipeFds[0];
  wakeWrite_ = pipeFds[1];

  int fd = sys::openStreamSocket(family == Family::V4 ? AF_INET : AF_INET6);
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == Family::V4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  port_ = ntohs(family == Family::V4 ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  listenFd_ = fd;
  thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
  if (wakeWrite_ >= 0) {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite_, &c, 1);
  }
  // The join comes before the closes: the thread may still be polling these descriptors, and a
  // closed number can be reused.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakeRead_, wakeWrite_})
    if (fd >= 0) ::close(fd);
}

std::string HttpServer::origin() const {
  return (family_ == Family::V4 ? std::string("http://127.0.0.1:") : std::string("http://[::1]:")) +
         std::to_string(port_);
}

void HttpServer::on(std::string path, HttpReply reply) {
  std::lock_guard lock(mutex_);
  replies_[std::move(path)] = std::move(reply);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpServer::waitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
  // Polls again after a failure such as an interrupting signal. When both descriptors are ready,
  // shutdown wins.
  while (::poll(fds, 2, -1) < 0) {
  }
  return (fds[1].revents & POLLIN) == 0;
}

void HttpServer::serve() {
  for (;;) {
    if (!waitReadable(listenFd_)) return;
    int fd = sys::acceptConnection(listenFd_);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void HttpServer::answer(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!waitReadable(fd)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  HttpRequest request = parseHead(head.substr(0, head.find("\r\n\r\n")));
  std::string path = request.target.substr(0, request.target.find('?'));
  HttpReply reply;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    auto it = replies_.find(path);
    if (it != replies_.end()) reply = it->second;
    else reply.status = 404;
  }
  if (reply.delay.count() > 0) {
    // Shutdown and the client's giving up both end the wait.
    auto until = std::chrono::steady_clock::now() + reply.delay;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(fds, 2, static_cast<int>(left.count())) > 0) return;
    }
  }

  if (reply.rawHead) {
    sendAll(fd, *reply.rawHead + reply.body);
    end(fd, reply.ending);
    return;
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonOf(reply.status) + "\r\n";
  for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
  switch (reply.framing) {
    case HttpReply::Framing::ContentLength:
      out += "Content-Length: " + std::to_string(reply.announcedLength.value_or(reply.body.size())) + "\r\n";
      break;
    case HttpReply::Framing::Chunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case HttpReply::Framing::Close:
      break;
  }
  out += "Connection: close\r\n\r\n";
  if (reply.framing == HttpReply::Framing::Chunked) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", reply.body.size());
    if (!reply.body.empty()) out += size + reply.body + "\r\n";
    if (!reply.unterminated) out += "0\r\n\r\n";
  } else {
    out += reply.body;
  }
  sendAll(fd, out);
  end(fd, reply.ending);
}

void HttpServer::end(int fd, HttpReply::Ending ending) {
  switch (ending) {
    case HttpReply::Ending::Close:
      ::shutdown(fd, SHUT_WR);
      return;
    case HttpReply::Ending::Stall:
      // Until the client closes its end (or the server shuts down).
      while (waitReadable(fd)) {
        char buf[4096];
        if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
      }
      return;
    case HttpReply::Ending::Reset: {
      // Every byte reaches the client before the reset that the close sends.
      while (sys::unsentBytes(fd) > 0) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, 5) > 0) break;
      }
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return;
    }
  }
}

}  // namespace test_support

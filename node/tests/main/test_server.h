// A loopback HTTP server for the client tests: one thread accepting on
// 127.0.0.1 (a free port), reading each request whole (headers and a
// Content-Length body) and answering with what the handler returns. Records
// every request. Stops and joins in its destructor; every socket is closed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvl::cli::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // as on the request line (a proxy sees the full URL)
  std::string headers;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string extra_headers;  // "Name: value\r\n" lines
  bool close_without_answer = false;
  bool hang = false;  // keep the connection open and never answer
  std::string raw;    // when set, written as it stands instead of a response
  size_t zeros = 0;   // when set, the body is this many zero bytes, streamed
};

inline Reply reply(int status, std::string body, std::string extra_headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.extra_headers = std::move(extra_headers);
  return r;
}

class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;

  explicit TestServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void loop() {
    std::vector<int> hung;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      SeenRequest req;
      if (!read_request(c, req)) {
        ::close(c);
        continue;
      }
      Reply r = handler_(req);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      if (r.hang) {
        hung.push_back(c);
        continue;
      }
      if (!r.close_without_answer) {
        std::string out = r.raw;
        if (out.empty()) {
          out = "HTTP/1.1 " + std::to_string(r.status) +
                " X\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(r.zeros ? r.zeros : r.body.size()) + "\r\nConnection: close\r\n" + r.extra_headers +
                "\r\n" + (r.zeros ? std::string() : r.body);
        }
        write_all(c, out);
        // A large body from one small buffer: the server holds none of it.
        static const std::string zeros(size_t{1} << 16, '\0');
        for (size_t left = r.zeros; left > 0;) {
          const size_t n = std::min(left, zeros.size());
          if (!write_all(c, std::string_view(zeros).substr(0, n))) break;
          left -= n;
        }
      }
      ::close(c);
    }
    for (int c : hung) ::close(c);
  }

  bool read_request(int c, SeenRequest& req) {
    std::string buf;
    char tmp[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    size_t head_end = std::string::npos;
    size_t want = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      if (head_end == std::string::npos) {
        head_end = buf.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        req.headers = buf.substr(0, head_end);
        std::string lower = req.headers;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const size_t cl = lower.find("content-length:");
        if (cl != std::string::npos) want = std::stoul(lower.substr(cl + 15));
        const size_t sp1 = req.headers.find(' ');
        const size_t sp2 = req.headers.find(' ', sp1 + 1);
        req.method = req.headers.substr(0, sp1);
        req.target = req.headers.substr(sp1 + 1, sp2 - sp1 - 1);
      }
      if (buf.size() >= head_end + 4 + want) {
        req.body = buf.substr(head_end + 4, want);
        return true;
      }
    }
    return false;
  }

  static bool write_all(int c, std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
      const ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

}  // namespace qvl::cli::testing

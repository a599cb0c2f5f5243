// A loopback HTTP server for the update tests: GET of a path answers its
// text, or a run of zero bytes of any length written from one small buffer
// (so a 512 MiB body costs the server nothing), or 404 with a JSON error.
// One connection at a time, each closed after its answer; counts requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

namespace qvl::desktop::testing {

// Listens from the constructor on and answers from a background thread that runs until the
// destructor stops it. The test's thread changes the table of answers at any time, also between
// requests, and mu_ guards that table on both sides. For each connection the thread reads the
// request head, copies the matching entry out of the table and sends it.
class DownloadServer {
 public:
  DownloadServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed sin_port lets the kernel pick a free port; getsockname then reads it back for
    // url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~DownloadServer() {
    // Joining before the close keeps the descriptor valid while loop() still polls it. An answer
    // in progress is finished first.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  DownloadServer(const DownloadServer&) = delete;
  DownloadServer& operator=(const DownloadServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

  void set_text(const std::string& path, std::string text) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(text);
  }
  void set_zeros(const std::string& path, size_t n) {
    std::lock_guard lock(mu_);
    files_[path] = n;
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mu_);
    files_.erase(path);
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout is what lets an idle loop see stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string head;
    char buf[4096];
    // The head may arrive in pieces, so it is gathered up to the blank line. A client that closes
    // or stays silent for 5 s gets no answer and is not counted.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    // Counted before the lookup and the answer, so a 404 counts too and a client holding its
    // answer is already included.
    ++requests_;
    const size_t sp1 = head.find(' ');
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from 4 give "/a". The
    // method is not checked.
    const std::string target = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
    std::variant<std::string, size_t> file;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      if (auto it = files_.find(target); it != files_.end()) {
        // Copied so that the lock is not held during a slow send.
        file = it->second;
        found = true;
      }
    }
    if (!found) {
      const std::string body = R"({"error": "not found"})";
      send_all(c, "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
    const size_t size = file.index() == 0 ? std::get<0>(file).size() : std::get<1>(file);
    if (!send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n"))
      return;
    if (file.index() == 0) {
      send_all(c, std::get<0>(file));
      return;
    }
    // 64 KiB, sent repeatedly: a size of 65537 goes out as 65536 bytes and then 1.
    static const std::string zeros(size_t{1} << 16, '\0');
    for (size_t left = size; left > 0;) {
      const size_t n = std::min(left, zeros.size());
      if (!send_all(c, std::string_view(zeros).substr(0, n))) return;
      left -= n;
    }
  }

  static bool send_all(int c, std::string_view s) {
    while (!s.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
      // up into an error return instead of a SIGPIPE that would end the test process.
      const ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  // Keyed by the exact request target, leading slash included; the size_t alternative is a count
  // of zero bytes.
  std::map<std::string, std::variant<std::string, size_t>> files_;
  std::thread thread_;
};

}  // namespace qvl::desktop::testing

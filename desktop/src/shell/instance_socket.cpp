/*
 * Passes a second start's folder and arguments to the app already running, over a Unix stream
 * socket. hand_over() is the client: it sends the encoded start, closes its sending half to mark
 * the end, and waits for "ok". InstanceServer::start() binds the socket file and a thread answers
 * one connection at a time, calling the handler on that thread, until the destructor wakes it
 * through a pipe. Descriptors are non-blocking and transfers wait in poll() against a deadline, so
 * a silent peer cannot hold either side for good.
 */
#include "desktop/src/shell/instance_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace qvl::shell {

namespace fs = std::filesystem;
using files::UniqueFd;

namespace {

using Clock = std::chrono::steady_clock;

// How long the server waits for a connected start to send all of itself.
constexpr auto kReadLimit = std::chrono::seconds(1);

struct SocketAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
  UniqueFd folder;  // held while the address names the path through it
};

Result<SocketAddress> socket_address(const fs::path& path) {
  SocketAddress a;
  a.addr.sun_family = AF_UNIX;
  std::string name = path.string();
  // sun_path is small (108 bytes on Linux) and must also hold the closing zero, hence >=. A longer
  // path goes through an open descriptor of its folder: with descriptor 7 and the file app.sock it
  // becomes /proc/self/fd/7/app.sock, 24 characters. The name is valid only while that descriptor
  // is open.
  if (name.size() >= sizeof(a.addr.sun_path)) {
    a.folder = UniqueFd(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!a.folder.valid()) return files::os_failure(errno);
    name = fmt::format("/proc/self/fd/{}/{}", a.folder.get(), path.filename().string());
    if (name.size() >= sizeof(a.addr.sun_path))
      return fail("the socket's file name {} is too long", path.filename().string());
  }
  std::memcpy(a.addr.sun_path, name.data(), name.size());
  // The length counts the closing zero, which is there because `addr` starts zeroed.
  a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  return a;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Never negative, since poll() takes a negative time-out as no limit at all.
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    // Also true on a hang-up or socket error; the send or receive that follows then reports it.
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a peer that has gone into an error instead of a SIGPIPE that would end
    // the process. A send may take only part of the data, so the loop goes on with the rest.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything until the end of the stream, at most `limit` bytes; nullopt on
// time-out, error or more than the limit.
std::optional<std::string> read_to_end(int fd, size_t limit, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    // Checked before appending: with a limit of 16, 16 bytes pass and a 17th gives nullopt.
    if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

// A zero byte ends each field, which works because neither paths nor arguments can contain one.
// The folder /a with the arguments x and an empty one gives 6 bytes: /a, zero, x, zero, zero.
std::string encode_hand_over(const SecondStart& start) {
  std::string out = start.cwd;
  out += '\0';
  for (const auto& arg : start.args) {
    out += arg;
    out += '\0';
  }
  return out;
}

std::optional<SecondStart> decode_hand_over(std::string_view data) {
  if (data.empty() || data.back() != '\0') return std::nullopt;
  // Without the last zero the remaining ones only separate fields, so those 6 bytes give back
  // exactly the folder and two arguments, the empty one included. A lone zero byte decodes to an
  // empty folder and no arguments.
  data.remove_suffix(1);
  SecondStart start;
  bool first = true;
  for (;;) {
    const size_t end = data.find('\0');
    std::string field(data.substr(0, end));
    if (first) {
      start.cwd = std::move(field);
      first = false;
    } else {
      start.args.push_back(std::move(field));
    }
    if (end == std::string_view::npos) break;
    data.remove_prefix(end + 1);
  }
  return start;
}

bool hand_over(const fs::path& socket, const SecondStart& start, std::chrono::milliseconds timeout) {
  // One deadline covers connecting, sending and waiting for the reply together.
  const auto deadline = Clock::now() + timeout;
  const std::string message = encode_hand_over(start);
  if (message.size() > kMaxHandOverBytes) return false;
  auto address = socket_address(socket);
  if (!address.ok()) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->len) != 0) {
    // A listener whose backlog is full answers EAGAIN at once; any other
    // refusal (no file, nobody listening) means no app is running.
    if (errno != EAGAIN && errno != EINPROGRESS) return false;
    if (!wait_for(fd.get(), POLLOUT, deadline)) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  if (!send_all(fd.get(), message, deadline)) return false;
  ::shutdown(fd.get(), SHUT_WR);
  // A server that turns the start down closes without a word, which reads as an empty reply and
  // returns false.
  const auto reply = read_to_end(fd.get(), 16, deadline);
  return reply && *reply == "ok";
}

Result<std::unique_ptr<InstanceServer>> InstanceServer::start(const fs::path& socket, Handler on_start) {
  auto failed = [&](int err) {
    return fail(ErrorCode::io, "cannot serve the single-instance socket {}: {}", socket.string(),
                files::os_error(err));
  };
  QVL_ASSIGN(SocketAddress address, socket_address(socket));
  struct stat st {};
  // A socket file left by an earlier run would make bind() fail, so it is removed, without asking
  // whether anyone still listens on it. lstat() does not follow a symbolic link, so a link counts
  // as something else and stays.
  if (::lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return fail("cannot serve the single-instance socket {}: something else has that name",
                  socket.string());
    }
    if (::unlink(socket.c_str()) != 0) return failed(errno);
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.valid()) return failed(errno);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.addr), address.len) != 0)
    return failed(errno);
  if (::chmod(socket.c_str(), 0600) != 0 || ::listen(listener.get(), 8) != 0 ||
      ::lstat(socket.c_str(), &st) != 0) {
    // Saved first, because unlink() may overwrite errno.
    const int err = errno;
    ::unlink(socket.c_str());
    return failed(err);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int err = errno;
    ::unlink(socket.c_str());
    return failed(err);
  }
  return std::unique_ptr<InstanceServer>(new InstanceServer(socket, std::move(listener),
                                                            UniqueFd(pipe_fds[0]), UniqueFd(pipe_fds[1]),
                                                            st.st_dev, st.st_ino, std::move(on_start)));
}

InstanceServer::InstanceServer(fs::path path, UniqueFd listener, UniqueFd stop_read, UniqueFd stop_write,
                               dev_t dev, ino_t ino, Handler on_start)
    : path_(std::move(path)),
      listener_(std::move(listener)),
      stop_read_(std::move(stop_read)),
      stop_write_(std::move(stop_write)),
      dev_(dev),
      ino_(ino),
      on_start_(std::move(on_start)) {
  // Started in the body, after the initialisers, because serve() uses the members at once.
  thread_ = std::thread([this] { serve(); });
}

// The byte wakes the thread's poll(); a connection being answered is finished first. The handler
// must not destroy the server, since the thread would then join itself.
InstanceServer::~InstanceServer() {
  const char stop = 's';
  while (::write(stop_write_.get(), &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  // Only the file this server bound: a later app may have replaced it.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
}

void InstanceServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping goes before new connections, so those still waiting are not answered.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (conn.valid()) answer(conn.get());
  }
}

void InstanceServer::answer(int fd) {
  const auto deadline = Clock::now() + kReadLimit;
  const auto data = read_to_end(fd, kMaxHandOverBytes, deadline);
  if (!data) return;
  auto start = decode_hand_over(*data);
  if (!start) return;
  // Reading may take until one second after the accept; the reply's deadline is two seconds after
  // it, with the handler's own time included.
  if (on_start_(std::move(*start))) send_all(fd, "ok", deadline + kReadLimit);
}

}  // namespace qvl::shell

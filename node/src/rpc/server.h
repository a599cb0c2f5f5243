// The HTTP API server: binds, serves HTTP/1.1 and 1.0 with keep-alive on its
// own run time, and answers every request through rpc::answer.
//
//   // In the node (the `run` command), on a thread named "rpc":
//   Status st = rpc::serve(config.rpc, handle, config.cors_origins, stop_token);
//
//   // In a test: any free port, stopped when the value goes.
//   auto server = rpc::Server::start("127.0.0.1:0", handle, std::nullopt, options);
//   uint16_t port = (*server)->port();
//
// Hostile clients: a request's header must arrive within a time limit and
// within a size limit, a body within its own time limit and 262,144 bytes
// (only POST /tx reads one; any other body ends the connection after the
// answer), and the number of open connections is bounded (Options).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "node/handle.h"
#include "rpc/api.h"
#include "rpc/runtime.h"
#include "util/result.h"

namespace qvl::rpc {

class Server {
 public:
  // Resolves and binds `addr` ("host:port" or an IP socket address) and
  // starts serving on a run time of its own. Fails with the resolver's or
  // the last bind attempt's error; logs nothing on failure.
  static Result<std::unique_ptr<Server>> start(std::string_view addr, node::Handle handle,
                                               const std::optional<std::vector<std::string>>& cors_origins,
                                               const Options& options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the one chosen when the address asked for port 0).
  uint16_t port() const;
  // Open connections now.
  size_t connections() const;
  Context& context();
  // Stops accepting, closes every connection and joins the run time's
  // threads; idempotent.
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Binds, logs "HTTP API on http://{addr}" at INFO and serves until `stop`
// is requested (with the default token: until the process ends). Returns
// the binding error, or success once stopped.
Status serve(std::string_view addr, node::Handle handle, std::optional<std::vector<std::string>> cors_origins,
             std::stop_token stop = {}, const Options& options = {});

// The addresses `addr` names, as the server resolves them.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve(std::string_view addr);

}  // namespace qvl::rpc

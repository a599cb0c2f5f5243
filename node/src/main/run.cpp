// run: the program as a node. Installs the logger, reads node.json, sets
// admission's proxy trust, starts the node and serves its HTTP API on a
// thread named "rpc" until the process is stopped.
//
// SIGINT and SIGTERM stop the node cleanly: they are blocked in every thread
// and taken by one waiting thread, which ends the HTTP API; `run` then stops
// the node (its queue closed, its tasks joined, the data directory released)
// and returns success, so the next `run` resumes from what was stored. A
// second signal during that shutdown ends the process at once.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <boost/asio/ip/address.hpp>

#include "admission/limiter.h"
#include "main/args.h"
#include "main/commands.h"
#include "main/open_files.h"
#include "main/run_logger.h"
#include "node/config.h"
#include "node/job_pool.h"
#include "node/start.h"
#include "rpc/server.h"
#include "rpc/work_budget.h"

namespace qvl::cli {

namespace {

// "reading {path}: {reason}" from the configuration reader, as a failure
// whose cause is the system's reason; a file that is read but is no node
// configuration is named too (the JSON reader's message names no file).
Failure config_failure(const Error& e, const std::string& path) {
  const std::string prefix = "reading " + path + ": ";
  if (e.message().rfind(prefix, 0) == 0)
    return Failure("reading " + path, {e.message().substr(prefix.size())});
  return not_a(path, "a valid node configuration", e.message());
}

// Waits for SIGINT or SIGTERM (blocked in every thread) until `done`.
void wait_for_signal(std::stop_source stop, const std::atomic<bool>& done) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const timespec tick{0, 100'000'000};
  while (!done) {
    const int sig = ::sigtimedwait(&set, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      spdlog::info("stopping the node ({})", sig == SIGINT ? "SIGINT" : "SIGTERM");
      stop.request_stop();
      // A second signal ends the process without waiting for the shutdown.
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      return;
    }
  }
}

}  // namespace

Outcome run_node(const Cmd& c) {
  install_run_logger();
  const std::string& path = c.text("config");
  auto loaded = node::Config::load(path);
  if (!loaded.ok()) return config_failure(loaded.error(), path);
  node::Config config = std::move(loaded).value();
  const std::string rpc_addr = config.rpc;
  const std::optional<std::vector<std::string>> cors = config.cors_origins;

  admission::set_trust_proxy(config.trust_proxy);
  std::vector<admission::IpAddress> proxies;
  for (const node::IpAddress& ip : config.trusted_proxies) {
    boost::system::error_code ec;
    const auto a = boost::asio::ip::make_address(ip.to_string(), ec);
    if (!ec) proxies.push_back(a);
  }
  admission::set_trusted_proxies(std::move(proxies));
  if (config.trust_proxy && config.trusted_proxies.empty())
    spdlog::warn(
        "trust_proxy is on but trusted_proxies lists no address: x-forwarded-for is ignored "
        "(list the proxy's address, 127.0.0.1 for one on this machine)");

  // Before any thread or connection: what outside connections may take of
  // the open files, so that the node's own files always have room.
  const OpenFiles files = raise_open_files(config.peers.size());
  if (files.api_short)
    spdlog::warn(
        "the open-file limit is {}: the HTTP API keeps at most {} connections open and the peer "
        "network {} inbound (raise the hard limit of open files for more)",
        files.limit, files.api_connections, files.peer_inbound);
  rpc::Options api_options;
  api_options.max_connections = files.api_connections;

  // Signals are taken by one thread only: block them before any other
  // thread exists, so every thread started below inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The authenticated maps' flushes (the state root after every block, the
  // proofs the API serves, the replay at start) spread over the processors
  // this process may use; roots do not depend on how many.
  node::install_job_pool(rpc::usable_processors());

  node::StartOptions options;
  const unsigned cpus = std::thread::hardware_concurrency();
  options.io_threads = cpus == 0 ? 2 : cpus;
  options.blocking_threads = cpus == 0 ? 2 : cpus;
  options.net.admission.total = files.peer_inbound;
  auto started = node::start(config, std::move(options));
  if (!started.ok()) return Failure(started.error());

  std::stop_source stop;
  std::atomic<bool> serving_done{false};
  std::thread signal_thread([&] { wait_for_signal(stop, serving_done); });

  Outcome served;
  bool panicked = false;
  std::thread api([&] {
    pthread_setname_np(pthread_self(), "rpc");
    try {
      const Status st = rpc::serve(rpc_addr, started->handle(), cors, stop.get_token(), api_options);
      if (!st.ok()) served = Failure(st.error());
    } catch (...) {
      panicked = true;
    }
  });
  api.join();
  serving_done = true;
  signal_thread.join();
  started->stop();
  spdlog::default_logger()->flush();
  if (panicked) return Failure("HTTP API thread panicked");
  return served;
}

}  // namespace qvl::cli

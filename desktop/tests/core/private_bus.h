// A private D-Bus of a test: `dbus-daemon --session` on a socket of its own,
// and on it, on request, a fake service (fake_bus_service.cpp): logind, or
// a status-notifier host. Both are children of the test, stopped by their
// pids when the PrivateBus goes, also when the test fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "main/process.h"

namespace qvl::desktop::testing {

class PrivateBus {
 public:
  PrivateBus() {
    daemon_.emplace("/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address=1"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (daemon_->running() && std::chrono::steady_clock::now() < deadline) {
      const std::string& out = daemon_->out();
      if (const size_t end = out.find('\n'); end != std::string::npos) {
        address_ = out.substr(0, end);
        return;
      }
      daemon_->wait_for(std::chrono::milliseconds(20));
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    if (service_) service_->kill(SIGTERM);
    service_.reset();
    daemon_.reset();
  }

  // The bus's address ("unix:path=...,guid=..."); empty when the daemon
  // did not start (its error output says why).
  const std::string& address() const { return address_; }
  std::string daemon_errors() { return daemon_ ? daemon_->err() : ""; }

  // Starts `program` (desktop_fake_bus_service) as `kind` ("logind",
  // "watcher") on this bus; true once it owns its name.
  bool start_service(const std::string& program, const std::string& kind) {
    service_.emplace(program, std::vector<std::string>{kind, "--address", address_});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (service_->running() && std::chrono::steady_clock::now() < deadline) {
      if (service_->out().find("ready: ") != std::string::npos) return true;
      service_->wait_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // What the service printed so far ("name: value" lines), and its errors.
  std::string service_out() { return service_ ? service_->out() + service_->err() : ""; }

 private:
  std::optional<cli::testing::Child> daemon_;
  std::optional<cli::testing::Child> service_;
  std::string address_;
};

}  // namespace qvl::desktop::testing

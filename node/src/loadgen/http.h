// Http: one kept-alive HTTP connection to one node API, for one thread.
//
// The load generator makes thousands of requests a second; a new connection
// for each (as the wallet's node_client does) would measure the kernel's
// connection set-up more than the node. An Http object owns one libcurl easy
// handle, which keeps its connection open between calls and reopens it when
// the server closed it.
//
// `source` binds the local end of the connection to that address (for
// instance 127.0.0.5 against a node on 127.0.0.1): the node's API limits
// requests per client address, and an operator loading their own node
// spreads the load over several local addresses as over several machines.
//
// Every call returns the HTTP status and body; a call that got no answer at
// all has status 0 and libcurl's description in `error`. Answers above
// 16 MiB are cut off (error set). Not thread-safe: one object per thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qvl::loadgen {

struct HttpAnswer {
  long status = 0;  // 0: no answer
  std::string body;
  std::string error;  // set when status is 0
  bool ok() const { return status >= 200 && status < 300; }
};

class Http {
 public:
  explicit Http(std::string base, std::string source = {}, long timeout_ms = 20'000);
  ~Http();
  Http(const Http&) = delete;
  Http& operator=(const Http&) = delete;

  HttpAnswer get(std::string_view path);
  HttpAnswer post(std::string_view path, std::string_view json_body);

  const std::string& base() const { return base_; }

 private:
  HttpAnswer call(std::string_view path, const std::string_view* body);

  struct Handle;
  std::string base_;
  std::unique_ptr<Handle> h_;
};

}  // namespace qvl::loadgen

// The HTTP API's request and answer records, independent of the server
// library: the route table, the layers and the handlers read and build
// these, so that they can be tested and fuzzed without a socket.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "util/result.h"

namespace qvl::rpc {

using IpAddress = boost::asio::ip::address;

// Query parameters: the last value of a name given twice wins.
using Query = std::map<std::string, std::string>;

struct Request {
  std::string method;  // as received, e.g. "GET"
  std::string target;  // the request target as received, e.g. "/blocks/recent?n=3"
  // Header fields in the order received; names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<IpAddress> peer;  // the TCP peer; the server always sets it

  // The first value of a header field (name in lower case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of a header field, in order.
  std::vector<std::string_view> header_all(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::string body;
  std::string content_type;  // empty: no content-type header
  std::vector<std::pair<std::string, std::string>> headers;

  void set_header(std::string name, std::string value);
  std::optional<std::string_view> header(std::string_view name) const;
};

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// 200 with the value written compactly, members sorted at every depth.
Response json_ok(const json::Value& v);
Response json_answer(unsigned status, const json::Value& v);
// The common error answer {"error": message}.
Response err(unsigned status, std::string_view message);
// From an error value: its own message, without any context added around it
// (Error carries one message; callers pass the outermost error).
Response err(unsigned status, const Error& e);
// The server's own refusals: a plain-text body, or none.
Response plain(unsigned status, std::string_view text);
Response empty(unsigned status);

// Whether `s` holds only visible ASCII characters, spaces and tabs: a header
// value that may be compared or shown as text.
bool visible_or_blank(std::string_view s);

}  // namespace qvl::rpc

/*
 * Sorts the configured origins into one of three modes at construction, and answers every later
 * question from that mode and the stored list without changing either. Ordinary answers and the
 * reply to OPTIONS take their allow header from the same decision, so the two cannot disagree. A
 * refused origin still gets its answer, only without that header; holding back the content is then
 * the browser's part.
 */
#include "rpc/cors.h"

#include <algorithm>

namespace qvl::rpc {

bool visible_or_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x7E) || u == '\t';
  });
}

namespace {

// A header value holds no control character other than tab, and no DEL.
bool valid_header_value(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7F);
  });
}

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

bool is_local_origin(std::string_view origin) {
  if (!visible_or_blank(origin) || origin.size() < 7) return false;
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  std::string_view host;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
  } else {
    // Cutting at the first colon drops the port: "localhost:3000" leaves "localhost", while
    // "localhost.example:80" leaves a host that equals none of the three names.
    host = rest.substr(0, rest.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

Cors::Cors(const std::optional<std::vector<std::string>>& origins) {
  if (!origins) {
    mode_ = Mode::local;
    return;
  }
  // A "*" anywhere in the list wins, so the whole list is searched before any entry is stored.
  for (const std::string& o : *origins)
    if (o == "*") {
      mode_ = Mode::any;
      return;
    }
  mode_ = Mode::list;
  for (std::string o : *origins) {
    while (!o.empty() && o.back() == '/') o.pop_back();
    // A matching origin is echoed into a header, so an entry with a control character must never
    // become matchable.
    if (!valid_header_value(o)) continue;
    list_.push_back(std::move(o));
  }
}

std::optional<std::string> Cors::allow(std::optional<std::string_view> origin) const {
  switch (mode_) {
    case Mode::any: return std::string("*");
    case Mode::local:
      if (origin && is_local_origin(*origin)) return std::string(*origin);
      return std::nullopt;
    case Mode::list:
      if (origin && std::find(list_.begin(), list_.end(), *origin) != list_.end())
        return std::string(*origin);
      return std::nullopt;
  }
  return std::nullopt;
}

void Cors::decorate(Response& r, std::optional<std::string_view> origin) const {
  if (auto a = allow(origin)) r.set_header("access-control-allow-origin", *a);
  // Set for refused origins too: a shared cache must not hand an answer made for one origin to
  // another.
  r.set_header("vary", std::string(kVary));
}

Response Cors::preflight(std::optional<std::string_view> origin) const {
  Response r = empty(200);
  r.set_header("access-control-allow-methods", "GET,POST");
  r.set_header("access-control-allow-headers", "content-type");
  decorate(r, origin);
  return r;
}

}  // namespace qvl::rpc

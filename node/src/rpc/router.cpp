/*
 * Builds the answer records and turns a request's method and target into a route with decoded
 * parameters, or into the refusal to send instead. Matching splits the raw path, finds the first
 * row of a constant table that fits, checks the method, then decodes and checks the parameters,
 * and last reads the query if the row wants one. The first failure ends the work, so this order
 * decides which status a request with several faults receives. Nothing here keeps state between
 * calls, so concurrent requests need no lock.
 */
#include "rpc/router.h"

#include <fmt/format.h>

#include <array>

#include "json/writer.h"

namespace qvl::rpc {

// ---- http.h

std::optional<std::string_view> Request::header(std::string_view name) const {
  // The view points into this request's own storage and is valid only while the request lives and
  // its headers stay unchanged.
  for (const auto& [n, v] : headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Request::header_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : headers)
    if (n == name) out.emplace_back(v);
  return out;
}

void Response::set_header(std::string name, std::string value) {
  // An existing field is overwritten rather than repeated, so setting the same header twice leaves
  // one line. Names are compared byte for byte, so callers must keep to one spelling.
  for (auto& [n, v] : headers)
    if (n == name) {
      v = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

Response json_answer(unsigned status, const json::Value& v) {
  Response r;
  r.status = status;
  r.body = json::write_sorted(v);
  r.content_type = kJsonType;
  return r;
}

Response json_ok(const json::Value& v) { return json_answer(200, v); }

Response err(unsigned status, std::string_view message) {
  json::Value v = json::Value::object();
  v.add("error", json::Value(message));
  return json_answer(status, v);
}

Response err(unsigned status, const Error& e) { return err(status, e.message()); }

Response plain(unsigned status, std::string_view text) {
  Response r;
  r.status = status;
  r.body = std::string(text);
  r.content_type = kTextType;
  return r;
}

Response empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// ---- route table

namespace {

enum class Method : uint8_t { get, post };
enum class Seg : uint8_t { lit, text, u64 };

struct Part {
  Seg kind;
  std::string_view text;  // the literal, or the parameter's name
};

// One row of the route table. Only the first `n` parts count; the rest of the array is filler.
// When `query` is false the query string is not even parsed, so a malformed one cannot cause a
// refusal.
struct Route {
  RouteId id;
  Method method;
  std::array<Part, 4> parts;
  size_t n;
  bool query;
};

constexpr Part L(std::string_view s) { return {Seg::lit, s}; }
constexpr Part T(std::string_view s) { return {Seg::text, s}; }
constexpr Part N(std::string_view s) { return {Seg::u64, s}; }

// As the table stands no path fits two rows, so their order has no effect. A new row that overlaps
// another would make it matter, because the first fit wins.
constexpr std::array<Route, kRouteCount> kRoutes{{
    {RouteId::status, Method::get, {L("status")}, 1, false},
    {RouteId::block, Method::get, {L("block"), N("height")}, 2, false},
    {RouteId::account, Method::get, {L("account"), T("address")}, 2, true},
    {RouteId::validators, Method::get, {L("validators")}, 1, true},
    {RouteId::validators_at, Method::get, {L("validators"), L("at"), N("height")}, 3, true},
    {RouteId::tx, Method::post, {L("tx")}, 1, false},
    {RouteId::faucet, Method::post, {L("faucet"), T("address")}, 2, false},
    {RouteId::recent, Method::get, {L("blocks"), L("recent")}, 2, true},
    {RouteId::checkpoints, Method::get, {L("checkpoints")}, 1, false},
    {RouteId::supply, Method::get, {L("supply")}, 1, false},
    {RouteId::assets, Method::get, {L("assets")}, 1, false},
    {RouteId::asset, Method::get, {L("asset"), N("id")}, 2, false},
    {RouteId::htlc, Method::get, {L("htlc"), N("id")}, 2, true},
    {RouteId::htlcs, Method::get, {L("htlcs")}, 1, true},
    {RouteId::header, Method::get, {L("header"), T("which")}, 2, false},
    {RouteId::name, Method::get, {L("name"), T("name")}, 2, false},
    {RouteId::proof_asset, Method::get, {L("proof"), L("asset"), N("id"), T("holder")}, 4, false},
    {RouteId::proof, Method::get, {L("proof"), T("kind"), T("key")}, 3, false},
    {RouteId::stripped, Method::get, {L("stripped"), N("height")}, 2, false},
    {RouteId::validator_set, Method::get, {L("validator_set"), T("hash")}, 2, false},
}};

// Empty segments are kept, and there is always at least one. "/status/" gives "status" and "", two
// segments, and so does not fit the one-segment status route; "/block/" has the right count but
// fails on its empty parameter.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  // path begins with "/" (checked by the caller)
  size_t i = 1;
  while (true) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      break;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A path matches a route when the segment counts agree, every literal
// matches byte for byte and no parameter segment is empty.
bool fits(const Route& r, const std::vector<std::string_view>& segs) {
  if (segs.size() != r.n) return false;
  for (size_t i = 0; i < r.n; ++i) {
    if (r.parts[i].kind == Seg::lit) {
      if (segs[i] != r.parts[i].text) return false;
    } else if (segs[i].empty()) {
      return false;
    }
  }
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  // The largest 64-bit value has 20 digits. The limit counts leading zeros too, so a longer text
  // is refused even when its value is small.
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5 gives
    // a limit equal to v and passes, reaching the maximum; a 6 lowers the limit by one and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Response invalid_url(std::string_view detail) { return plain(400, fmt::format("Invalid URL: {}", detail)); }

}  // namespace

std::string_view route_name(RouteId id) {
  // The id is used directly as the index, so these names must stand in the order of RouteId's
  // enumerators; adding a route means adding its name at the same position.
  static constexpr std::array<std::string_view, kRouteCount> names{"/status",
                                                                   "/block/{height}",
                                                                   "/account/{address}",
                                                                   "/validators",
                                                                   "/validators/at/{height}",
                                                                   "/tx",
                                                                   "/faucet/{address}",
                                                                   "/blocks/recent",
                                                                   "/checkpoints",
                                                                   "/supply",
                                                                   "/assets",
                                                                   "/asset/{id}",
                                                                   "/htlc/{id}",
                                                                   "/htlcs",
                                                                   "/header/{which}",
                                                                   "/name/{name}",
                                                                   "/proof/asset/{id}/{holder}",
                                                                   "/proof/{kind}/{key}",
                                                                   "/stripped/{height}",
                                                                   "/validator_set/{hash}"};
  return names[static_cast<size_t>(id)];
}

std::string_view path_of(std::string_view target) {
  const size_t q = target.find('?');
  std::string_view p = q == std::string_view::npos ? target : target.substr(0, q);
  // The result is never empty, even for a target such as "?n=3", and match() relies on this when
  // it looks at the first character.
  return p.empty() ? std::string_view("/") : p;
}

std::optional<std::string_view> query_of(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return target.substr(q + 1);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // An escape needs two hex digits after the sign. An incomplete or malformed one, as in "a%4"
    // or "%zz", is copied unchanged instead of being refused, so decoding cannot fail; callers
    // check the resulting bytes for UTF-8 themselves.
    if (c == '%' && i + 2 < s.size()) {
      const int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

bool is_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII; bytes above F4
    // would begin code points past 10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode, which the lead byte alone does
    // not rule out. E0 80 AF decodes to 2F, below 800, and fails; ED A0 80 decodes to D800, a
    // surrogate, and fails too.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::variant<Query, Response> parse_query(std::string_view q) {
  Query out;
  size_t i = 0;
  // The bound includes q.size() so that the last pair is handled by the same code; `i` then
  // becomes q.size() + 1 and the loop ends. An empty query makes one pass over an empty pair and
  // yields no parameters.
  while (i <= q.size()) {
    size_t j = q.find('&', i);
    if (j == std::string_view::npos) j = q.size();
    const std::string_view pair = q.substr(i, j - i);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      // Splitting comes before decoding, so an escaped "&" or "=" stays inside its name or value.
      // "n=3&&flag" gives n = "3" and flag = "": the empty pair is skipped, and a name without "="
      // gets an empty value.
      std::string name = percent_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
      if (!is_utf8(name) || !is_utf8(value))
        return plain(400, "Failed to deserialize query string: invalid UTF-8 in a parameter");
      out[std::move(name)] = std::move(value);
    }
    i = j + 1;
  }
  return out;
}

std::variant<Match, Response> match(std::string_view method, std::string_view target) {
  const std::string_view path = path_of(target);
  // A target in another form, such as the "*" of an OPTIONS request, ends here; split_path needs
  // the leading slash.
  if (path.front() != '/') return empty(404);
  const std::vector<std::string_view> segs = split_path(path);

  const Route* found = nullptr;
  for (const Route& r : kRoutes) {
    if (!fits(r, segs)) continue;
    // /proof/asset/{id}/{holder} takes precedence over /proof/{kind}/{key}
    // only by segment count; the literal "asset" is checked by fits().
    found = &r;
    break;
  }
  if (!found) return empty(404);

  const bool is_get = method == "GET", is_head = method == "HEAD", is_post = method == "POST";
  // HEAD is accepted wherever GET is, and `m.head` records the difference for the caller. The
  // method is checked before the parameters, so a POST to "/block/abc" gets 405, not 400.
  const bool allowed = found->method == Method::get ? (is_get || is_head) : is_post;
  if (!allowed) {
    Response r = empty(405);
    r.set_header("allow", found->method == Method::get ? "GET,HEAD" : "POST");
    return r;
  }

  Match m;
  m.route = found->id;
  m.head = is_head;
  for (size_t i = 0; i < found->n; ++i) {
    const Part& p = found->parts[i];
    if (p.kind == Seg::lit) continue;
    // Decoding after the split keeps an escaped slash within its parameter instead of starting a
    // new segment. The number below is read from the decoded text, so "%31" counts as 1.
    std::string value = percent_decode(segs[i]);
    if (!is_utf8(value)) return invalid_url(fmt::format("Invalid UTF-8 in `{}`", p.text));
    if (p.kind == Seg::u64) {
      auto n = parse_u64(value);
      if (!n) {
        if (found->id == RouteId::proof_asset)
          return invalid_url(fmt::format("Cannot parse value at index 0 with value `{}` to a `u64`", value));
        return invalid_url(fmt::format("Cannot parse `{}` to a `u64`", value));
      }
      // There is room for one number, and no row has two numeric segments. Its text is also kept
      // in `params`, so positions there count every parameter: "/proof/asset/7/abc" gives number 7
      // and params "7", "abc".
      m.number = *n;
    }
    m.params.push_back(std::move(value));
  }
  if (found->query) {
    if (auto q = query_of(target)) {
      auto parsed = parse_query(*q);
      if (auto* refusal = std::get_if<Response>(&parsed)) return std::move(*refusal);
      m.query = std::move(std::get<Query>(parsed));
    }
  }
  return m;
}

// Ignores letter case, surrounding blanks and whatever follows the first semicolon:
// "Application/Problem+JSON; charset=utf-8" is reduced to "application/problem+json" and accepted
// through its suffix. A missing header counts as not JSON.
bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  std::string_view v = *value;
  const size_t semi = v.find(';');
  if (semi != std::string_view::npos) v = v.substr(0, semi);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::string lower;
  for (char c : v) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  const size_t slash = lower.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view type = std::string_view(lower).substr(0, slash);
  const std::string_view sub = std::string_view(lower).substr(slash + 1);
  if (type != "application" || sub.empty()) return false;
  // The length test demands something before the suffix, so a bare "application/+json" is refused.
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

// Like the 413 below and the 400s above, this is plain text, not the JSON error object that err()
// builds.
Response unsupported_media_type() {
  return plain(415, "Expected request with `Content-Type: application/json`");
}

Response body_too_large() { return plain(413, "Failed to buffer the request body: length limit exceeded"); }

}  // namespace qvl::rpc

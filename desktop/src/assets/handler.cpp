/*
 * Turns a request into a response from the embedded table. request_path cleans the raw target and
 * is_navigation classifies the request; answer takes a path and that verdict, settles on a key the
 * table holds, and builds the body and headers from that key. Escapes are decoded in request_path
 * alone, so answer must be given a decoded path.
 */
#include "assets/handler.h"

#include "assets/assets.h"
#include "assets/policy.h"

namespace qvl::assets {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> request_path(std::string_view target) {
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target[0] != '/') return std::nullopt;
  std::string out;
  for (size_t i = 0; i < target.size(); ++i) {
    // A '%' without two hex digits after it is kept as text: "/a%20b" becomes "/a b", while "/a%2"
    // is unchanged. Decoded output is not scanned again, so "%2541" ends as "%41".
    if (target[i] == '%' && i + 2 < target.size() && hex_digit(target[i + 1]) >= 0 && hex_digit(target[i + 2]) >= 0) {
      const char c = static_cast<char>(hex_digit(target[i + 1]) * 16 + hex_digit(target[i + 2]));
      if (c == '\0') return std::nullopt;
      out += c;
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

bool is_navigation(std::string_view mode, std::string_view dest, std::string_view accept) {
  // One Sec-Fetch value is enough to leave Accept out of the decision.
  if (!mode.empty() || !dest.empty()) return mode == "navigate" || dest == "document" || dest == "iframe";
  return accept.find("text/html") != std::string_view::npos;
}

Answer answer(std::string_view path, bool navigation) {
  std::string key = path.empty() ? std::string("/index.html") : std::string(path);
  if (key[0] != '/') key.insert(key.begin(), '/');
  if (key == "/") key = "/index.html";
  if (!contains(key)) {
    std::string found;
    if (navigation) {
      for (const std::string& k : {key + ".html", key + "/index.html", std::string("/index.html")})
        if (contains(k)) {
          found = k;
          break;
        }
    }
    if (found.empty()) {
      Answer a;
      a.status = 404;
      a.body = "not found\n";
      a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      return a;
    }
    key = std::move(found);
  }
  // The key is known to be in the table by now, so the result is used without a check.
  std::optional<Asset> asset = lookup(key);
  Answer a;
  a.body = asset->bytes;
  a.headers.emplace_back("Content-Type", std::string(asset->content_type));
  // Decided by the key settled on, not the path asked for: "/wallet" answered from "/wallet.html"
  // gets that page's policy.
  if (ends_with(key, ".html")) a.headers.emplace_back("Content-Security-Policy", window_policy(key));
  a.key = std::move(key);
  return a;
}

}  // namespace qvl::assets

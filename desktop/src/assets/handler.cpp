#include "assets/handler.h"

#include "assets/assets.h"
#include "assets/policy.h"

namespace qvl::assets {

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

bool is_navigation(std::string_view mode, std::string_view dest, std::string_view accept) {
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
  std::optional<Asset> asset = lookup(key);
  Answer a;
  a.body = asset->bytes;
  a.headers.emplace_back("Content-Type", std::string(asset->content_type));
  if (ends_with(key, ".html")) a.headers.emplace_back("Content-Security-Policy", window_policy(key));
  a.key = std::move(key);
  return a;
}

}  // namespace qvl::assets

#include "main/node_client.h"

#include <atomic>
#include <memory>

#include "json/json.h"
#include "main/args.h"
#include "util/curl_body.h"

namespace qvl::cli {

namespace {

std::atomic<long> g_connect_ms{ClientLimits{}.connect_ms};
std::atomic<long> g_total_ms{ClientLimits{}.total_ms};
std::atomic<long> g_stall_secs{ClientLimits{}.stall_secs};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The node's words for a terminal: every byte outside printable ASCII as
// \xNN, cut after 1024 bytes. Quote marks stay as they are: the words stand
// unquoted at the end of a sentence ("HTLC 1's hash").
std::string node_words(std::string_view text) {
  constexpr size_t kMax = 1024;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMax; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > kMax) out += "...";
  return out;
}

// The node's `error` member as a sentence: what it refused or answered,
// then its own words (a text as it stands, made safe for a terminal; any
// other value as JSON).
Failure refusal(std::string_view path, bool posted, const json::Value& err) {
  const std::string why = err.is_string() ? node_words(err.as_string()) : json::write(err);
  if (!posted) return fails("the node answered {} with an error: {}", shown_text(path), why);
  if (path == "/tx") return fails("the node refused the transaction: {}", why);
  if (path.starts_with("/faucet/")) return fails("the node refused the faucet request: {}", why);
  return fails("the node refused {}: {}", shown_text(path), why);
}

Result<json::Value, Failure> call(std::string_view rpc, std::string_view path, const std::string* post_body) {
  curl::init_once();
  const std::string url = std::string(rpc) + std::string(path);
  // Only the node's own API is spoken to: http and https, and a base
  // without a scheme is no URL (libcurl would guess one).
  const std::string scheme = url.substr(0, url.find(':'));
  std::string low = scheme;
  for (char& ch : low) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  if (url.find("://") != scheme.size() || (low != "http" && low != "https")) {
    return Failure(fmt::format("cannot reach node at {}", rpc),
                   {"the URL does not begin with http:// or https://"});
  }
  curl::Handle h(curl_easy_init());
  if (!h)
    return Failure(fmt::format("cannot reach node at {}", rpc), {"the HTTP client could not be created"});
  curl::Body body(kMaxAnswerBytes);
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, curl::append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // every decoding libcurl has
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, g_connect_ms.load());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, g_total_ms.load());
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, g_stall_secs.load());
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  if (post_body) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  const CURLcode rc = curl_easy_perform(c);
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return Failure(fmt::format("the node's answer is larger than {} bytes", kMaxAnswerBytes));
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return Failure(fmt::format("cannot reach node at {}", rpc), {why});
  }
  auto parsed = json::parse(body.text);
  if (!parsed.ok()) return Failure(parsed.error().text());
  json::Value v = std::move(parsed).value();
  if (const json::Value* err = v.find("error")) return refusal(path, post_body != nullptr, *err);
  return v;
}

}  // namespace

void set_client_limits(const ClientLimits& limits) {
  g_connect_ms = limits.connect_ms;
  g_total_ms = limits.total_ms;
  g_stall_secs = limits.stall_secs;
}

Result<json::Value, Failure> get(std::string_view rpc, std::string_view path) {
  return call(rpc, path, nullptr);
}

Result<json::Value, Failure> post(std::string_view rpc, std::string_view path, const json::Value& body) {
  const std::string text = json::write(body);
  return call(rpc, path, &text);
}

}  // namespace qvl::cli

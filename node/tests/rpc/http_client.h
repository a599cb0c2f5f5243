// A small blocking HTTP client for the tests, on libcurl: one request per
// call, on a connection of its own unless a Session is reused.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace qvl::rpctest {

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case; last value wins
  bool has(const std::string& name) const { return headers.count(name) != 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  json::Value json() const {
    auto v = json::parse(body);
    if (!v.ok()) throw std::runtime_error("not JSON: " + body);
    return std::move(*v);
  }
  // The "error" text of an error body.
  std::string error() const {
    // The parsed value needs a name here: `e` points into it, and the returned string is copied
    // out before it dies.
    json::Value v = json();
    const json::Value* e = v.find("error");
    return e && e->is_string() ? std::string(e->as_string()) : std::string();
  }
};

struct Req {
  Req(std::string m, std::string p, std::vector<std::string> h = {},
      std::optional<std::string> b = std::nullopt)
      : method(std::move(m)), path(std::move(p)), headers(std::move(h)), body(std::move(b)) {}
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;  // "name: value"
  std::optional<std::string> body;
  // Limits the whole transfer, connecting included; the constructor does not take it, so set it on
  // the finished Req.
  long timeout_ms = 30'000;
};

class Client {
 public:
  explicit Client(uint16_t port) : port_(port) {
    curl_ = curl_easy_init();
    if (!curl_) throw std::runtime_error("curl_easy_init failed");
  }
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply send(const Req& r) {
    CURL* c = curl_;
    // Drops the options of the previous request, such as NOBODY after a HEAD, but keeps live
    // connections for reuse.
    curl_easy_reset(c);
    Reply out;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + r.path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Otherwise libcurl would resolve "/../" and "/./" itself and the server would see a different
    // path.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, r.timeout_ms);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // With HEAD as a mere custom method name, libcurl would still wait for a body.
    if (r.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (r.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    if (r.body) {
      // libcurl does not copy these bytes, so `r` must outlive the perform call; the explicit size
      // lets a body contain NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    } else if (r.method == "POST") {
      // Makes a POST without a body announce a length of zero.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
    curl_slist* hs = nullptr;
    // A name with nothing after the colon removes that header, so larger bodies are not held back
    // waiting for "100 Continue".
    hs = curl_slist_append(hs, "Expect:");
    for (const std::string& h : r.headers) hs = curl_slist_append(hs, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Client::on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Client::on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &out);
    const CURLcode rc = curl_easy_perform(c);
    // The list has to live through the transfer, and is freed before the throw so that a failure
    // does not leak it.
    curl_slist_free_all(hs);
    if (rc != CURLE_OK)
      throw std::runtime_error(std::string("curl: ") + curl_easy_strerror(rc) + " for " + r.path);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
  }

  Reply get(const std::string& path, std::vector<std::string> headers = {}) {
    return send(Req{"GET", path, std::move(headers), std::nullopt});
  }
  Reply post(const std::string& path, std::string body, std::string content_type = "application/json",
             std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: " + content_type);
    return send(Req{"POST", path, std::move(headers), std::move(body)});
  }

 private:
  // May run several times for one body, so it appends; returning any other count would make
  // libcurl abort the transfer.
  static size_t on_body(char* p, size_t size, size_t n, void* ud) {
    static_cast<Reply*>(ud)->body.append(p, size * n);
    return size * n;
  }
  // Runs once per header line. The status line and the closing blank line normally have no colon
  // and are skipped; "Content-Type: a\r\n" is stored as "content-type" with value "a".
  static size_t on_header(char* p, size_t size, size_t n, void* ud) {
    std::string line(p, size * n);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.pop_back();
      static_cast<Reply*>(ud)->headers[name] = value;
    }
    return size * n;
  }

  uint16_t port_;
  CURL* curl_;
};

}  // namespace qvl::rpctest

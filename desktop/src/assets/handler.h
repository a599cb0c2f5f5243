// Answers a request for the embedded front end: the one handler that the
// desktop window's custom scheme and the loopback web server both use, so
// that each serves the same bytes under the same headers.
//
//   assets::Answer a = assets::answer("/wallet", assets::is_navigation(mode, dest, accept));
//
// Pure and immutable: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvl::assets {

struct Answer {
  unsigned status = 200;  // 200, or 404 when nothing matches
  std::string key;        // the table key answered ("" for a 404)
  std::string_view body;  // valid for the whole run (the table's bytes, or a static text)
  // Content-Type always; Content-Security-Policy for a page.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Whether a request is a page load (a navigation), from what the browser
// sent: Sec-Fetch-Mode "navigate" or Sec-Fetch-Dest "document"/"iframe" when
// it sent those; otherwise an Accept field that asks for HTML.
bool is_navigation(std::string_view sec_fetch_mode, std::string_view sec_fetch_dest, std::string_view accept);

// The path of a request target or of a URL's path part: the query and
// fragment dropped, %XX escapes decoded. Nothing when it does not begin with
// "/" or decodes to a NUL.
std::optional<std::string> request_path(std::string_view target);

// The answer for a URL path (no query or fragment; percent-escapes already
// decoded or absent). An empty path means "/index.html". The path is looked
// up exactly; a navigation that misses tries the path with ".html", then
// with "/index.html", then the start page "/index.html". Any other request
// that misses is 404, so that a script asking for a missing data file never
// receives a page as a success.
Answer answer(std::string_view path, bool navigation);

}  // namespace qvl::assets

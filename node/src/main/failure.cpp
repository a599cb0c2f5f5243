/*
 * Builds the cause chain as a failure travels up through its callers, and turns the finished chain
 * into the text of the error report.
 */
#include "main/failure.h"

#include <string_view>

namespace qvl::cli {

Failure Failure::wrap(std::string context) const {
  std::vector<std::string> chain;
  chain.reserve(causes.size() + 1);
  // The old message goes ahead of its own causes, so wrapping message "b" with causes {"c"} in "a"
  // gives message "a" and causes {"b", "c"}.
  chain.push_back(message);
  chain.insert(chain.end(), causes.begin(), causes.end());
  return Failure(std::move(context), std::move(chain));
}

namespace {

// `text` with every line after the first indented by `indent` spaces.
void append_indented(std::string& out, std::string_view text, size_t indent) {
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) return;
    out.push_back('\n');
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

std::string failure_report(const Failure& f) {
  std::string out = "Error: " + f.message;
  if (!f.causes.empty()) {
    out += "\n\nCaused by:";
    const bool numbered = f.causes.size() > 1;
    for (size_t i = 0; i < f.causes.size(); ++i) {
      out.push_back('\n');
      if (numbered) {
        out += fmt::format("{:>5}: ", i);
        // Seven is the width of the number prefix, five for the index plus colon and space, so
        // continuation lines start under the text.
        append_indented(out, f.causes[i], 7);
      } else {
        out += "    ";
        append_indented(out, f.causes[i], 4);
      }
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace qvl::cli

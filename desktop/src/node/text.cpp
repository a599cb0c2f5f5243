/*
 * Makes raw bytes presentable by decoding them leniently and cutting white space off the ends.
 */
#include "desktop/src/node/text.h"

#include "json/scan.h"

namespace qvl::desktop {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    const size_t n = json::scan::utf8_sequence(p, end);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so what follows is still decoded: C3 41 gives U+FFFD and "A".
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), n);
    p += n;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(kSpace);
  // All white space or empty; substr would throw on npos.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace qvl::desktop

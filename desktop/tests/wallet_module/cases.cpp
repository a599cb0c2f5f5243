/*
 * Picks out the digits of a JSON text that belong to values, by a single scan without a parser,
 * and changes one of them without altering the text's length. Digits inside a string are held back
 * until the next character past its closing quote and blanks shows whether it was a member name.
 */
#include "cases.h"

namespace qvl::wallet::cases {

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<size_t> mutable_digits(std::string_view text) {
  std::vector<size_t> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // A string: a member name when ':' follows it.
      std::vector<size_t> inside;
      size_t j = i + 1;
      for (; j < text.size() && text[j] != '"'; ++j) {
        if (text[j] == '\\') {
          // Steps over the escaped character, so that \" does not end the string.
          ++j;
          continue;
        }
        if (digit_value(text[j]) >= 0) inside.push_back(j);
      }
      size_t k = j + 1;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\n' || text[k] == '\t' || text[k] == '\r'))
        ++k;
      if (k >= text.size() || text[k] != ':') out.insert(out.end(), inside.begin(), inside.end());
      i = j + 1;
      continue;
    }
    if (c >= '0' && c <= '9') out.push_back(i);
    ++i;
  }
  return out;
}

std::string flip_digit(std::string text, size_t at) {
  const char c = text[at];
  // '9' becomes '8', 'a' (10) becomes 'b' (11).
  const int v = digit_value(c) ^ 1;
  if (c >= '0' && c <= '9') {
    text[at] = static_cast<char>('0' + v);
  } else {
    const char base = c >= 'a' ? 'a' : 'A';
    text[at] = static_cast<char>(v < 10 ? '0' + v : base + v - 10);
  }
  return text;
}

}  // namespace qvl::wallet::cases

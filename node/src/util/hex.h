// Hex codec of every JSON form: lowercase output, either case read.
//
// Failure texts reach users and are fixed: "Odd number of digits" and
// "Invalid character 'c' at position i" (the first byte that is not a hex
// digit, at its 0-based byte position in the text given).
#pragma once

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/result.h"

namespace qvl::hex {

std::string encode(ByteView bytes);
void encode_to(ByteView bytes, std::string& out);  // appends

Result<Bytes> decode(std::string_view text);
// Decodes into exactly out.size() bytes; the caller chooses the failure text
// for a length mismatch, so this only checks digits. Precondition:
// text.size() == 2 * out.size().
Status decode_into(std::string_view text, std::span<uint8_t> out);

// The text of a non-hex byte as the failure message shows it: the byte as a
// character in single quotes, control and non-ASCII bytes escaped.
std::string quote_char(uint8_t c);

}  // namespace qvl::hex

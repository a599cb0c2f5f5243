// The WebAssembly entry points that wallet_wasm.js calls (binding.js).
//
// qvl_wallet_call(index, args, length) calls export `index` of the table
// (exports.h) with the packed arguments and returns the outcome, valid
// until the next call: one status byte (1 success, 0 failure), one kind
// byte (0 text, 1 boolean, 2 number), a u32 little-endian length and the
// UTF-8 text. The previous outcome is wiped before it is replaced, since a
// key file passes through it.
#include <emscripten/emscripten.h>

#include <cstring>
#include <string>
#include <vector>

#include "exports.h"
#include "util/secret.h"

namespace {

std::string g_outcome;

void set_outcome(bool ok, qvl::wallet::Kind kind, std::string_view text) {
  qvl::secure_wipe(g_outcome.data(), g_outcome.capacity());
  g_outcome.clear();
  const auto n = static_cast<uint32_t>(text.size());
  g_outcome.push_back(static_cast<char>(ok ? 1 : 0));
  g_outcome.push_back(static_cast<char>(kind));
  for (int i = 0; i < 4; ++i) g_outcome.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  g_outcome.append(text);
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* qvl_wallet_call(uint32_t index, const uint8_t* args, uint32_t length) {
  const auto table = qvl::wallet::exports();
  if (index >= table.size()) {
    set_outcome(false, qvl::wallet::Kind::text, "no such function");
    return g_outcome.data();
  }
  const qvl::wallet::Export& e = table[index];
  std::vector<qvl::wallet::Arg> unpacked;
  if (!qvl::wallet::unpack_args(qvl::ByteView(args, length), unpacked)) {
    set_outcome(false, e.result, "the arguments are not packed as the binding packs them");
    return g_outcome.data();
  }
  qvl::wallet::Outcome out = qvl::wallet::call(e, unpacked);
  set_outcome(out.ok, out.kind, out.text);
  qvl::secure_wipe(out.text.data(), out.text.capacity());
  return g_outcome.data();
}

// The table's signature text (exports.h), NUL-terminated, kept for the
// module's life.
EMSCRIPTEN_KEEPALIVE const char* qvl_wallet_signature() {
  static const std::string text = qvl::wallet::signature_text();
  return text.c_str();
}

}  // extern "C"

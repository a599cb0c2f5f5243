// The frame reader and the message reader on arbitrary bytes: the stream is
// cut into frames under the typed reader's limits (the same code the socket
// reader runs), every frame is decoded, and a message that decodes must
// encode to a frame that decodes to the same encoding again. The network's
// reader (decode, tag first read straight from the text) and the buffered
// reference reader must agree on every frame: the same message, or the same
// refusal with the same text. The memo of decoded gossip gives what decode
// gives, for a frame it has not seen and for one it has.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.h"
#include "p2p/decode_memo.h"
#include "p2p/frame_reader.h"
#include "p2p/msg.h"

QVL_FUZZ_TARGET(frame) {
  using namespace qvl::p2p;
  std::string_view stream(reinterpret_cast<const char*>(data), size);
  // The first byte picks the cap: the ordinary one or a snapshot's.
  uint64_t cap = (size > 0 && (data[0] & 1)) ? kSnapshotReadCap : kMinReadCap;
  DecodeMemo memo;
  auto check = [&memo](std::string_view payload) {
    (void)frame_limit(frame_tag(payload.substr(0, kTagWindow)), kMinReadCap);
    auto m = decode(payload);
    for (int seen = 0; seen < 2; ++seen) {
      auto memoed = memo.decode(std::string(payload));
      if (memoed.ok() != m.ok()) __builtin_trap();
      if (!m.ok()) {
        if (memoed.error().message() != m.error().message()) __builtin_trap();
      } else if (!memoed->msg || !(encode(*memoed->msg) == encode(*m))) {
        __builtin_trap();
      }
    }
    auto reference = decode_buffered(payload);
    if (m.ok() != reference.ok()) __builtin_trap();
    if (!m.ok()) {
      if (m.error().message() != reference.error().message() || m.error().code() != reference.error().code())
        __builtin_trap();
      return;
    }
    if (!(encode(*m) == encode(*reference))) __builtin_trap();
    Frame f = encode(*m);
    auto again = decode(f.json());
    if (!again.ok() || !(encode(*again) == f)) __builtin_trap();
    if (frame_tag(f.json().substr(0, kTagWindow)).value_or("") != m->tag()) __builtin_trap();
  };
  (void)split_frames(stream, cap, check);
  // The whole input as one frame's JSON too.
  check(stream);
  return 0;
}

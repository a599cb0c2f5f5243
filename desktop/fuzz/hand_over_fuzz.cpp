// The single-instance hand-over's reader: any bytes either are no start or
// read to one that writes back to the same bytes.
#include "desktop/src/shell/instance_socket.h"
#include "fuzz_target.h"

#include <cstdlib>

QVL_FUZZ_TARGET(hand_over) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto start = shell::decode_hand_over(bytes);
  if (!start) return 0;
  if (shell::encode_hand_over(*start) != bytes) std::abort();
  return 0;
}

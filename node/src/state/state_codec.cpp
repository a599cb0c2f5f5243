/*
 * Reads and writes State through state_record(), so both directions share one member list.
 */
#include "state/state.h"

namespace qvl {

Status StateCodec::read(json::Reader& r, State& out) const { return state_record().read(r, out); }

void StateCodec::write(json::Writer& w, const State& s) const { state_record().write(w, s); }

}  // namespace qvl

// Event: the one kind of input the consensus loop takes.
//
// Events are moved, never shared. A request that expects an answer (a
// submission, a faucet request) carries the sending end of a one-shot
// channel; the loop answers it at most once, and an event dropped without an
// answer destroys its end, which the waiting side sees as a broken promise
// (no answer will come).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <variant>

#include "admission/verified_tx.h"
#include "crypto/address.h"
#include "node/peer_msg.h"
#include "node/step.h"
#include "types/tx.h"
#include "util/result.h"

namespace qvl::node {

// The answer of a request: a text on success, the refusal's text otherwise.
using Answer = Result<std::string>;

// The sending end of a one-shot answer channel. Movable; answering twice, or
// after the receiver went away, does nothing. A channel made with a wake-up
// calls it once, on the answering (or dropping) thread, after the answer is
// in the future or the promise is broken, so that the receiver need not poll.
class Reply {
 public:
  using Wake = std::function<void()>;

  Reply() = default;
  explicit Reply(std::promise<Answer> p, Wake wake = {})
      : c_(std::make_unique<Channel>(Channel{std::move(p), std::move(wake)})) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& o) noexcept {
    if (this != &o) {
      drop();
      c_ = std::move(o.c_);
    }
    return *this;
  }
  ~Reply() { drop(); }

  // A channel and its receiving end.
  static std::pair<Reply, std::future<Answer>> make(Wake wake = {}) {
    std::promise<Answer> p;
    std::future<Answer> f = p.get_future();
    return {Reply(std::move(p), std::move(wake)), std::move(f)};
  }

  void answer(Answer a) {
    if (!c_) return;
    c_->p.set_value(std::move(a));
    finish();
  }

 private:
  struct Channel {
    std::promise<Answer> p;
    Wake wake;
  };

  // Breaks the promise of an unanswered channel and wakes its receiver.
  void drop() noexcept {
    if (c_) finish();
  }
  void finish() noexcept {
    Wake wake = std::move(c_->wake);
    c_.reset();
    if (wake) wake();
  }

  std::unique_ptr<Channel> c_;
};

struct PeerEvent {
  PeerId peer = 0;
  PeerMsg msg;
};
struct TimeoutEvent {
  uint64_t height = 0;
  uint32_t round = 0;
  Step step = Step::Propose;
  bool operator==(const TimeoutEvent&) const = default;
};
struct StartEvent {
  uint64_t height = 0;
  bool operator==(const StartEvent&) const = default;
};
// A submission: a bare transaction, verified in full on admission, or one
// the API already screened (admission::TxRef with a stamp of the keys it
// was verified under), whose signatures the pool then does not verify a
// second time while those keys stand.
struct SubmitEvent {
  std::variant<types::Tx, admission::TxRef> tx;
  Reply reply;

  // The transaction as the pool takes it: a screened one as it came, a bare
  // one with its id, hash and size computed now.
  admission::TxRef ref(const Hash& genesis_hash) const {
    if (const auto* r = std::get_if<admission::TxRef>(&tx)) return *r;
    return admission::make_verified(std::get<types::Tx>(tx), genesis_hash);
  }
};
// A peer's transaction that passed the tx worker's screening (stamped):
// admitted without verifying its signatures again, then relayed to every
// other peer.
struct ScreenedTxEvent {
  PeerId peer = 0;
  admission::TxRef tx;
};
struct FaucetEvent {
  Address address;
  Reply reply;
};

using Event = std::variant<PeerEvent, TimeoutEvent, StartEvent, SubmitEvent, FaucetEvent, ScreenedTxEvent>;

}  // namespace qvl::node

// Writes the wallet module's table of light-client, proof and key cases
// (cases.h), made with the node's own code: headers, commits and validator
// sets of a chain of its own, signed by deterministic ML-DSA keys; state
// proofs that the ledger state proves (State::prove_*), and proofs of trees
// built here leaf by leaf where a case needs a leaf that no ledger writes.
// Each case states what the light client must answer; the table's runners
// check that both builds answer it.
//
// Usage: wallet_make_cases OUT.jsonl
//        wallet_make_cases --bench OUT.json   (the inputs of light_verify
//        that tools/oracle/wallet_bench.mjs times: a header signed by 50
//        ML-DSA-65 validators, the next block and a skip to another set)
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "crypto/dec.h"
#include "crypto/enc.h"
#include "crypto/hash.h"
#include "crypto/mldsa.h"
#include "crypto/slhdsa.h"
#include "crypto/tags.h"
#include "genesis/genesis.h"
#include "json/json.h"
#include "light/light.h"
#include "smt/smt_path.h"
#include "smt/tree.h"
#include "smt/tree_tags.h"
#include "state/account_leaf.h"
#include "state/proofs.h"
#include "state/state.h"
#include "support/light_chain.h"
#include "types/key_file.h"
#include "types/vote.h"
#include "util/hex.h"

namespace qvl::wallet::cases {
namespace {

using types::BlockHeader;
using types::Commit;
using types::ValidatorEntry;
using Set = testkit::light::Set;

// Sixty seconds separate the two times, so a trusting period of 60'000 ms is the shortest that
// still accepts the checkpoint at kNow.
constexpr uint64_t kT0 = 1'750'000'000'000;  // the checkpoint's time
constexpr uint64_t kNow = kT0 + 60'000;      // the caller's clock in most cases
constexpr uint64_t kPeriod = 1'000'000'000;  // the trusting period in most cases
const std::string kChain = "qvl-light";
const Hash kGenesis = crypto::sha3(as_bytes("light client cases"));

using testkit::light::commit;
using testkit::light::entry;

// Built on the first call and not changed afterwards, which is what lets the cases keep pointers
// such as &v(0) for as long as they like. Keys 0 to 6 appear in the validator sets below.
const std::vector<KeyPair>& keys() {
  static const std::vector<KeyPair> all = [] {
    std::vector<KeyPair> v;
    for (uint32_t n = 0; n < 10; ++n) v.push_back(testkit::light::validator_key(n));
    return v;
  }();
  return all;
}
const KeyPair& v(size_t i) { return keys()[i]; }
// Key 9 belongs to none of the sets a, b and c, so its signature can be valid and still carry no
// weight.
const KeyPair& outsider() { return keys()[9]; }

template <typename T>
std::string text(const T& record) {
  return json::to_text(record);
}

BlockHeader header(uint64_t height, const Hash& parent, uint64_t time, const Set& set, const Set& next,
                   const Hash& state_root = {}) {
  // The proposer is filled in after the shared helper returns. A caller must therefore take hash()
  // or sign only from the header returned here, as every field set later changes what the hash
  // covers.
  BlockHeader h = testkit::light::header(kChain, kGenesis, height, parent, time, set, next, state_root);
  h.proposer = v(0).address();
  return h;
}

// The state a light client should hold once it has accepted `h`. The same record serves as the
// starting point of a case and as the expected answer of a successful one, so its text must match
// the client's output byte for byte.
light::Trusted trusted_at(const BlockHeader& h, const Set& next) {
  return light::Trusted{h.chain_id, h.genesis_hash, h.height, h.hash(), h.timestamp_ms, next};
}

// ------------------------------------------------------------------ rows

class Table {
 public:
  // An earlier table at this path is emptied, not added to. A path that cannot be opened ends in
  // fault() before a case is made.
  explicit Table(const std::string& path) : out_(path, std::ios::trunc) {
    if (!out_) fault("cannot write " + path);
  }

  // The leading "//" makes the runners skip the line. It is not counted as a case, and `text` must
  // hold no line break, or its second line would be read as one.
  void comment(std::string_view text) { out_ << "// " << text << '\n'; }

  // A case; `expect` holds its members after "args" ("want", "error", ...).
  void add(std::string_view label, std::string_view fn, const std::vector<json::Value>& args,
           std::vector<json::Value::Member> expect) {
    // Members are written in the order case, fn, args, then the expectations, one object to a
    // line. `args` is copied, while the expectation members are moved out of the by-value
    // parameter.
    std::vector<json::Value::Member> m;
    m.push_back({"case", json::Value(label)});
    m.push_back({"fn", json::Value(fn)});
    m.push_back({"args", json::Value(std::vector<json::Value>(args))});
    for (auto& e : expect) m.push_back(std::move(e));
    out_ << json::write(json::Value(std::move(m))) << '\n';
    ++count_;
  }
  // The number of cases so far, also used while the table is being made: crafted() in proof_cases
  // derives a header height from it. Adding or removing an earlier case therefore changes the
  // texts of those later ones.
  size_t count() const { return count_; }

 private:
  std::ofstream out_;
  size_t count_ = 0;
};

// Despite its name this makes a plain text value, used for arguments. The expected result is made
// by want_text, which returns the "want" member itself.
json::Value want(std::string_view t) { return json::Value(t); }
json::Value::Member want_text(std::string_view t) { return {"want", json::Value(t)}; }
json::Value::Member error(std::string_view t) { return {"error", json::Value(t)}; }
// For cases where the message is left open, such as a mutated proof, where the check that fails
// depends on which digit was changed.
json::Value::Member any_error() { return {"error", json::Value(true)}; }
// Rows are read in order, so a case that saves a result must be added before the ones that use
// ref() with the same name.
json::Value::Member save(std::string_view name) { return {"save", json::Value(name)}; }
// `arg` counts from 0 within "args": 3 is the proof in the calls that take trusted state, header,
// key and proof, and 4 is the proof where a holder follows the asset id.
json::Value::Member mutate(uint64_t arg) { return {"mutate", json::Value(arg)}; }
json::Value ref(std::string_view name) {
  return json::Value(std::vector<json::Value::Member>{{"ref", json::Value(name)}});
}
json::Value num(uint64_t n) { return json::Value(n); }
// A number given as text, for values that a JSON number cannot carry, such as NaN, or whose
// spelling matters, such as "60000.5".
json::Value num_text(std::string_view t) {
  return json::Value(std::vector<json::Value::Member>{{"number", json::Value(t)}});
}

// ----------------------------------------------------------- light client

struct Light {
  // The sets differ in how much weight they share. a and b have v0 alone in common, while c holds
  // three of b's four members, v0, v4 and v5, and so links the two in the bisection cases.
  // proof_cases later names set a in its headers.
  Set a, b, c;
  BlockHeader h0;
  light::Trusted t0;
};

Light light_cases(Table& t) {
  Light l;
  // A: exactly two thirds is 20 of 30; v2's one unit more passes it.
  l.a = {entry(v(0), 10), entry(v(1), 9), entry(v(2), 1), entry(v(3), 10)};
  // From a's point of view, block signers from b bring 10 of 30 units, v0's alone, which the cases
  // below expect to be too little for a skip.
  l.b = {entry(v(4), 10), entry(v(5), 10), entry(v(6), 10), entry(v(0), 10)};
  l.c = {entry(v(0), 10), entry(v(3), 10), entry(v(4), 10), entry(v(5), 10)};
  const Set& a = l.a;
  const Set& b = l.b;
  // The checkpoint: height 10, signed by a and naming a as the next set too. Most cases below
  // start from it.
  l.h0 = header(10, crypto::sha3(as_bytes("block 9")), kT0, a, a);
  l.t0 = trusted_at(l.h0, a);
  const std::string h0 = text(l.h0), a_text = text(a), b_text = text(b);
  const std::string h0_hash = hex::encode(l.h0.hash());

  t.comment("light_init: the checkpoint's hash, then the set it names as next");
  t.add("a checkpoint", "light_init", {want(h0), want(h0_hash), want(a_text)},
        {want_text(text(l.t0)), save("t0")});
  // The capitals and the surrounding blanks must not matter: the answer expected is the same
  // trusted state as in the case before.
  std::string upper = h0_hash;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  t.add("the hash in capitals, spaced", "light_init", {want(h0), want(" " + upper + "\n"), want(a_text)},
        {want_text(text(l.t0))});
  t.add("another hash", "light_init",
        {want(h0), want(hex::encode(crypto::sha3(as_bytes("x")))), want(a_text)},
        {error("header does not match the trusted checkpoint hash")});
  // Dropping two hex digits leaves 62, that is 31 bytes of good hex, so the length is what gets
  // refused.
  t.add("a short hash", "light_init", {want(h0), want(h0_hash.substr(2)), want(a_text)},
        {error("checkpoint hash must be 32 bytes")});
  // Two digits are replaced by "0x", which keeps the text at 64 characters. The refusal is thus
  // about the character 'x' and not about the length.
  t.add("a hash that is not hex", "light_init", {want(h0), want("0x" + h0_hash.substr(2)), want(a_text)},
        {error("Invalid character 'x' at position 1")});
  // The header commits to its next validator set by hash. Here the header and its hash are right,
  // but b is not the set it names.
  t.add("another next set", "light_init", {want(h0), want(h0_hash), want(b_text)},
        {error("validator set does not match the header")});
  t.add("a header that is not one", "light_init", {want("{}"), want(h0_hash), want(a_text)},
        {error("bad header: missing field `version` at line 1 column 2")});
  t.add("a set that is not one", "light_init", {want(h0), want(h0_hash), want("{}")},
        {error("bad validator set: invalid type: map, expected a sequence at line 1 column 1")});
  t.add("header_hash", "header_hash", {want(h0)}, {want_text(h0_hash)});
  // The column in the message is where the object closes without the field: {"version":2} is 13
  // characters long, and the brace is the thirteenth. The other "missing field" messages in this
  // table count the same way.
  t.add("header_hash of a header without its roots", "header_hash", {want(R"({"version":2})")},
        {error("bad header: missing field `app_version` at line 1 column 13")});

  // The next block.
  const BlockHeader h1 = header(11, l.h0.hash(), kT0 + 1000, a, a);
  // Used where a case is added by hand with one broken argument. The typed path goes through
  // verify(), which writes the text itself.
  const std::string h1_text = text(h1);
  // Adds one light_verify case. The argument order is trusted state, header, commit, the set that
  // signed, the next set, clock, trusting period. The cases begin from the saved "t0", so the
  // first light_init case has to succeed in the runner before these can mean anything.
  const auto verify = [&](std::string_view label, const BlockHeader& h, const Commit& c, const Set& vs,
                          const Set& nvs, json::Value::Member expect, json::Value now = num(kNow),
                          json::Value period = num(kPeriod), std::string trusted = {}) {
    std::vector<json::Value::Member> e;
    e.push_back(std::move(expect));
    t.add(label, "light_verify",
          {trusted.empty() ? ref("t0") : want(trusted), want(text(h)), want(text(c)), want(text(vs)),
           want(text(nvs)), std::move(now), std::move(period)},
          std::move(e));
  };
  // On success the answer is the new trusted state, made from the accepted header and its next
  // set, ready to be passed in for the following step.
  const auto ok = [&](const BlockHeader& h, const Set& next) { return want_text(text(trusted_at(h, next))); };
  const KeyPair *v0 = &v(0), *v1 = &v(1), *v2 = &v(2), *v3 = &v(3);

  t.comment("light_verify: the next block");
  // v0 and v3 weigh 10 + 10 = 20 of 30. Exactly two thirds is refused, so the comparison is a
  // strict one: 20 * 3 is not more than 30 * 2.
  verify("exactly two thirds (20 of 30)", h1, commit(h1, {v0, v3}), a, a,
         error("commit lacks two-thirds of the header's validator set"));
  // v2 adds one unit: 21 * 3 = 63 is more than 60.
  verify("one unit more (21 of 30)", h1, commit(h1, {v0, v3, v2}), a, a, ok(h1, a));
  verify("every signer", h1, commit(h1, {v0, v1, v2, v3}), a, a, ok(h1, a));
  {
    Commit twice = commit(h1, {v0, v3, v2});
    // The three distinct signers already reach 21 of 30. The repeated entry is refused
    // nevertheless, instead of being ignored or counted twice.
    twice.sigs.push_back(twice.sigs[0]);
    verify("a signer twice, both signatures valid", h1, twice, a, a, error("duplicate signer in commit"));
    Commit with_outsider = commit(h1, {v0, v3, v2});
    // Filler bytes under an address outside the set. The case must succeed, so such an entry is
    // passed over before its signature matters; compare the bad signature of a member below, which
    // refuses the whole commit.
    with_outsider.sigs.push_back({outsider().address(), Bytes(2420, 0x55)});
    verify("a signer outside the set, its signature invalid", h1, with_outsider, a, a, ok(h1, a));
    // The outsider's signature is genuine this time, yet the counted weight stays at 20 of 30.
    Commit outsider_only = commit(h1, {v0, v3, &outsider()});
    verify("a valid signature from outside the set counts nothing", h1, outsider_only, a, a,
           error("commit lacks two-thirds of the header's validator set"));
    Commit bad = commit(h1, {v0, v3, v2});
    // One bit of the second signature is changed. The answer names the signature and does not
    // merely report too little weight, as it would if the entry were dropped.
    bad.sigs[1].sig[100] ^= 1;
    verify("a bad signature of a member", h1, bad, a, a, error("bad signature in commit"));
    Commit short_sig = commit(h1, {v0, v3, v2});
    short_sig.sigs[2].sig.pop_back();
    verify("a member's signature of the wrong length", h1, short_sig, a, a, error("bad signature in commit"));
    Commit height = commit(h1, {v0, v3, v2});
    // Changed after signing, as is the block hash below. The expected message names the mismatch
    // with the header, so these comparisons come before the signatures are looked at.
    height.height = 12;
    verify("a commit of another height", h1, height, a, a, error("commit is for a different height"));
    Commit other = commit(h1, {v0, v3, v2});
    other.block_hash[5] ^= 1;
    verify("a commit of another block", h1, other, a, a, error("commit is for a different block"));
    // The commit belongs to the unchanged h1. One changed bit in tx_root gives the header another
    // hash, which no longer equals the commit's block hash.
    BlockHeader changed = h1;
    changed.tx_root[0] ^= 1;
    verify("a changed header byte", changed, commit(h1, {v0, v1, v2, v3}), a, a,
           error("commit is for a different block"));
    // The round is part of the commit and not something the client compares with the header, so
    // round 0 is as good as the helper's default.
    verify("a commit of another round", h1, commit(h1, {v0, v3, v2}, 0), a, a, ok(h1, a));
  }
  {
    // Height 11 directly follows the trusted height 10, so the parent hash must be that of h0. The
    // skipping cases further down have made-up parents as well and still pass, because a header
    // further ahead cannot be tied to the trusted one this way.
    const BlockHeader astray = header(11, crypto::sha3(as_bytes("elsewhere")), kT0 + 1000, a, a);
    verify("a parent that is not the trusted header", astray, commit(astray, {v0, v1, v2, v3}), a, a,
           error("header does not extend the trusted header"));
    // The commit has the full weight of b, and the header names b. It still fails because the
    // trusted state says that block 11 is to be signed by a.
    const BlockHeader by_b = header(11, l.h0.hash(), kT0 + 1000, b, b);
    verify("a next block signed by another set", by_b, commit(by_b, {&v(4), &v(5), &v(6), v0}), b, b,
           error("header is signed by an unexpected validator set"));
  }

  t.comment("light_verify: the header against the trusted state, in check order");
  {
    // In this group a header is signed after its change, by all of set a. Hash and commit
    // therefore agree with it, and the rule under test is the one left to refuse it.
    BlockHeader other = header(11, l.h0.hash(), kT0 + 1000, a, a);
    other.chain_id = "qvl-other";
    verify("another chain", other, commit(other, {v0, v1, v2, v3}), a, a,
           error("header is for a different chain"));
    other = h1;
    other.genesis_hash[0] ^= 1;
    verify("another genesis", other, commit(other, {v0, v1, v2, v3}), a, a,
           error("header names another genesis"));
    // Height 10 again with a later time, so it is the height that is refused and not the time.
    const BlockHeader same = header(10, crypto::sha3(as_bytes("block 9")), kT0 + 5, a, a);
    verify("the trusted height again", same, commit(same, {v0, v1, v2, v3}), a, a,
           error("header is not newer than the trusted one"));
    // The height advances but the time equals kT0. Time has to increase strictly from the trusted
    // header to the new one.
    const BlockHeader early = header(11, l.h0.hash(), kT0, a, a);
    verify("the trusted time again", early, commit(early, {v0, v1, v2, v3}), a, a,
           error("header time is not after the trusted header"));
    // A header may run ahead of the caller's clock by 10'000 ms inclusive; this case and the next
    // sit on either side of that limit.
    const BlockHeader edge = header(11, l.h0.hash(), kNow + 10'000, a, a);
    verify("ten seconds ahead of the clock", edge, commit(edge, {v0, v1, v2, v3}), a, a, ok(edge, a));
    const BlockHeader ahead = header(11, l.h0.hash(), kNow + 10'001, a, a);
    verify("ten seconds and a millisecond ahead", ahead, commit(ahead, {v0, v1, v2, v3}), a, a,
           error("header time is in the future"));
    const Commit c1 = commit(h1, {v0, v1, v2, v3});
    const char* expired =
        "trusted checkpoint expired: it is older than the trusting period, so a fresh checkpoint is needed";
    // The checkpoint's age is kNow - kT0 = 60'000 ms. A period of 60'000 accepts it and one of
    // 59'999 does not, so the limit itself is still valid.
    verify("exactly the trusting period old", h1, c1, a, a, ok(h1, a), num(kNow), num(kNow - kT0));
    verify("a millisecond older", h1, c1, a, a, error(expired), num(kNow), num(kNow - kT0 - 1));
    // With the clock at 0, a header time of kT0 + 1000 lies far beyond the ten seconds allowed.
    // NaN and negative numbers must end in this refusal in both builds, not in some arbitrary
    // converted integer.
    verify("a clock of NaN is 0", h1, c1, a, a, error("header time is in the future"), num_text("NaN"));
    verify("a negative clock is 0", h1, c1, a, a, error("header time is in the future"), num_text("-5"));
    // A period of 0 is shorter than the checkpoint's age of 60'000 ms, so an unusable period fails
    // closed as expired.
    verify("a trusting period of NaN is 0", h1, c1, a, a, error(expired), num(kNow), num_text("NaN"));
    // The value is held at the largest 64-bit number; wrapping round could turn a huge period into
    // a short one.
    verify("a trusting period beyond 2^64 is the most", h1, c1, a, a, ok(h1, a), num(kNow),
           num_text("1e300"));
    // Cut to whole numbers the clock is kNow and the period 60'000, which is exactly the age
    // allowed. Rounding the clock up while cutting the period would make the checkpoint a
    // millisecond too old.
    verify("fractions are cut", h1, c1, a, a, ok(h1, a), num_text("1750000060000.9"), num_text("60000.5"));
  }

  t.comment("light_verify: the two sets against the header");
  {
    const Commit c1 = commit(h1, {v0, v1, v2, v3});
    // The commit and header are good; b in the place of the signing set, and then b in the place
    // of the next set, give the same message.
    verify("another set for the header", h1, c1, b, a, error("validator set does not match the header"));
    verify("another next set", h1, c1, a, b, error("validator set does not match the header"));
    // An empty set does not match the header's hash either. The more precise message shows that
    // emptiness is tested before the hash.
    verify("an empty set", h1, c1, Set{}, a, error("empty validator set"));
    // Makes a header that names the malformed set `s` as its own. Without this the set would
    // already fail the comparison with the header's hash, and the checks on single entries would
    // not be reached. The commit is signed by the four real keys.
    const auto signed_by = [&](const Set& s) {
      const BlockHeader h = header(11, l.h0.hash(), kT0 + 1000, s, a);
      return std::pair{h, commit(h, {v0, v1, v2, v3})};
    };
    Set short_key = a;
    // One byte is taken from v2's key, and its address is left as it was.
    short_key[2].pubkey.pop_back();
    auto [hk, ck] = signed_by(short_key);
    verify("a key of the wrong length", hk, ck, short_key, a, error("validator key has the wrong length"));
    Set wrong_address = a;
    // v2's entry now carries v1's address, so the set also names that address twice. The mismatch
    // between key and address is what must be reported.
    wrong_address[2].address = v(1).address();
    auto [ha, ca] = signed_by(wrong_address);
    verify("an address of another key", ha, ca, wrong_address, a,
           error("validator address does not match its key"));
    Set twice = a;
    twice.push_back(a[0]);
    auto [ht, ct] = signed_by(twice);
    verify("a validator twice", ht, ct, twice, a, error("duplicate validator in set"));
    // verify() takes typed records and can only write well-formed texts, so the unreadable ones
    // are added directly, with one argument replaced in each case.
    t.add("a set that is not JSON", "light_verify",
          {ref("t0"), want(h1_text), want(text(c1)), want("["), want(a_text), num(kNow), num(kPeriod)},
          {error("bad validator set: unexpected end of input at line 1 column 2")});
    t.add("a next set that is not JSON", "light_verify",
          {ref("t0"), want(h1_text), want(text(c1)), want(a_text), want("["), num(kNow), num(kPeriod)},
          {error("bad next validator set: unexpected end of input at line 1 column 2")});
    t.add("a commit that is not one", "light_verify",
          {ref("t0"), want(h1_text), want("{}"), want(a_text), want(a_text), num(kNow), num(kPeriod)},
          {error("bad commit: missing field `height` at line 1 column 2")});
    t.add("a trusted state that is not one", "light_verify",
          {want(R"({"chain_id":"x"})"), want(h1_text), want(text(c1)), want(a_text), want(a_text), num(kNow),
           num(kPeriod)},
          {error("bad trusted state: missing field `genesis_hash` at line 1 column 16")});
  }

  t.comment("light_verify: skipping ahead, and bisection");
  {
    // Signed by 21 of 30 units of a, which is both the header's set and the trusted next set.
    // Nothing between heights 10 and 60 has to be shown.
    const BlockHeader h60 = header(60, crypto::sha3(as_bytes("block 59")), kT0 + 2000, a, a);
    verify("fifty blocks ahead, the same set", h60, commit(h60, {v0, v2, v3}), a, a, ok(h60, a));
    const BlockHeader h110 = header(110, crypto::sha3(as_bytes("block 109")), kT0 + 3000, b, b);
    const Commit c110 = commit(h110, {&v(4), &v(5), &v(6), v0});
    // All of b signs, but the trusted next set is a, of which only v0's 10 of 30 units are among
    // the signers. The prefix "need-bisection:" tells the caller to try a header in between rather
    // than give up.
    verify("a hundred blocks ahead, another set", h110, c110, b, b,
           error("need-bisection: the validator set changed too much to skip to height 110"));
    // Bisection: a header between, whose next set still holds three
    // quarters of the weight that signed block 110.
    const BlockHeader h60c = header(60, crypto::sha3(as_bytes("block 59")), kT0 + 2000, a, l.c);
    // The middle header is signed by 21 of 30 units of a and names c as the next set. The saved
    // "t60" therefore trusts c, where "t0" trusts a.
    t.add("bisection: the header between", "light_verify",
          {ref("t0"), want(text(h60c)), want(text(commit(h60c, {v0, v2, v3}))), want(a_text), want(text(l.c)),
           num(kNow), num(kPeriod)},
          {want_text(text(trusted_at(h60c, l.c))), save("t60")});
    // Same header and commit as in the refused skip. Seen from c, the signers v0, v4 and v5 weigh
    // 30 of 40, so the step is now allowed.
    t.add(
        "bisection: then block 110", "light_verify",
        {ref("t60"), want(text(h110)), want(text(c110)), want(b_text), want(b_text), num(kNow), num(kPeriod)},
        {want_text(text(trusted_at(h110, b)))});
    // v4, v5 and v0 weigh 30 of 40 both in b and in c: 30 * 3 = 90 is more than 40 * 2 = 80, so
    // the commit is enough for the header's set as well as for the trusted one.
    const Commit few = commit(h110, {&v(4), &v(5), v0});
    // v4, v5 and v6 also make 30 of 40 in b, but none of them is in a. A commit that satisfies its
    // own header's set does not by itself permit a skip.
    verify("skipping with too little of the trusted next set", h110, commit(h110, {&v(4), &v(5), &v(6)}), b,
           b, error("need-bisection: the validator set changed too much to skip to height 110"));
    t.add(
        "bisection: three of the four still pass from the header between", "light_verify",
        {ref("t60"), want(text(h110)), want(text(few)), want(b_text), want(b_text), num(kNow), num(kPeriod)},
        {want_text(text(trusted_at(h110, b)))});
  }
  return l;
}

// ------------------------------------------------------------------ proofs

Address addr_of(uint8_t n) {
  // An address made from a small number and not from a key. For n = 2 the bytes are 1, 15, 16, 17
  // and so on, from 2 * 7 + i. The cast lets larger sums wrap within a byte.
  Address a;
  a.bytes[0] = 1;
  for (size_t i = 1; i < a.bytes.size(); ++i) a.bytes[i] = static_cast<uint8_t>(n * 7 + i);
  return a;
}

// A trusted state and its header for a given state root: the proof
// functions look only at the header's hash and state root.
struct Anchor {
  // `trusted` and `header` are texts of the same header `h`, so the header check in the proof
  // functions passes. `h` itself is kept for proof_text, which needs its height and hash.
  std::string trusted;
  std::string header;
  BlockHeader h;
};
Anchor anchor(const Light& l, uint64_t height, const Hash& state_root) {
  // No commit is made, since proofs are checked against a header that is already trusted. The time
  // moves with the height, so each height gives a header of its own.
  const BlockHeader h = header(height, crypto::sha3(as_bytes("parent")), kT0 + height, l.a, l.a, state_root);
  return {text(trusted_at(h, l.a)), text(h), h};
}

// A proof as the node's HTTP API sends it, named to the anchor's block.
std::string proof_text(StateProof p, const BlockHeader& h) {
  // Height and block hash are overwritten here. A case about a wrong height must therefore write
  // its proof without this function, while a changed state root, section or step passes through
  // untouched.
  p.height = h.height;
  p.block_hash = h.hash();
  return json::write_sorted(state_proof_value(p));
}

// A tree of one leaf at section `tag`, every other section empty: its
// one-step proof, the value claimed present.
StateProof one_leaf(uint8_t tag, ByteView key, ByteView value) {
  StateProof p;
  // An all-zero root stands for an empty section. The root of a tree with a single leaf is that
  // leaf's hash, so the proof needs no siblings.
  p.sections.assign(StateProof::kSections, Hash{});
  const Hash path = smt_path(tag, key);
  p.sections[tag] = smt::leaf_hash(path, crypto::sha3(value));
  // Computed last, from the finished sections, so the proof is consistent in itself. Height and
  // block hash stay unset until proof_text fills them in.
  p.state_root = state_root_of(p.sections);
  p.steps.push_back(ProofStep{tag, Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()),
                              SmtProof{{}, SmtLeaf{path, crypto::sha3(value)}}});
  return p;
}

// The ledger state the proofs are of: an account of every optional member,
// a balance above 2^53 units, a name, a validator and an asset.
struct Proven {
  State state;
  // A copy of the account stored at full_at. The expected text is written from this copy and not
  // from what the proof carries.
  types::Account full;
  // `nobody` has no account, validator or asset balance in the state, so it serves for the proofs
  // of absence.
  Address full_at = addr_of(2), rich_at = addr_of(1), holder = addr_of(3), nobody = addr_of(9);
  uint64_t asset = 7;
  uint64_t htlc = 5;
};

Proven proven_state() {
  Genesis g;
  g.chain_id = kChain;
  g.genesis_time_ms = kT0;
  g.params = ChainParams{1000, 3'600'000, 86'400'000, 5000, 100'000'000, 10'000};
  g.validators.push_back(GenesisValidator{"v0", v(0).alg, v(0).public_key, 10'000'000'000});
  Proven p;
  // The amount lies between 2^53 and 2^54, where a double can hold even numbers only. Being odd,
  // it would come out changed if either build passed it through a floating-point number.
  g.accounts.push_back(GenesisAccount{p.rich_at, 9'500'000'000'000'001, "above 2^53 units"});
  auto s = State::from_genesis(g);
  if (!s.ok()) fault("genesis: " + s.error().message());
  p.state = std::move(*s);

  types::Account& a = p.full;
  a.balance = 123'456'789;
  a.nonce = 42;
  // The key is v1's although the address comes from addr_of(2). Proving an account does not
  // compare the two, as the success of its case shows.
  a.key = types::AccountKey{Alg::MlDsa44, v(1).public_key};
  types::Safety safety;
  safety.guardians = {addr_of(4), addr_of(5)};
  safety.threshold = 2;
  safety.recovery_delay_ms = 86'400'000;
  safety.vault_limit = 1'000'000;
  safety.vault_delay_ms = 3'600'000;
  safety.canceller = addr_of(6);
  // The two shares add up to 10'000 basis points, the whole.
  safety.heirs = {{addr_of(7), 6'000}, {addr_of(8), 4'000}};
  safety.inactivity_ms = 31'536'000'000;
  a.safety = safety;
  // The three values differ from one another, so an answer with two of these members exchanged
  // would not match.
  a.last_active_ms = kT0 + 1;
  a.window_start_ms = kT0 + 2;
  a.window_spent = 3;
  a.vesting = types::Vesting{50'000'000, kT0, 86'400'000};
  a.name = "alice";
  // Records are inserted straight into the state's content, with no transaction run, so related
  // entries have to be kept in step by hand: here the account's own name and the entry in the
  // names tree.
  p.state.content.accounts.insert(p.full_at, a);
  p.state.content.names.insert("alice", p.full_at);

  // The pointer is dereferenced unchecked: the genesis above has put v0 among the validators, and
  // without that entry this line would fail.
  ValidatorInfo& val = *p.state.content.validators.get_mut(v(0).address());
  val.pending_commission = PendingCommission{700, kT0 + 86'400'000};
  // 2^90 does not fit in 64 bits, so it tests the wide numbers in the leaf and in the answer. The
  // one delegator below holds the same number of shares, which keeps the total equal to the sum.
  val.delegator_shares = u128{1} << 90;
  val.signed_weight = (u128{1} << 100) + 5;
  val.delegators.insert(addr_of(3), Delegation{u128{1} << 90, 0, 1});

  Asset gold;
  gold.issuer = p.full_at;
  gold.meta = {"Gold", "GLD", 8, "https://example.org/gold"};
  gold.powers = {true, true};
  gold.supply = 1000;
  gold.minted = 1000;
  gold.balances.insert(p.holder, 123);
  p.state.content.assets.insert(p.asset, gold);

  Htlc lock;
  lock.sender = p.full_at;
  lock.recipient = p.holder;
  lock.amount = 9'500'000'000'000'001;
  // The remaining 31 bytes stay zero, hence "ab" followed by 62 zeros in the expected text.
  lock.hash_sha256[0] = 0xab;
  lock.timeout_ms = kT0 + 7'200'000;
  lock.created_ms = kT0 + 1;
  lock.created_height = 150;
  p.state.content.htlcs.insert(p.htlc, lock);
  p.state.content.last_htlc_id = p.htlc;
  return p;
}

// A JSON list of quoted addresses without blanks; an empty list gives "[]".
std::string hexs(const std::vector<Address>& list) {
  std::string out;
  for (const Address& a : list) out += (out.empty() ? "\"" : ",\"") + a.to_hex() + "\"";
  return "[" + out + "]";
}

// The proven records as the proof functions write them: written out here
// member by member, in the order the interface gives.
std::string account_json(const types::Account& a) {
  // Built separately because the number of heirs varies; a comma goes before each entry but the
  // first.
  std::string heirs;
  for (const types::Heir& h : a.safety->heirs)
    heirs += fmt::format("{}{{\"address\":\"{}\",\"share_bps\":{}}}", heirs.empty() ? "" : ",",
                         h.address.to_hex(), h.share_bps);
  const types::Safety& s = *a.safety;
  // Requires an account whose key, safety, canceller, vesting and name are all set, since each is
  // dereferenced without a test. An account lacking them needs a literal, as the rich account's
  // case has. Doubled braces are fmt's way of writing one brace.
  return fmt::format(
      "{{\"balance\":{},\"nonce\":{},\"key\":{{\"alg\":\"{}\",\"pubkey\":\"{}\"}},\"safety\":{{\"guardians\":"
      "{},"
      "\"threshold\":{},\"recovery_delay_ms\":{},\"vault_limit\":{},\"vault_delay_ms\":{},\"canceller\":\"{}"
      "\","
      "\"heirs\":[{}],\"inactivity_ms\":{}}},\"last_active_ms\":{},\"window_start_ms\":{},\"window_spent\":{}"
      ","
      "\"vesting\":{{\"total\":{},\"start_ms\":{},\"duration_ms\":{}}},\"name\":\"{}\"}}",
      a.balance, a.nonce, a.key->alg.json_name(), hex::encode(a.key->pubkey), hexs(s.guardians), s.threshold,
      s.recovery_delay_ms, s.vault_limit, s.vault_delay_ms, s.canceller->to_hex(), heirs, s.inactivity_ms,
      a.last_active_ms, a.window_start_ms, a.window_spent, a.vesting->total, a.vesting->start_ms,
      a.vesting->duration_ms, *a.name);
}

// Needs a pending commission, which proven_state sets. The 128-bit members go through
// to_string_u128 and appear as bare numbers, and the delegators are represented by the root of
// their tree, not listed.
std::string validator_json(const ValidatorInfo& v) {
  return fmt::format(
      "{{\"alg\":\"{}\",\"pubkey\":\"{}\",\"stake\":{},\"jailed\":{},\"signed_blocks\":{},\"since_height\":{}"
      ","
      "\"rewards_earned\":{},\"slashed\":{},\"delegated\":{},\"delegator_shares\":{},\"reward_index\":{},"
      "\"reward_pool\":{},\"commission_bps\":{},\"pending_commission\":[{},{}],\"key_replaced_at\":{},"
      "\"downtime_jailed\":{},\"window_expected\":{},\"window_signed\":{},\"signed_weight\":{},"
      "\"delegations_root\":\"{}\"}}",
      v.alg.json_name(), hex::encode(v.pubkey), v.stake, v.jailed, v.signed_blocks, v.since_height,
      v.rewards_earned, v.slashed, v.delegated, to_string_u128(v.delegator_shares),
      to_string_u128(v.reward_index), v.reward_pool, v.commission_bps, v.pending_commission->first,
      v.pending_commission->second, v.key_replaced_at, v.downtime_jailed, v.window_expected, v.window_signed,
      to_string_u128(v.signed_weight), hex::encode(v.delegators.root()));
}

void proof_cases(Table& t, const Light& l) {
  Proven p = proven_state();
  const State& s = p.state;
  // The root is taken once all records are in. The proofs below are made from the same unchanged
  // state; an insertion after this point would leave them with a root that the header does not
  // carry.
  const Anchor at = anchor(l, 200, s.root());
  const auto args = [&](const Anchor& an, std::string key, std::string proof) {
    return std::vector<json::Value>{want(an.trusted), want(an.header), want(key), want(proof)};
  };
  const auto proof = [&](const StateProof& sp) { return proof_text(sp, at.h); };

  t.comment("proofs from the ledger state, against the header the device verified");
  const std::string full = proof(s.prove_account(p.full_at));
  t.add("an account with every member", "verify_account_proof", args(at, p.full_at.to_hex(), full),
        {want_text(account_json(p.full))});
  // Argument 3 is the proof text. Whichever digit changes, in the block's name, a root, a sibling
  // or the value, some check has to fail, but not always the same one, so no message is given.
  t.add("its proof with any digit changed", "verify_account_proof", args(at, p.full_at.to_hex(), full),
        {mutate(3), any_error()});
  t.add("the account by its checksummed text", "verify_account_proof",
        args(at, p.full_at.display_for(kChain), full), {want_text(account_json(p.full))});
  // The balance must appear exactly. The answer also shows how unset members are written: key,
  // safety and vesting as null, while the name is left out altogether.
  t.add("a balance above 2^53 units, exactly", "verify_account_proof",
        args(at, p.rich_at.to_hex(), proof(s.prove_account(p.rich_at))),
        {want_text(R"({"balance":9500000000000001,"nonce":0,"key":null,"safety":null,"last_active_ms":0,)"
                   R"("window_start_ms":0,"window_spent":0,"vesting":null})")});
  // A proven absence is a successful answer, the text "null", and not an error. A caller must keep
  // it apart from a proof that failed.
  t.add("an account proven absent", "verify_account_proof",
        args(at, p.nobody.to_hex(), proof(s.prove_account(p.nobody))), {want_text("null")});
  const std::string val = proof(s.prove_validator(v(0).address()));
  t.add("a validator", "verify_validator_proof", args(at, v(0).address().to_hex(), val),
        {want_text(validator_json(s.content.validators.at(v(0).address())))});
  t.add("its proof with any digit changed", "verify_validator_proof", args(at, v(0).address().to_hex(), val),
        {mutate(3), any_error()});
  t.add("a validator proven absent", "verify_validator_proof",
        args(at, p.nobody.to_hex(), proof(s.prove_validator(p.nobody))), {want_text("null")});
  const std::string name = proof(s.prove_name("alice"));
  t.add("a name", "verify_name_proof", args(at, "alice", name), {want_text(p.full_at.to_hex())});
  t.add("its proof with any digit changed", "verify_name_proof", args(at, "alice", name),
        {mutate(3), any_error()});
  // For a name the absent answer is an empty text, unlike the "null" of accounts, validators and
  // locks.
  t.add("a name proven free", "verify_name_proof", args(at, "bob", proof(s.prove_name("bob"))),
        {want_text("")});
  // The key is not folded to lower case: "Alice" asks for other bytes than the "alice" that the
  // proof is about.
  t.add("a name is used byte for byte", "verify_name_proof", args(at, "Alice", name),
        {error("the proof is for another key")});
  const auto asset_args = [&](std::string asset, const Address& holder, std::string pr) {
    return std::vector<json::Value>{want(at.trusted), want(at.header), want(asset), want(holder.to_hex()),
                                    want(pr)};
  };
  const std::string bal = proof(s.prove_asset_balance(p.asset, p.holder));
  t.add("an asset balance", "verify_asset_balance_proof", asset_args("7", p.holder, bal), {want_text("123")});
  t.add("its proof with any digit changed", "verify_asset_balance_proof", asset_args("7", p.holder, bal),
        {mutate(4), any_error()});
  // The asset exists and the holder has no entry in it, which is answered with "0". The id is
  // written "+7" here, so a leading plus sign has to be accepted.
  t.add("a holder proven to hold none", "verify_asset_balance_proof",
        asset_args("+7", p.nobody, proof(s.prove_asset_balance(p.asset, p.nobody))), {want_text("0")});
  // With no asset 8 there is no balances tree to enter, so the proof ends after its first step.
  // The answer is an empty text, which sets a missing asset apart from a balance of "0".
  const StateProof no_asset = s.prove_asset_balance(8, p.holder);
  t.add("an asset proven not to exist", "verify_asset_balance_proof",
        asset_args("8", p.holder, proof(no_asset)), {want_text("")});
  const std::string lock = proof(s.prove_htlc(p.htlc));
  t.add("a swap lock proven open, its amount above 2^53 exactly", "verify_htlc_proof", args(at, "5", lock),
        {want_text(fmt::format(
            R"({{"sender":"{}","recipient":"{}","amount":9500000000000001,"hash_sha256":"ab{}",)"
            R"("timeout_ms":{},"created_ms":{},"created_height":150}})",
            p.full_at.to_hex(), p.holder.to_hex(), std::string(62, '0'), kT0 + 7'200'000, kT0 + 1))});
  t.add("its proof with any digit changed", "verify_htlc_proof", args(at, "5", lock),
        {mutate(3), any_error()});
  t.add("a swap lock proven not open", "verify_htlc_proof", args(at, "6", proof(s.prove_htlc(6))),
        {want_text("null")});
  t.add("a lock's proof for another id", "verify_htlc_proof", args(at, "6", lock),
        {error("the proof is for another key")});

  t.comment("proofs refused");
  // Height and state root agree with the trusted header, but parent and time differ, and so does
  // the hash. A matching state root alone is not enough.
  t.add("another header than the one verified", "verify_account_proof",
        {want(at.trusted), want(text(header(200, Hash{}, kT0, l.a, l.a, s.root()))), want(p.full_at.to_hex()),
         want(full)},
        {error("the header is not the one this device verified")});
  {
    // Written without proof_text, which would put the right height back. The block hash is
    // correct, so the height is the one thing wrong.
    StateProof sp = s.prove_account(p.full_at);
    sp.height = 199;
    StateProof named = sp;
    named.block_hash = at.h.hash();
    t.add("a proof of another height", "verify_account_proof",
          args(at, p.full_at.to_hex(), json::write_sorted(state_proof_value(named))),
          {error("the proof is for another block")});
    // The section roots still hash to the old state root; the message is about the header, so that
    // comparison comes first.
    StateProof root = s.prove_account(p.full_at);
    root.state_root[0] ^= 1;
    t.add("a proof of another state root", "verify_account_proof", args(at, p.full_at.to_hex(), proof(root)),
          {error("the proof is for another state root")});
    StateProof sections = s.prove_account(p.full_at);
    // The state root still equals the header's. What fails is recomputing it from the thirteen
    // sections.
    sections.sections[0][0] ^= 1;
    t.add("a changed section root", "verify_account_proof", args(at, p.full_at.to_hex(), proof(sections)),
          {error("the section roots do not hash to the state root")});
  }
  t.add("a proof that is not one", "verify_account_proof", args(at, p.full_at.to_hex(), "{\"height\":1}"),
        {error("bad proof: missing field `block_hash` at line 1 column 12")});
  // Both the address and the proof are bad, and the message must be the proof's. The next case has
  // a good proof and so gets as far as the address.
  t.add("the proof is read before the address", "verify_account_proof", args(at, "zz", "{}"),
        {error("bad proof: missing field `height` at line 1 column 2")});
  t.add("an address that is not one", "verify_account_proof", args(at, "zz", full),
        {error("Invalid character 'z' at position 0")});
  t.add("a proof of another account", "verify_account_proof", args(at, p.rich_at.to_hex(), full),
        {error("the proof is for another key")});
  t.add("a name proof for an account", "verify_account_proof", args(at, p.full_at.to_hex(), name),
        {error("wrong kind of proof")});
  t.add("a balance proof of another asset", "verify_asset_balance_proof", asset_args("6", p.holder, bal),
        {error("the proof is for another asset")});
  t.add("a balance proof of another holder", "verify_asset_balance_proof", asset_args("7", p.nobody, bal),
        {error("the proof is for another holder")});
  t.add("an asset id that is not a number", "verify_asset_balance_proof", asset_args("seven", p.holder, bal),
        {error("invalid digit found in string")});
  {
    StateProof after_absence = no_asset;
    // Takes the balance step of the real asset 7 and hangs it on the absence of asset 8. A step is
    // meaningful only under a value that the step before it has proven.
    after_absence.steps.push_back(s.prove_asset_balance(p.asset, p.holder).steps[1]);
    t.add("a second step after a proven absence", "verify_asset_balance_proof",
          asset_args("8", p.holder, proof(after_absence)),
          {error("step 0 proves an absence; nothing can follow it")});
    StateProof nested = s.prove_asset_balance(p.asset, p.holder);
    // The step keeps its key, value and siblings, and only the tree it claims to belong to is
    // changed.
    nested.steps[1].tree = tree::kDelegations;
    t.add("a delegators tree inside an asset", "verify_asset_balance_proof",
          asset_args("7", p.holder, proof(nested)), {error("tree 100 is not inside tree 10")});
    StateProof three = s.prove_asset_balance(p.asset, p.holder);
    three.steps.push_back(three.steps[1]);
    t.add("three steps", "verify_asset_balance_proof", asset_args("7", p.holder, proof(three)),
          {error("a state proof has one or two steps")});
    StateProof twelve = s.prove_account(p.full_at);
    twelve.sections.pop_back();
    // The state root is recomputed from the twelve roots, and a header of its own carries it.
    // Otherwise the comparison of state roots would refuse the proof before the number of sections
    // was noticed.
    twelve.state_root = state_root_of(twelve.sections);
    const Anchor at12 = anchor(l, 201, twelve.state_root);
    t.add("twelve section roots", "verify_account_proof",
          args(at12, p.full_at.to_hex(), proof_text(twelve, at12.h)),
          {error("a state proof carries 13 section roots")});
  }

  t.comment("leaves and walks that no ledger writes, in trees of their own");
  const Address who = p.full_at;
  const Bytes leaf = account_leaf_bytes(p.full);
  // Adds a case from a tree of one leaf. `change` runs before the header is made, so a change of
  // the state root is carried into the header; one that touches only the step leaves it claiming
  // something the root does not support. The height 300 + count() differs from case to case.
  const auto crafted = [&](std::string_view label, uint8_t tag, std::string fn, std::string key, ByteView k,
                           const Bytes& value, json::Value::Member expect,
                           const std::function<void(StateProof&)>& change = {}) {
    StateProof sp = one_leaf(tag, k, value);
    if (change) change(sp);
    const Anchor an = anchor(l, 300 + t.count(), sp.state_root);
    t.add(label, fn, args(an, key, proof_text(sp, an.h)), {std::move(expect)});
  };
  Bytes longer = leaf;
  // The extra byte is part of the value that was hashed, so the proof itself holds and the refusal
  // comes from decoding the leaf. The same goes for the four other account leaves edited here.
  longer.push_back(0);
  crafted("an account leaf with a byte more", tree::kAccounts, "verify_account_proof", who.to_hex(),
          who.bytes, longer, error("trailing bytes in encoding"));
  Bytes flag = account_leaf_bytes(types::Account{});
  // Offset 16 is the first option flag, that of the key, which may be 0 or 1.
  flag[16] = 2;
  crafted("an option flag of 2", tree::kAccounts, "verify_account_proof", who.to_hex(), who.bytes, flag,
          error("bad option flag"));
  Bytes count = leaf;
  // The sum is 1335: the 16 bytes before the key's flag, that flag, the algorithm id, four bytes
  // ahead of the key, the 1312 bytes of an ML-DSA-44 public key, and the safety's flag. It holds
  // only for a leaf with such a key and a safety record.
  count[16 + 1 + 1 + 4 + 1312 + 1] = 0xff;
  crafted("a guardian count beyond the leaf", tree::kAccounts, "verify_account_proof", who.to_hex(),
          who.bytes, count, error("bad count"));
  Bytes utf8 = leaf;
  // The name comes last in the leaf, so this replaces the 'e' of "alice". 0xc3 opens a two-byte
  // sequence, and no second byte follows.
  utf8.back() = 0xc3;
  crafted("a name that is not UTF-8", tree::kAccounts, "verify_account_proof", who.to_hex(), who.bytes, utf8,
          error("bad utf-8"));
  Bytes alg = leaf;
  alg[17] = 3;
  crafted("a key of an unknown algorithm", tree::kAccounts, "verify_account_proof", who.to_hex(), who.bytes,
          alg, error("unknown or disabled algorithm id 0x03"));
  crafted("a name's value of five bytes", tree::kNames, "verify_name_proof", "bob", as_bytes("bob"),
          Bytes{1, 2, 3, 4, 5}, error("a name's value is an address"));
  const Bytes any = account_leaf_bytes(types::Account{});
  // A value is still claimed, but without a leaf the step describes an empty place in the tree.
  crafted("a present value without its leaf", tree::kAccounts, "verify_account_proof", who.to_hex(),
          who.bytes, any, error("the proof shows the key is absent"),
          [](StateProof& sp) { sp.steps[0].proof.leaf.reset(); });
  crafted("a present value at another key's leaf", tree::kAccounts, "verify_account_proof", who.to_hex(),
          who.bytes, any, error("the proof ends at another key's leaf"),
          [](StateProof& sp) { sp.steps[0].proof.leaf->path[0] ^= 1; });
  // The leaf keeps the hash of the old value, so the two disagree before the root is even
  // computed.
  crafted("another value than the leaf's", tree::kAccounts, "verify_account_proof", who.to_hex(), who.bytes,
          any, error("the value does not match the proven leaf"),
          [](StateProof& sp) { (*sp.steps[0].value)[0] ^= 1; });
  // A step without a value claims absence. The leaf it shows is the asked key's own, which proves
  // the opposite.
  crafted("an absence claimed at the key's own leaf", tree::kAccounts, "verify_account_proof", who.to_hex(),
          who.bytes, any, error("the proof shows the key is present"),
          [](StateProof& sp) { sp.steps[0].value.reset(); });
  // With no siblings the single leaf is the whole tree, so it lies on the path of every key.
  // Finding who's leaf there proves that nobody has none.
  crafted("an absence shown by another key's leaf", tree::kAccounts, "verify_account_proof",
          p.nobody.to_hex(), who.bytes, any, want_text("null"), [&](StateProof& sp) {
            sp.steps[0].key.assign(p.nobody.bytes.begin(), p.nobody.bytes.end());
            sp.steps[0].value.reset();
          });
  // Without a leaf the walk starts from an empty place and arrives at the empty root, but this
  // section holds who's leaf.
  crafted("an absence with no leaf in a tree that has one", tree::kAccounts, "verify_account_proof",
          p.nobody.to_hex(), who.bytes, any, error("the proof does not lead to the root"),
          [&](StateProof& sp) {
            sp.steps[0].key.assign(p.nobody.bytes.begin(), p.nobody.bytes.end());
            sp.steps[0].value.reset();
            sp.steps[0].proof.leaf.reset();
          });
  // Clearing the sections makes the same claim true. The state root has to be recomputed with
  // them, and crafted() then builds the header on the new one.
  crafted("an absence with no leaf in an empty tree", tree::kAccounts, "verify_account_proof",
          p.nobody.to_hex(), who.bytes, any, want_text("null"), [&](StateProof& sp) {
            sp.sections.assign(StateProof::kSections, Hash{});
            sp.state_root = state_root_of(sp.sections);
            sp.steps[0].key.assign(p.nobody.bytes.begin(), p.nobody.bytes.end());
            sp.steps[0].value.reset();
            sp.steps[0].proof.leaf.reset();
          });
  crafted("another leaf off the key's path", tree::kAccounts, "verify_account_proof", p.nobody.to_hex(),
          who.bytes, any, error("the other leaf is not on this key's path"), [&](StateProof& sp) {
            const Hash mine = smt_path(tree::kAccounts, p.nobody.bytes);
            sp.steps[0].key.assign(p.nobody.bytes.begin(), p.nobody.bytes.end());
            sp.steps[0].value.reset();
            sp.steps[0].proof.leaf->path = mine;
            // One sibling puts the leaf a level below the root, so it must share the first bit
            // with the asked key. Flipping the top bit sends it to the other side, where it says
            // nothing about this key.
            sp.steps[0].proof.leaf->path[0] ^= 0x80;
            sp.steps[0].proof.siblings.push_back(Hash{});
          });
  // A path has 256 bits, so no walk can be longer than 256 siblings.
  crafted("257 siblings", tree::kAccounts, "verify_account_proof", who.to_hex(), who.bytes, any,
          error("proof too long"), [](StateProof& sp) { sp.steps[0].proof.siblings.assign(257, Hash{}); });
  {
    // An asset whose balances tree holds a value of seven bytes.
    const Bytes seven{1, 2, 3, 4, 5, 6, 7};
    const Hash holder_path = smt_path(tree::kBalances, p.holder.bytes);
    // The asset leaf is encoded field by field, because the ledger's own record could not hold a
    // balance of seven bytes. The first of the two hashes at the end is the root of the one-leaf
    // balances tree, which ties the second step to the first.
    Enc e;
    e.addr(p.full_at).str("Odd").str("ODD").u8(0).str("").boolean(false).boolean(false);
    for (int i = 0; i < 8; ++i) e.u64(0);
    e.hash32(smt::leaf_hash(holder_path, crypto::sha3(seven))).hash32(Hash{});
    const Bytes asset_leaf = e.finish();
    const auto id = KeyTraits<uint64_t>::bytes(9);
    // The first step proves the asset in the assets section. The second needs no siblings either,
    // its tree having one leaf. Both hold, so only the length of the balance remains to be
    // refused.
    StateProof sp = one_leaf(tree::kAssets, id, asset_leaf);
    sp.steps.push_back(ProofStep{tree::kBalances, Bytes(p.holder.bytes.begin(), p.holder.bytes.end()), seven,
                                 SmtProof{{}, SmtLeaf{holder_path, crypto::sha3(seven)}}});
    const Anchor an = anchor(l, 400, sp.state_root);
    t.add("a balance of seven bytes", "verify_asset_balance_proof",
          {want(an.trusted), want(an.header), want("9"), want(p.holder.to_hex()), want(proof_text(sp, an.h))},
          {error("a balance is 8 bytes")});
  }
}

// -------------------------------------------------------------------- keys

void key_cases(Table& t) {
  t.comment("key files: the address, the self-test and its refusals");
  const KeyPair& k = v(1);
  const std::string file = key_file_text(k, json::Layout::compact);
  const std::string address = k.address().to_hex();
  t.add("address", "address", {want(file)}, {want_text(address)});
  t.add("check_key", "check_key", {want(file)}, {want_text(address)});
  t.add("account_key_of", "account_key_of", {want(file)},
        {want_text(fmt::format(R"({{"alg":"ml-dsa44","pubkey":"{}"}})", hex::encode(k.public_key)))});
  // The first two hex digits are the address's id byte; what follows is the hash of the key.
  t.add("account_key_hash is the address without its id byte", "account_key_hash",
        {want(fmt::format(R"({{"alg":"ml-dsa44","pubkey":"{}"}})", hex::encode(k.public_key)))},
        {want_text(address.substr(2))});
  t.add("display_address on the main network", "display_address", {want(address), want("quorveler-1")},
        {want_text(k.address().to_bech32("qvlr"))});
  // Each half is well formed but they come from different pairs, so only the self-test can tell.
  KeyPair other = k;
  other.public_key = v(2).public_key;
  t.add("another key's public part", "check_key", {want(key_file_text(other, json::Layout::compact))},
        {error("the secret key does not match the public key")});
  KeyPair shorter = k;
  shorter.public_key.pop_back();
  t.add("a public key a byte short", "check_key", {want(key_file_text(shorter, json::Layout::compact))},
        {error("the public key has the wrong length for MlDsa44")});
  // The same damaged file that check_key refuses still yields an address, simply derived from the
  // bytes present. An address from this call is no evidence that the key works.
  t.add("address does not run the self-test", "address",
        {want(key_file_text(shorter, json::Layout::compact))},
        {want_text(Address::from_pubkey(1, shorter.public_key).to_hex())});
  KeyPair secret = k;
  secret.secret_key.resize(secret.secret_key.size() - 1);
  t.add("a secret key a byte short", "check_key", {want(key_file_text(secret, json::Layout::compact))},
        {error("bad sk len")});
  // A fixed seed gives the same key on each run, and so the same table.
  crypto::mldsa::Seed xi{};
  xi.fill(65);
  crypto::mldsa::Keys k65 = crypto::mldsa::keygen_internal(crypto::mldsa::ParamSet::MlDsa65, xi);
  const KeyPair p65{Alg::MlDsa65, std::move(k65.public_key), std::move(k65.secret_key)};
  t.add("an ML-DSA-65 key", "check_key", {want(key_file_text(p65, json::Layout::compact))},
        {want_text(p65.address().to_hex())});
  // Round brackets: sixteen bytes of value 16. Braces would make a list of two bytes. The same
  // seed serves for all three inputs of the key generation.
  const Bytes seed(16, 16);
  auto slh = crypto::slhdsa::keygen(seed, seed, seed);
  if (!slh.ok()) fault("SLH-DSA keys");
  const KeyPair pslh{Alg::SlhDsaSha2_128s, slh->public_key, std::move(slh->secret_key)};
  t.add("an SLH-DSA key's address", "address", {want(key_file_text(pslh, json::Layout::compact))},
        {want_text(pslh.address().to_hex())});
}

// The benchmark's inputs: light_verify's five texts and its two times, for
// the next block and for a skip of 49 blocks to a set of which a third is
// new.
void bench_inputs(const std::string& path) {
  std::vector<KeyPair> ks;
  // 66 keys, numbered from 100 and so apart from those of the cases. The signer lists below point
  // into this vector, which must not grow once they are filled.
  for (uint32_t n = 100; n < 166; ++n) ks.push_back(testkit::light::validator_key(n, Alg::MlDsa65));
  Set vset, wset;
  for (size_t i = 0; i < 50; ++i) vset.push_back(entry(ks[i], 1000));
  // Keys 16 to 65. The sets share keys 16 to 49, that is 34 of 50 at equal weight, or 68 percent,
  // just over two thirds; 16 are new.
  for (size_t i = 16; i < 66; ++i) wset.push_back(entry(ks[i], 1000));
  std::vector<const KeyPair*> v_signers, w_signers;
  for (size_t i = 0; i < 50; ++i) v_signers.push_back(&ks[i]);
  for (size_t i = 16; i < 66; ++i) w_signers.push_back(&ks[i]);
  const BlockHeader h0 = header(1000, crypto::sha3(as_bytes("block 999")), kT0, vset, vset);
  const BlockHeader h1 = header(1001, h0.hash(), kT0 + 1000, vset, vset);
  const BlockHeader h50 = header(1049, crypto::sha3(as_bytes("block 1048")), kT0 + 49'000, wset, wset);
  const std::string trusted = text(trusted_at(h0, vset));
  std::vector<json::Value::Member> m;
  // Gives the five texts in light_verify's order, with `s` as both the signing and the next set.
  // Both inputs start from the same trusted header at height 1000.
  const auto inputs = [&](const BlockHeader& h, const Commit& c, const Set& s) {
    return json::Value(std::vector<json::Value>{json::Value(trusted), json::Value(text(h)),
                                                json::Value(text(c)), json::Value(text(s)),
                                                json::Value(text(s))});
  };
  m.push_back({"next", inputs(h1, commit(h1, v_signers), vset)});
  // Height 1049 is not adjacent to 1000, so its made-up parent plays no part and the trusted set's
  // signatures have to be weighed as well.
  m.push_back({"skip", inputs(h50, commit(h50, w_signers), wset)});
  m.push_back({"now_ms", json::Value(kT0 + 60'000)});
  m.push_back({"trusting_period_ms", json::Value(kPeriod)});
  std::ofstream out(path, std::ios::trunc);
  out << json::write(json::Value(std::move(m))) << '\n';
  if (!out) fault("cannot write " + path);
}

}  // namespace
}  // namespace qvl::wallet::cases

int main(int argc, char** argv) {
  using namespace qvl::wallet::cases;
  if (argc == 3 && std::string_view(argv[1]) == "--bench") {
    bench_inputs(argv[2]);
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.jsonl | --bench OUT.json\n", argv[0]);
    return 2;
  }
  Table t(argv[1]);
  // The light-client cases come first because the proof cases build their headers with the
  // validator set returned here.
  const Light l = light_cases(t);
  proof_cases(t, l);
  key_cases(t);
  std::printf("%zu cases written to %s\n", t.count(), argv[1]);
  return 0;
}

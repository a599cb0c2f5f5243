// The HTLC settlement index: how each contract ended, and the claims made
// with each hash lock, for wallets after the contract left the state.
#include <charconv>

#include "crypto/sha256.h"
#include "store/io.h"
#include "store/store.h"
#include "util/hex.h"

namespace qvl::store {

namespace {

std::string htlc_dir(const Store& s) { return join(s.dir, "htlc"); }

// write_atomic with the file named in its error.
Status write_index(FileSystem& fs, const std::string& p, std::string_view text) {
  return write_atomic(fs, p, as_bytes(text)).context("cannot write HTLC index file {}", p);
}

// Absent, unreadable and oversized files all come back as nullopt, so callers treat each of them
// as having no entry.
std::optional<std::string> read_small(const Store& s, const std::string& p) {
  auto text = read_whole(*s.fs, p, kMaxSmallFileBytes);
  if (!text.ok()) return std::nullopt;
  return std::move(text).value();
}

}  // namespace

// Stops at the first failed write, leaving the files written so far. Indexing the same block again
// is harmless: settlement files are replaced under the same names, and claims already listed are
// skipped.
Status Store::index_htlc_settlements(const types::Block& block, const Hash& genesis_hash) const {
  const std::string from = join(htlc_dir(*this), "indexed_from");
  // Written once, with the first height indexed, and then left alone; htlc_indexed_from() reads it
  // back.
  if (!can_query(*fs, from)) QVL_TRY(write_index(*fs, from, std::to_string(block.header.height)));
  for (const types::Tx& tx : block.txs) {
    const auto* claim = std::get_if<types::HtlcClaim>(&tx.kind);
    const auto* refund = std::get_if<types::HtlcRefund>(&tx.kind);
    if (!claim && !refund) continue;
    Settlement s;
    s.height = block.header.height;
    // Exactly one of the two pointers is set here, since a variant holds one kind and others were
    // skipped.
    s.id = claim ? claim->id : refund->id;
    s.status = claim ? "claimed" : "refunded";
    if (claim) s.preimage = claim->preimage;
    s.time_ms = block.header.timestamp_ms;
    s.tx_hash = tx.id(genesis_hash);
    // Ids are padded to 12 digits, so 42 becomes 000000000042.json; longer ids are not cut.
    // htlc_settlement() must use the same format.
    QVL_TRY(write_index(*fs, join(htlc_dir(*this), fmt::format("{:012}.json", s.id)), json::to_text(s)));
    if (!claim) continue;

    // Contracts locked with the same hash share one file, which is why it holds a list.
    const std::string hp =
        join(htlc_dir(*this), "hash-" + hex::encode(crypto::sha256(claim->preimage)) + ".json");
    // A missing, unreadable or damaged list starts again empty: the index
    // is a convenience that only grows, never a source of truth.
    std::vector<json::Value> claims;
    if (auto text = read_small(*this, hp)) {
      auto v = json::parse(*text);
      if (v.ok() && v->is_array()) claims.assign(v->as_array().begin(), v->as_array().end());
    }
    bool present = false;
    for (const json::Value& c : claims) {
      // Entries that do not parse as a ClaimEntry match nothing, but they stay in the list and are
      // written back.
      auto entry = json::from_value<ClaimEntry>(c);
      if (entry.ok() && entry->id == s.id) present = true;
    }
    if (present) continue;
    claims.push_back(json::to_value(ClaimEntry{s.height, s.id, claim->preimage}));
    QVL_TRY(write_index(*fs, hp, json::write(json::Value(std::move(claims)))));
  }
  return {};
}

std::optional<uint64_t> Store::htlc_indexed_from() const {
  auto text = read_small(*this, join(htlc_dir(*this), "indexed_from"));
  if (!text) return std::nullopt;
  // A view into `text`, which has to stay alive until the number is parsed.
  std::string_view t = *text;
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!t.empty() && space(t.front())) t.remove_prefix(1);
  while (!t.empty() && space(t.back())) t.remove_suffix(1);
  // from_chars() accepts no plus sign, so one is removed here: "+12\n" reads as 12, while "++12"
  // and "-12" are rejected.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Overflow sets `ec`, and the check on `end` refuses trailing characters such as the x in "12x".
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<json::Value> Store::htlc_settlement(uint64_t id) const {
  auto text = read_small(*this, join(htlc_dir(*this), fmt::format("{:012}.json", id)));
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

std::optional<std::vector<json::Value>> Store::htlc_claims_by_hash(std::string_view hash_text) const {
  // A SHA-256 hash is 32 bytes, hence 64 hex digits.
  if (hash_text.size() != 64) return std::nullopt;
  std::string lower(hash_text);
  for (char& c : lower) {
    // Upper case is folded first, so either spelling finds the same file, and the name is built
    // from hex digits alone.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  auto text = read_small(*this, join(htlc_dir(*this), "hash-" + lower + ".json"));
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  // A damaged list gives nullopt, just like a missing one; an empty array gives an empty vector.
  if (!v.ok() || !v->is_array()) return std::nullopt;
  return std::vector<json::Value>(v->as_array().begin(), v->as_array().end());
}

}  // namespace qvl::store

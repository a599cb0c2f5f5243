// Block files: a final block with its commit, one file per height, and the
// compaction that stores a commit's signatures only once.
//
// Block h+1 carries in its `last_commit` a commit for block h, with mostly
// the same signatures as block h's own commit. Once h+1 is stored, block h's
// commit is rewritten as references into that list ("refs"): each signature
// is either {"next": i}, entry i of block h+1's last commit, or {"own": sig}
// when block h+1 does not carry it. Loading block h rebuilds the complete
// commit from block h+1; the highest height is always stored "full".
//
// JSON (compact; keys of records in this order; readers accept any order,
// skip unknown keys and name a missing or duplicate one):
//   BlockFile     {"block": Block, "commit": StoredCommit}
//   StoredCommit  {"full": Commit} or
//                 {"refs": {"round": u32, "block_hash": hex, "sigs": [SigRef]}}
//   SigRef        {"next": u32} or {"own": CommitSig}
//   StoredBlock   {"block": Block, "commit": Commit}  (legacy block files,
//                 and what a load hands out)
// A one-key form object with another key, no key or a second key is refused.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.h"
#include "types/block.h"
#include "types/commit.h"

namespace qvl::store {

struct SigRef {
  std::variant<uint32_t, types::CommitSig> ref;  // "next" index or "own" signature
  bool operator==(const SigRef&) const = default;
};

struct RefsCommit {
  uint32_t round = 0;
  Hash block_hash{};
  std::vector<SigRef> sigs;
  bool operator==(const RefsCommit&) const = default;
};

struct StoredCommit {
  std::variant<types::Commit, RefsCommit> form;  // "full" or "refs"
  bool full() const { return form.index() == 0; }
  bool operator==(const StoredCommit&) const = default;
};

struct BlockFile {
  types::Block block;
  StoredCommit commit;
  bool operator==(const BlockFile&) const = default;
};

struct StoredBlock {
  types::Block block;
  types::Commit commit;
  bool operator==(const StoredBlock&) const = default;
};

// The compaction of one commit's signatures against the next block's last
// commit: for each old signature in order, the first index in `next` with
// the same validator and byte-equal signature, else the signature itself.
std::vector<SigRef> to_refs(std::span<const types::CommitSig> old_sigs,
                            std::span<const types::CommitSig> next);

namespace detail {

// The codec of a std::variant written as an object with exactly one key that
// names its alternative ({"full": ...}); each alternative with its default
// codec.
template <typename... A>
struct OneKeyCodec {
  using value_type = std::variant<A...>;
  std::string_view type_name;
  std::array<std::string_view, sizeof...(A)> names;

  Status read(json::Reader& r, value_type& out) const {
    QVL_TRY(r.begin_object(type_name));
    bool more = false;
    std::string_view name;
    QVL_TRY(r.next_member(more, name));
    if (!more) return json::invalid_length(0, expectation());
    size_t index = names.size();
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) index = i;
    }
    if (index == names.size()) return json::unknown_variant(name, names.data(), names.size());
    QVL_TRY(read_alt(r, out, index, std::index_sequence_for<A...>{}));
    QVL_TRY(r.next_member(more, name));
    if (more) return json::invalid_length(2, expectation());
    return {};
  }
  void write(json::Writer& w, const value_type& v) const {
    w.begin_object();
    w.key(names[v.index()]);
    std::visit([&](const auto& alt) { json::codec_of<std::decay_t<decltype(alt)>>.write(w, alt); }, v);
    w.end_object();
  }

 private:
  std::string expectation() const { return fmt::format("{} as an object with one key", type_name); }
  template <size_t... I>
  Status read_alt(json::Reader& r, value_type& out, size_t index, std::index_sequence<I...>) const {
    Status s;
    ((index == I ? (void)(s = read_one<I>(r, out)) : (void)0), ...);
    return s;
  }
  template <size_t I>
  Status read_one(json::Reader& r, value_type& out) const {
    using T = std::variant_alternative_t<I, value_type>;
    T alt{};
    QVL_TRY(json::codec_of<T>.read(r, alt));
    out = std::move(alt);
    return {};
  }
};

// A record of one member, written as that member's value alone.
template <typename T, auto Member, typename C>
struct SoleMemberCodec {
  using value_type = T;
  C inner;
  Status read(json::Reader& r, T& out) const { return inner.read(r, out.*Member); }
  void write(json::Writer& w, const T& v) const { inner.write(w, v.*Member); }
};

}  // namespace detail

constexpr auto json_codec(SigRef*) {
  using C = detail::OneKeyCodec<uint32_t, types::CommitSig>;
  return detail::SoleMemberCodec<SigRef, &SigRef::ref, C>{C{"SigRef", {"next", "own"}}};
}
constexpr auto json_codec(RefsCommit*) {
  using namespace json;
  return record<RefsCommit>("RefsCommit", field("round", &RefsCommit::round),
                            field("block_hash", &RefsCommit::block_hash, json::hex32),
                            field("sigs", &RefsCommit::sigs));
}
constexpr auto json_codec(StoredCommit*) {
  using C = detail::OneKeyCodec<types::Commit, RefsCommit>;
  return detail::SoleMemberCodec<StoredCommit, &StoredCommit::form, C>{C{"StoredCommit", {"full", "refs"}}};
}
constexpr auto json_codec(BlockFile*) {
  using namespace json;
  return record<BlockFile>("BlockFile", field("block", &BlockFile::block),
                           field("commit", &BlockFile::commit));
}
constexpr auto json_codec(StoredBlock*) {
  using namespace json;
  return record<StoredBlock>("StoredBlock", field("block", &StoredBlock::block),
                             field("commit", &StoredBlock::commit));
}

}  // namespace qvl::store

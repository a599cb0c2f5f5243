// Vector operations of the sparse Merkle tree: key paths, roots after
// batches of changes, proof walks and proof checks.
//
// Text forms (all bytes in hex, the tag in decimal):
//   smt_path    TAG:KEY                          -> path
//   smt_root    TAG|BATCH|BATCH...               -> root
//   smt_prove   TAG|BATCH|KEY                    -> PROOF
//   smt_verify  ROOT|TAG|KEY|VALUE|PROOF         -> ok, or the checker's message
// A BATCH is `;`-separated changes KEY=VALUE (set the leaf bytes) or KEY=-
// (delete); an empty BATCH changes nothing. VALUE `-` in smt_verify claims
// absence. PROOF is SIBLINGS|LEAF: the siblings comma-separated, root
// first (empty for none), and the leaf as PATH:VALUE_HASH or `null`.
#include <algorithm>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "ops.h"
#include "smt/proof.h"
#include "smt/smt_path.h"
#include "smt/tree.h"
#include "util/hex.h"
#include "util/u128.h"

namespace qvl::ops {
namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    const size_t next = s.find(sep, at);
    out.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

Result<uint8_t> parse_tag(std::string_view s) {
  auto v = parse_u64(s);
  if (!v || *v > 255) return Error("a tag is a number from 0 to 255");
  return static_cast<uint8_t>(*v);
}

Result<Hash> parse_hash(std::string_view s) {
  QVL_ASSIGN(Bytes b, hex::decode(s));
  if (b.size() != 32) return Error("expected 32 bytes");
  Hash h;
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

Result<std::vector<smt::Item>> parse_batch(uint8_t tag, std::string_view batch) {
  std::vector<smt::Item> items;
  if (batch.empty()) return items;
  for (std::string_view change : split(batch, ';')) {
    const size_t eq = change.find('=');
    if (eq == std::string_view::npos) return Error("a change is KEY=VALUE or KEY=-");
    QVL_ASSIGN(Bytes key, hex::decode(change.substr(0, eq)));
    smt::Item item;
    item.path = smt_path(tag, key);
    const std::string_view value = change.substr(eq + 1);
    if (value != "-") {
      QVL_ASSIGN(Bytes v, hex::decode(value));
      item.value_hash = crypto::sha3(v);
      item.present = true;
    }
    items.push_back(item);
  }
  std::sort(items.begin(), items.end(), [](const smt::Item& a, const smt::Item& b) { return a.path < b.path; });
  for (size_t i = 1; i < items.size(); ++i)
    if (items[i - 1].path == items[i].path) return Error("a batch names a key twice");
  return items;
}

Result<smt::NodeRef> apply_batches(uint8_t tag, const std::vector<std::string_view>& batches) {
  smt::NodeRef root;
  for (std::string_view b : batches) {
    QVL_ASSIGN(auto items, parse_batch(tag, b));
    root = smt::update(root, 0, items);
  }
  return root;
}

std::string proof_text(const SmtProof& p) {
  std::string out;
  for (size_t i = 0; i < p.siblings.size(); ++i) {
    if (i > 0) out += ',';
    out += hex::encode(p.siblings[i]);
  }
  out += '|';
  out += p.leaf ? hex::encode(p.leaf->path) + ":" + hex::encode(p.leaf->value_hash) : "null";
  return out;
}

Result<SmtProof> parse_proof(std::string_view siblings, std::string_view leaf) {
  SmtProof p;
  if (!siblings.empty())
    for (std::string_view s : split(siblings, ',')) {
      QVL_ASSIGN(Hash h, parse_hash(s));
      p.siblings.push_back(h);
    }
  if (leaf != "null") {
    const size_t colon = leaf.find(':');
    if (colon == std::string_view::npos) return Error("a leaf is PATH:VALUE_HASH or null");
    QVL_ASSIGN(Hash path, parse_hash(leaf.substr(0, colon)));
    QVL_ASSIGN(Hash vh, parse_hash(leaf.substr(colon + 1)));
    p.leaf = SmtLeaf{path, vh};
  }
  return p;
}

Register smt_path_op("smt_path", [](std::string_view in) -> Result<std::string> {
  const size_t colon = in.find(':');
  if (colon == std::string_view::npos) return Error("expected TAG:KEY");
  QVL_ASSIGN(uint8_t tag, parse_tag(in.substr(0, colon)));
  QVL_ASSIGN(Bytes key, hex::decode(in.substr(colon + 1)));
  return hex::encode(smt_path(tag, key));
});

Register smt_root_op("smt_root", [](std::string_view in) -> Result<std::string> {
  auto parts = split(in, '|');
  QVL_ASSIGN(uint8_t tag, parse_tag(parts[0]));
  QVL_ASSIGN(smt::NodeRef root, apply_batches(tag, {parts.begin() + 1, parts.end()}));
  return hex::encode(smt::root_hash(root));
});

Register smt_prove_op("smt_prove", [](std::string_view in) -> Result<std::string> {
  auto parts = split(in, '|');
  if (parts.size() != 3) return Error("expected TAG|BATCH|KEY");
  QVL_ASSIGN(uint8_t tag, parse_tag(parts[0]));
  QVL_ASSIGN(smt::NodeRef root, apply_batches(tag, {parts[1]}));
  QVL_ASSIGN(Bytes key, hex::decode(parts[2]));
  return proof_text(smt::prove(root, smt_path(tag, key)));
});

Register smt_verify_op("smt_verify", [](std::string_view in) -> Result<std::string> {
  auto parts = split(in, '|');
  if (parts.size() != 6) return Error("expected ROOT|TAG|KEY|VALUE|SIBLINGS|LEAF");
  QVL_ASSIGN(Hash root, parse_hash(parts[0]));
  QVL_ASSIGN(uint8_t tag, parse_tag(parts[1]));
  QVL_ASSIGN(Bytes key, hex::decode(parts[2]));
  std::optional<Bytes> value;
  if (parts[3] != "-") {
    QVL_ASSIGN(Bytes v, hex::decode(parts[3]));
    value = std::move(v);
  }
  QVL_ASSIGN(SmtProof proof, parse_proof(parts[4], parts[5]));
  std::optional<ByteView> v;
  if (value) v = ByteView(*value);
  QVL_TRY(proof.verify(root, tag, key, v));
  return std::string("ok");
});

}  // namespace
}  // namespace qvl::ops

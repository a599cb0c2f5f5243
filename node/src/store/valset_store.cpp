// Validator sets by hash: written once, never changed.
#include "store/io.h"
#include "store/store.h"
#include "store/stored.h"
#include "util/hex.h"

namespace qvl::store {

Status Store::save_valset(std::span<const types::ValidatorEntry> entries) const {
  const std::string p = join(dir, "valsets/" + hex::encode(types::validators_hash(entries)) + ".json");
  // The file name is the hash of the set itself, so a file already at this path stands for the
  // same entries and a repeated save writes nothing.
  if (can_query(*fs, p)) return {};
  std::string text;
  json::append_text(text, std::vector<types::ValidatorEntry>(entries.begin(), entries.end()));
  return write_atomic(*fs, p, as_bytes(text)).context("cannot write validator set {}", p);
}

Result<std::optional<std::vector<types::ValidatorEntry>>> Store::load_valset(
    std::string_view hash_text) const {
  using Set = std::vector<types::ValidatorEntry>;
  bool hex_ok = hash_text.size() == 64;
  // The file name is built in lowercase, so "AB" and "ab" must lead to one path. Checking every
  // character as well as the length keeps separators and dots out of that path.
  std::string lower(hash_text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) hex_ok = false;
  }
  if (!hex_ok) return Error("validator set hash must be 64 hex characters");
  const std::string p = join(dir, "valsets/" + lower + ".json");
  // A set that was never saved is an ordinary outcome, returned as nullopt; a file that is there
  // but cannot be read or parsed is an error.
  if (!can_query(*fs, p)) return std::optional<Set>();
  QVL_ASSIGN(std::string text,
             read_whole(*fs, p, kMaxSmallFileBytes).context("cannot read validator set {}", p));
  QVL_ASSIGN(Set set, parse_stored<Set>(text).context("reading validator set {}", p));
  return std::optional<Set>(std::move(set));
}

}  // namespace qvl::store

/*
 * Turns parsed arguments into signed, merged or checked JSON records, and passes the set-up
 * subcommands on to the tools module. The signing commands load a key, build a record holding one
 * signature and print it; the merging commands fold such records into the file INTO; the verifying
 * commands read and report without writing. JSON records come in through read_record and release
 * files through read_release_file, both of which turn a low-level error into a Failure naming the
 * path. Nothing is kept in memory between calls, so INTO on disk is what links one merge to the
 * next.
 */
#include "main/setup_commands.h"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <vector>

#include "checkpoint/checkpoint.h"
#include "crypto/keypair.h"
#include "json/json.h"
#include "json/scan.h"
#include "main/args.h"
#include "main/json_file.h"
#include "main/node_client.h"
#include "release/release.h"
#include "tools/airdrop.h"
#include "tools/airdrop_files.h"
#include "tools/audit.h"
#include "tools/files.h"
#include "tools/genesis_mainnet.h"
#include "tools/node_setup.h"
#include "types/header.h"
#include "types/key_file.h"
#include "util/file.h"
#include "util/hex.h"

namespace qvl::cli {

namespace {

// A file read whole and parsed as T, `what` the file is meant to be ("a
// checkpoint list"). Every failure names the file: a merge or a check
// reads several (decision 470).
template <typename T>
Result<T, Failure> read_record(const std::string& path, std::string_view what) {
  Result<std::string> text = tools::read_text(path);
  if (!text.ok()) return fails("cannot read {}: {}", path, text.error().message());
  json::ReadResult<T> r = json::from_text<T>(*text);
  if (!r.ok()) return not_a(path, what, r.error().text());
  return std::move(r).value();
}

// Carries a tool's status over to the dispatcher's type; an empty Outcome means success.
Outcome done(const Status& s) {
  if (!s.ok()) return Failure(s.error());
  return {};
}

// A tool's failure to reach the node, with the client's reason as the
// cause, as the node client reports it for every other subcommand.
Outcome tool_outcome(const Status& s, std::string_view rpc) {
  // The client's text is one string, "cannot reach node at RPC: reason". It is split here into a
  // headline and a cause, so that "connection refused" after the colon becomes the cause on its
  // own.
  if (s.ok()) return {};
  const std::string unreachable = fmt::format("cannot reach node at {}", rpc);
  const std::string& m = s.error().message();
  // rfind with position 0 matches only at the start of the message. Both the io code and this
  // exact prefix are needed, since a tool can also fail on a local file, and such an error must
  // pass through whole.
  if (s.error().code() == ErrorCode::io && m.rfind(unreachable + ": ", 0) == 0) {
    // The 2 skips the colon and the space after the prefix.
    return Failure(unreachable, {m.substr(unreachable.size() + 2)});
  }
  return Failure(s.error());
}

void print_line(const std::string& line) { std::cout << line << "\n"; }

// Release files are hashed whole in memory; installers run to hundreds of
// megabytes, so their bound is far above that of the JSON inputs.
constexpr size_t kMaxReleaseFileBytes = size_t{4} << 30;

// Returns the raw bytes in a string, unparsed, because the digest is taken over the exact content.
// The limit of 4 GiB is passed on to the reader.
Result<std::string, Failure> read_release_file(const std::string& path) {
  Result<std::string> content = files::read_file<std::string>(path, kMaxReleaseFileBytes);
  if (!content.ok()) return fails("cannot read {}: {}", path, content.error().message());
  return std::move(content).value();
}

}  // namespace

// Drops the directories, so "dist/app.bin" is recorded as "app.bin" and signer and verifier may
// keep the file in different places.
std::optional<std::string> release_file_name(std::string_view path) {
  const std::string name = std::filesystem::path(path).filename().string();
  // filename() is empty for "a/" and gives ".." for "x/..", so both forms have to be refused after
  // the split.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The name goes into a JSON record, whose strings must be valid UTF-8, while a path may hold
  // other bytes.
  if (!json::scan::valid_utf8(name)) return std::nullopt;
  return name;
}

// ------------------------------------------------------------ checkpoints

Outcome checkpoint_sign(const Cmd& cmd) {
  // The key is loaded before the node is asked, so a bad key file ends the command without any
  // request.
  Result<KeyPair, Failure> key = load_key(cmd.text("key"));
  if (!key.ok()) return key.error();
  const uint64_t height = cmd.num("height");
  const std::string& rpc = cmd.text("rpc");
  Result<json::Value, Failure> answer = get(rpc, fmt::format("/header/{}", height));
  if (!answer.ok()) return answer.error();
  const json::Value* header_v = answer->find("header");
  // When the answer has no header, the reader gets a default Value instead, which keeps a null
  // pointer from being dereferenced.
  json::ReadResult<types::BlockHeader> header =
      json::from_value<types::BlockHeader>(header_v ? *header_v : json::Value());
  if (!header.ok()) return Failure(header.error().error());
  // The hash is computed here from the parsed header. This value goes into the statement, and the
  // node's own hash serves only as a cross-check.
  const Hash block_hash = header->hash();
  const json::Value* hash_v = answer->find("hash");
  // The comparison is between strings, so the node must spell the hash exactly as hex::encode
  // does. A missing or non-string hash fails in the same way as a wrong one.
  if (!hash_v || !hash_v->is_string() || hash_v->as_string() != hex::encode(block_hash)) {
    return fails("the node's hash does not match its header");
  }
  // A matching hash shows only that the header is consistent with itself; it could still belong to
  // another block, so the height is compared separately.
  if (header->height != height) {
    return fails("the node answered with the header of height {} for height {}; refusing to sign it",
                 header->height, height);
  }
  // Apart from the height, which was just found equal, every field comes from the hashed header
  // and none from the rest of the answer.
  const checkpoint::Statement statement{header->chain_id, header->genesis_hash,         height,
                                        block_hash,       header->next_validators_hash, header->timestamp_ms};
  Result<checkpoint::OperatorSig> sig = checkpoint::sign(*key, statement);
  if (!sig.ok()) return Failure(sig.error());
  // The record starts with this operator's signature alone; checkpoint-merge is what brings the
  // records of several operators together.
  const checkpoint::SignedCheckpoint signed_checkpoint{statement, {std::move(*sig)}};
  print_line(json::to_pretty(signed_checkpoint));
  return {};
}

// Folds the signed checkpoints into the list already in INTO, one file at a time in the order
// given.
Outcome checkpoint_merge(const Cmd& cmd) {
  const std::string& into = cmd.text("into");
  std::vector<checkpoint::SignedCheckpoint> list;
  std::error_code ec;
  // A missing INTO is no error: the list starts empty and the file is created by the final write.
  if (std::filesystem::exists(into, ec)) {
    Result<std::vector<checkpoint::SignedCheckpoint>, Failure> existing =
        read_record<std::vector<checkpoint::SignedCheckpoint>>(into, "a checkpoint list");
    if (!existing.ok()) return existing.error();
    list = std::move(*existing);
  }
  for (const std::string& path : cmd.list("files")) {
    Result<checkpoint::SignedCheckpoint, Failure> one =
        read_record<checkpoint::SignedCheckpoint>(path, "a signed checkpoint");
    if (!one.ok()) return one.error();
    // The list is moved into merge and must not be read again until the result is assigned back
    // below. On failure it is lost, which does no harm because INTO has not been touched.
    Result<std::vector<checkpoint::SignedCheckpoint>> merged =
        checkpoint::merge(std::move(list), std::move(*one));
    if (!merged.ok()) return Failure(merged.error());
    list = std::move(*merged);
  }
  if (Outcome o = write_json(into, json::to_pretty(list)); !o.ok()) return o;
  print_line(fmt::format("{} checkpoints in {}", list.size(), into));
  return {};
}

// Judges each entry against the operator set and prints a line for it, then succeeds only if at
// least one entry is valid.
Outcome checkpoint_verify(const Cmd& cmd) {
  Result<checkpoint::OperatorSet, Failure> set =
      read_record<checkpoint::OperatorSet>(cmd.text("operators"), "an operator set");
  if (!set.ok()) return set.error();
  Result<std::vector<checkpoint::SignedCheckpoint>, Failure> list =
      read_record<std::vector<checkpoint::SignedCheckpoint>>(cmd.text("file"), "a checkpoint list");
  if (!list.ok()) return list.error();
  for (const checkpoint::SignedCheckpoint& entry : *list) {
    Result<uint64_t> count = checkpoint::verify(*set, entry);
    if (count.ok()) {
      print_line(fmt::format("height {}: {} of {} operators: OK", entry.statement.height, *count,
                             set->operators.size()));
    } else {
      // A bad entry is reported and the loop goes on, since one checkpoint short of signatures
      // does not spoil the others.
      print_line(fmt::format("height {}: {}", entry.statement.height, count.error().message()));
    }
  }
  // The choice is made over the whole list again, independently of the lines printed above; null
  // means that no entry qualified. The pointer is used only while the list is alive.
  const checkpoint::SignedCheckpoint* best = checkpoint::best(*set, *list);
  if (!best) return fails("no checkpoint reaches the threshold");
  print_line(fmt::format("newest valid: height {} hash {}", best->statement.height,
                         hex::encode(best->statement.block_hash)));
  return {};
}

// --------------------------------------------------------------- releases

Outcome release_sign(const Cmd& cmd) {
  Result<KeyPair, Failure> key = load_key(cmd.text("key"));
  if (!key.ok()) return key.error();
  // The file list starts empty and is filled in command-line order, each entry pairing a bare name
  // with the SHA-256 of the content.
  release::Release r{cmd.text("product"), cmd.text("version"), {}};
  for (const std::string& path : cmd.list("files")) {
    std::optional<std::string> name = release_file_name(path);
    if (!name) return fails("bad file name");
    Result<std::string, Failure> content = read_release_file(path);
    if (!content.ok()) return content.error();
    r.files.push_back({std::move(*name), release::sha256_hex(as_bytes(*content))});
  }
  Result<release::SignerSig> sig = release::sign(*key, r);
  if (!sig.ok()) return Failure(sig.error());
  // The release may be moved only now, because sign had to read it first.
  const release::SignedRelease signed_release{std::move(r), {std::move(*sig)}};
  print_line(json::to_pretty(signed_release));
  return {};
}

// Unlike a checkpoint list, INTO holds a single release, and merging adds signatures to it.
Outcome release_merge(const Cmd& cmd) {
  const std::string& into = cmd.text("into");
  std::optional<release::SignedRelease> running;
  std::error_code ec;
  if (std::filesystem::exists(into, ec)) {
    Result<release::SignedRelease, Failure> existing =
        read_record<release::SignedRelease>(into, "a signed release");
    if (!existing.ok()) return existing.error();
    running = std::move(*existing);
  }
  for (const std::string& path : cmd.list("signed")) {
    Result<release::SignedRelease, Failure> one =
        read_record<release::SignedRelease>(path, "a signed release");
    if (!one.ok()) return one.error();
    // Without an INTO file the first input is the starting point and is taken as it is; for three
    // inputs merge then runs twice.
    if (!running) {
      running = std::move(*one);
      continue;
    }
    Result<release::SignedRelease> merged = release::merge(std::move(*running), std::move(*one));
    if (!merged.ok()) return Failure(merged.error());
    running = std::move(*merged);
  }
  // Reached when INTO does not exist and no input was named; an existing INTO with no inputs is
  // simply written back.
  if (!running) return fails("nothing to merge");
  if (Outcome o = write_json(into, json::to_pretty(*running)); !o.ok()) return o;
  print_line(fmt::format("{} signatures in {}", running->sigs.size(), into));
  return {};
}

// The signatures are checked before any file, because the digests in the release mean nothing
// until enough signers stand behind them.
Outcome release_verify(const Cmd& cmd) {
  Result<release::Signers, Failure> signers =
      read_record<release::Signers>(cmd.text("signers"), "a release signer set");
  if (!signers.ok()) return signers.error();
  Result<release::SignedRelease, Failure> signed_release =
      read_record<release::SignedRelease>(cmd.text("release"), "a signed release");
  if (!signed_release.ok()) return signed_release.error();
  Result<uint64_t> count = release::verify(*signers, *signed_release);
  if (!count.ok()) return Failure(count.error());
  const release::Release& r = signed_release->release;
  print_line(fmt::format("{} {}: signed by {} of {} release signers: OK", r.product, r.version, *count,
                         signers->signers.size()));
  for (const std::string& path : cmd.list("files")) {
    const std::string name = release_file_name(path).value_or("");
    Result<std::string, Failure> content = read_release_file(path);
    if (!content.ok()) return content.error();
    // The first file that fails ends the command, so files named after it are neither read nor
    // reported.
    if (Status s = release::check_file(r, name, as_bytes(*content)); !s.ok()) return Failure(s.error());
    print_line(fmt::format("{}: matches the signed release", name));
  }
  return {};
}

// ---------------------------------------------------------- set-up tools

Outcome init_validator(const Cmd& cmd) {
  // The current time is read here and passed in, and the tool writes its report to the stream it
  // is given.
  return done(tools::init_validator(cmd.text("dir"), cmd.text("chain_id"), cmd.text("name"), cmd.num("stake"),
                                    cmd.num("faucet_coins"), cmd.flag("public_rpc"), now_ms(), std::cout));
}

Outcome init_node(const Cmd& cmd) {
  const std::optional<uint64_t> height = cmd.opt_num("checkpoint_height");
  const std::optional<std::string> hash = cmd.opt_text("checkpoint_hash");
  // The two options are valid only together or both absent: a height without a hash pins no block,
  // and a hash without a height cannot be placed.
  if (height.has_value() != hash.has_value())
    return fails("give both --checkpoint-height and --checkpoint-hash");
  std::optional<node::Checkpoint> checkpoint;
  if (height) checkpoint = node::Checkpoint{*height, *hash};
  return done(tools::init_node(cmd.text("dir"), cmd.text("genesis"), cmd.list("peers"), checkpoint,
                               cmd.flag("validator"), std::cout));
}

// The address is needed twice, by the tool to connect and by tool_outcome to recognise the message
// of a failed connection.
Outcome audit(const Cmd& cmd) {
  const std::string& rpc = cmd.text("rpc");
  return tool_outcome(tools::audit(rpc, std::cout), rpc);
}

Outcome airdrop_rules(const Cmd& cmd) { return done(tools::airdrop_template(cmd.text("out"), std::cout)); }

Outcome airdrop(const Cmd& cmd) {
  const std::string& rpc = cmd.text("rpc");
  return tool_outcome(tools::airdrop(rpc, cmd.text("rules"), cmd.text("operators"), cmd.opt_num("height"),
                                     cmd.text("out"), std::cout),
                      rpc);
}

// With no time given, genesis is set 24 hours from now: 24 × 3,600,000 ms is the 86,400,000 of
// kDay. A given time is passed on unchanged, even one in the past.
Outcome genesis_mainnet(const Cmd& cmd) {
  constexpr uint64_t kDay = 86'400'000;
  const uint64_t genesis_time = cmd.opt_num("genesis_time_ms").value_or(now_ms() + kDay);
  return done(tools::genesis_mainnet(cmd.text("chain_id"), cmd.text("airdrop"), cmd.text("rules"),
                                     cmd.text("operators"), cmd.text("foundation"),
                                     cmd.text("foundation_validator_key"), cmd.num("max_validators"),
                                     genesis_time, cmd.text("out"), std::cout));
}

}  // namespace qvl::cli

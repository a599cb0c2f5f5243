// The command line of quorveler-node: one declaration table, the parser made
// from it, and the parsed record.
//
// Every subcommand is declared once, in `commands()`, in its fixed order
// (index 0 to 51): name, variant name, one-line description, whether it
// takes the signer options, and its arguments in field order with their
// kind, value type, default and help text. The CLI11 parser, the help it
// prints and the reading of its result into a `Cmd` are all built from that
// one table, so the grammar and the reading cannot disagree.
//
// Value types are converted by the reading, after CLI11 has checked them with
// the same conversion: a number option never reaches a subcommand as text, a
// bad number is a usage error (status 2) before any subcommand runs, and a
// text argument that is not valid UTF-8 is refused likewise (paths need not
// be UTF-8).
//
// `parse_command_line` never prints and never exits: it returns either the
// parsed `Cli` or what the program must print and with which status (help
// and version: standard output, 0; no arguments at all: the root help on
// standard error, 2; a usage error: the parser's message, 2). `Cli::parse`
// does the printing and exiting for the program.
//
// Thread-safety: the table is built once, on first use, and only read after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvl::cli {

enum class ArgType : uint8_t {
  text,   // any valid UTF-8 text, as typed
  path,   // any file-system path, as typed
  u64,    // decimal, 0 to 2^64 - 1
  u32,    // decimal, 0 to 2^32 - 1
  u8,     // decimal, 0 to 255
  count,  // decimal, the machine word (64 bits here)
  flag,   // no value
};

enum class ArgKind : uint8_t {
  required,         // one value, must be given
  defaulted,        // one value, `def` when absent (shown in help)
  optional,         // one value or none
  flag,             // no value; true when given
  repeated,         // every occurrence adds one value; empty when none
  repeated_needed,  // repeated, and at least one occurrence
  positional,       // exactly one value without an option name
  positional_list,  // zero or more values without an option name
  trailing,         // every remaining word, hyphens included (swap)
};

struct ArgDecl {
  std::string_view id;      // the field name: chain_id
  std::string_view option;  // --chain-id; empty for positionals
  ArgKind kind;
  ArgType type;
  std::string_view def = {};   // the default as text (defaulted only)
  std::string_view help = {};  // empty: no help text
  bool split_commas = false;   // repeated values are also split at ','
};

struct CmdDecl {
  std::string_view name;     // keygen, genesis-hash
  std::string_view variant;  // Keygen, GenesisHash
  std::string_view about;
  bool signer = false;  // a transaction subcommand: the Signer options first
  std::vector<ArgDecl> args;
};

// The 52 subcommands in declaration order.
const std::vector<CmdDecl>& commands();
// The signer options, in field order, added ahead of a transaction
// subcommand's own arguments.
const std::vector<ArgDecl>& signer_args();

inline constexpr std::string_view kProgramName = "quorveler";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kRootAbout = "Post-quantum validator node and wallet (testnet)";
inline constexpr std::string_view kDefaultRpc = "http://127.0.0.1:8545";

// Indices of the subcommands, in declaration order.
enum class CmdId : uint8_t {
  Keygen,
  Address,
  Genesis,
  GenesisHash,
  InitLocal,
  Run,
  CheckpointSign,
  CheckpointMerge,
  CheckpointVerify,
  ReleaseSign,
  ReleaseMerge,
  ReleaseVerify,
  Status,
  Balance,
  Validators,
  Send,
  Bond,
  Unbond,
  Protect,
  Cancel,
  RecoverPropose,
  RecoverApprove,
  RecoverCancel,
  Inherit,
  Heartbeat,
  InitValidator,
  InitNode,
  Audit,
  AirdropRules,
  Airdrop,
  GenesisMainnet,
  Faucet,
  Assets,
  AssetIssue,
  AssetMint,
  AssetSend,
  AssetBurn,
  AssetFreeze,
  AssetClawback,
  AssetUpdate,
  Delegate,
  Undelegate,
  ClaimRewards,
  SetCommission,
  HtlcLock,
  HtlcClaim,
  HtlcRefund,
  NameRegister,
  NameRelease,
  Name,
  Htlc,
  Swap,
};
inline constexpr size_t kCommandCount = 52;

// The signer options of a transaction subcommand, uninterpreted.
struct Signer {
  std::string key;
  std::optional<std::string> from;
  std::optional<std::string> sponsor_key;
  std::string tip = "0";
  std::string rpc = std::string(kDefaultRpc);
  bool operator==(const Signer&) const = default;
};

// One argument's value after the reading: absent (an optional not given),
// a flag, a number, one text or path, or a list.
using ArgValue = std::variant<std::monostate, bool, uint64_t, std::string, std::vector<std::string>>;

// The chosen subcommand with its arguments. Accessors name a field by its
// identifier; asking for a field the subcommand does not declare, or as the
// wrong type, is a broken invariant (InternalFault).
struct Cmd {
  CmdId id = CmdId::Keygen;
  Signer signer;  // transaction subcommands only
  std::map<std::string, ArgValue, std::less<>> fields;

  const CmdDecl& decl() const;
  const std::string& text(std::string_view field) const;  // text or path
  std::optional<std::string> opt_text(std::string_view field) const;
  uint64_t num(std::string_view field) const;
  std::optional<uint64_t> opt_num(std::string_view field) const;
  bool flag(std::string_view field) const;
  const std::vector<std::string>& list(std::string_view field) const;

  // "Send { key: \"k.json\", from: None, ..., to: \"...\", amount: \"1\" }":
  // the variant and every field in declaration order (tests, debugging).
  std::string debug() const;
};

struct Cli {
  bool allow_hex = false;
  Cmd cmd;
};

// What the program must do instead of running a subcommand.
struct ParseExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses `args` (the first is the program's path, whose last component names
// the program in usage lines).
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args);

// The help text of the root, or of the subcommand `name`, as -h prints it.
std::string help_text(std::string_view program, std::string_view name = {});

// Strict decimal reading with the range of `type` (u64, u32, u8, count):
// digits only, at least one. No value on failure.
std::optional<uint64_t> parse_decimal(std::string_view text, ArgType type);

}  // namespace qvl::cli

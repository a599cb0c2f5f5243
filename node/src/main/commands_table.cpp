// The declaration table of the 52 subcommands (grammar.h). Everything the
// parser accepts and the help shows comes from here.
#include "main/grammar.h"

namespace qvl::cli {

namespace {

using K = ArgKind;
using T = ArgType;

// Loopback default shared by every `--rpc` option, through `rpc()`. Being a view of a string
// literal, it stays valid until the process ends, whatever a declaration keeps of it.
constexpr std::string_view kRpc = "http://127.0.0.1:8545";

// The braces are positional: id, option, kind, type, default value, help. Several of these are
// plain text side by side, so swapping two still compiles. A required option has no default, hence
// the `{}` in the fifth place.
ArgDecl req(std::string_view id, std::string_view opt, T type = T::text, std::string_view help = {}) {
  return {id, opt, K::required, type, {}, help};
}
// The default is written as text even for a numeric type, so the compiler cannot check one against
// the other: `T::u64` with "two" would build. Keep each default readable as its own type. Unlike
// the other helpers, this one makes the caller name the type, because the value comes after it.
ArgDecl def(std::string_view id, std::string_view opt, T type, std::string_view value,
            std::string_view help = {}) {
  return {id, opt, K::defaulted, type, value, help};
}
// For an option whose absence means something in itself, or whose fallback is no constant. Nothing
// in the table stands in for it, so the command's code has to deal with the missing value. Inside
// the body `opt` is the parameter, which hides the function's own name.
ArgDecl opt(std::string_view id, std::string_view opt, T type = T::text, std::string_view help = {}) {
  return {id, opt, K::optional, type, {}, help};
}
// A flag takes no value, so both its kind and its type say flag and the default stays empty; its
// presence is the whole message.
ArgDecl flag(std::string_view id, std::string_view opt, std::string_view help = {}) {
  return {id, opt, K::flag, T::flag, {}, help};
}
// One declaration for queries and signed commands alike, so the id, default and help cannot drift
// apart between them. Commands marked true must not list it themselves: they have it from
// `signer_args`.
ArgDecl rpc() {
  return def("rpc", "--rpc", T::text, kRpc,
             "The node's HTTP API to ask (the `rpc` address of its node.json)");
}
// The recipient of a payment: an address, or a registered name.
ArgDecl to(std::string_view help) { return req("to", "--to", T::text, help); }
// Used where a registered name may stand for the address, in `send` and `asset-send`. `asset-mint`
// passes `to` a text of its own that speaks of addresses only.
constexpr std::string_view kToHelp = "Recipient: an address (tqvlr1... or qvlr1...) or a registered @name";
// The empty second field is what marks an argument without an option: it is known by its place,
// not by a name typed before it. The id is still needed, as the key the command's code looks it up
// by.
ArgDecl pos(std::string_view id, T type = T::text) { return {id, {}, K::positional, type}; }
// Takes the plain words of the command line as a list of paths, and stands last wherever it is
// used. `release-verify` calls its files optional, so this kind cannot itself insist on one.
ArgDecl pos_list(std::string_view id) { return {id, {}, K::positional_list, T::path}; }

// Builds the table in the order of the pushes. Each entry gives the typed name, a second name in
// capitals style, the help, a bool and the arguments. The bool is true for exactly the 26 commands
// that send a transaction; their signing options are declared once in `signer_args`, so none of
// these entries may declare an id or option named there (`key`, `from`, `sponsor_key`, `tip`,
// `rpc`). A new transaction command needs true here, or it has no key to sign with.
std::vector<CmdDecl> build_commands() {
  std::vector<CmdDecl> c;
  // Key and genesis commands.
  c.push_back({"keygen",
               "Keygen",
               "Generate a new key file (ml-dsa-65 for validators, ml-dsa-44 for wallets)",
               false,
               {def("alg", "--alg", T::text, "ml-dsa-44"), req("out", "--out", T::path)}});
  c.push_back(
      {"address",
       "Address",
       "Print the address of a key file (checksummed; --mainnet for the qvlr1... form, --hex for the raw "
       "bytes used in genesis files)",
       false,
       {req("key", "--key", T::path), flag("mainnet", "--mainnet"), flag("hex", "--hex")}});
  // `--validator` is spelled out in braces because no helper makes a repeatable option that must
  // occur at least once. Its value stays one text: "founder=validator.key.json:100000" holds the
  // name, the key file and a stake of 100,000 whole coins, which the command has to split.
  // `--faucet-coins` has a default while `--faucet-key` has none, so a balance is present even
  // when no faucet key was given. The unbonding default of 504 hours is 21 times 24.
  c.push_back({"genesis",
               "Genesis",
               "Create a genesis file. Repeat --validator for each genesis validator",
               false,
               {req("chain_id", "--chain-id"),
                {"validators",
                 "--validator",
                 K::repeated_needed,
                 T::text,
                 {},
                 "NAME=KEYFILE:STAKE_COINS, e.g. founder=validator.key.json:100000"},
                opt("faucet_key", "--faucet-key", T::path, "Testnet faucet key and its balance in coins"),
                def("faucet_coins", "--faucet-coins", T::u64, "1000000"),
                def("block_time_ms", "--block-time-ms", T::u64, "2000"),
                def("epoch_hours", "--epoch-hours", T::u64, "1"),
                def("unbonding_hours", "--unbonding-hours", T::u64, "504",
                    "21 days, as on mainnet; `init-local` uses 30 minutes"),
                def("heartbeat_secs", "--heartbeat-secs", T::u64, "30"),
                def("r_min_coins", "--r-min-coins", T::u64, "1000"),
                req("out", "--out", T::path)}});
  // Needs only the file: no argument names a node, so the hash can be had before any network runs.
  c.push_back(
      {"genesis-hash",
       "GenesisHash",
       "Print the genesis hash of a genesis file: what nodes, wallets and the desktop network profile pin, "
       "and what every signature binds",
       false,
       {req("genesis", "--genesis", T::path)}});
  // Every argument has a default, so a bare `init-local` is a whole command: 4 validators in the
  // directory `localnet`.
  c.push_back({"init-local",
               "InitLocal",
               "Create a complete local test network of N validators in one directory",
               false,
               {def("validators", "--validators", T::count, "4"), def("dir", "--dir", T::path, "localnet"),
                def("heartbeat_secs", "--heartbeat-secs", T::u64, "30",
                    "Blocks are produced at least this often even when idle"),
                def("snapshot_interval", "--snapshot-interval", T::u64, "500")}});
  c.push_back({"run",
               "Run",
               "Run a node (validator or full node) from a config file",
               false,
               {req("config", "--config", T::path)}});
  // Checkpoint and release commands.
  c.push_back(
      {"checkpoint-sign",
       "CheckpointSign",
       "Operator: sign block `height` as served by YOUR OWN node, for checkpoints.json. Prints a signed "
       "checkpoint with one signature",
       false,
       {rpc(), req("key", "--key", T::path), req("height", "--height", T::u64)}});
  // The output is a named option so that it cannot be mistaken for one of the inputs: in
  // `checkpoint-merge --into all.json a.json b.json` the list holds `a.json` and `b.json` only.
  c.push_back({"checkpoint-merge",
               "CheckpointMerge",
               "Merge operators' signed checkpoints into one checkpoints.json (refuses conflicts)",
               false,
               {req("into", "--into", T::path), pos_list("files")}});
  c.push_back(
      {"checkpoint-verify",
       "CheckpointVerify",
       "Check checkpoints.json against an operator set (JSON: chain_id, genesis_hash, operators, threshold) "
       "and print the newest valid checkpoint",
       false,
       {req("operators", "--operators", T::path), req("file", "--file", T::path)}});
  // `--version` belongs to the subcommand here and takes the release's version as its value; it is
  // not a request for the program's own version.
  c.push_back({"release-sign",
               "ReleaseSign",
               "Release signer: sign a release (product, version, files) with your ML-DSA key",
               false,
               {req("key", "--key", T::path), req("product", "--product"), req("version", "--version"),
                pos_list("files")}});
  // The list has the id `signed`, not `files` as in the neighbouring commands, so code that looks
  // it up must use that id.
  c.push_back({"release-merge",
               "ReleaseMerge",
               "Merge release signatures from several signers into one file",
               false,
               {req("into", "--into", T::path), pos_list("signed")}});
  // The file list may stay empty: then only the signatures are checked against the signer set. The
  // threshold comes from the signers file, not from an option.
  c.push_back(
      {"release-verify",
       "ReleaseVerify",
       "Verify a signed release against a signer set (JSON: signers, threshold) and, if given, check "
       "downloaded files against it",
       false,
       {req("signers", "--signers", T::path), req("release", "--release", T::path), pos_list("files")}});
  // Queries.
  c.push_back({"status", "Status", "Show chain status from a node's API", false, {rpc()}});
  c.push_back({"balance",
               "Balance",
               "Show an account: balance, safety settings, delayed transfers, recovery",
               false,
               {pos("address"), rpc()}});
  c.push_back(
      {"validators", "Validators", "List validators with their uptime record and rewards", false, {rpc()}});
  // Transfer, staking and account safety.
  c.push_back({"send",
               "Send",
               "Send coins",
               true,
               {to(kToHelp), req("amount", "--amount", T::text, "Amount in coins, e.g. 12.5")}});
  // Amounts are declared as text, not as numbers, so that fractions reach `parse_units` exactly as
  // typed: "12.5" with 8 decimals becomes 1,250,000,000 units. An integer type would refuse the
  // point. The `T::u64` coin options, such as `--stake` of `init-validator`, take whole coins
  // only.
  c.push_back({"bond",
               "Bond",
               "Bond coins as validator stake (joins the active set at the next epoch)",
               true,
               {req("amount", "--amount")}});
  c.push_back({"unbond",
               "Unbond",
               "Unbond stake (spendable after the unbonding period)",
               true,
               {req("amount", "--amount")}});
  // The closing `true` on `--guardians` and `--heirs` marks the two options whose value is a
  // comma-separated list, so `--guardians A,B` stands for two guardians. Heirs are plain text
  // here, and the table cannot add up percents: A:60,B:40 makes the required 100, A:60,B:30 does
  // not, and telling them apart is left to the command. Limits are coins as text, while delays are
  // whole hours or days. With nothing given, the defaults are threshold 0 and limit 0, which means
  // no vault.
  c.push_back(
      {"protect",
       "Protect",
       "Protect an account: guardians, vault, cancel key, heirs. Changes to existing protection only take "
       "effect after the current delay",
       true,
       {{"guardians", "--guardians", K::repeated, T::text, {}, "Guardian addresses, comma-separated", true},
        def("threshold", "--threshold", T::u32, "0"),
        def("recovery_delay_hours", "--recovery-delay-hours", T::u64, "48"),
        def("vault_limit", "--vault-limit", T::text, "0",
            "Coins per 24 hours that can leave without delay. 0 = no vault"),
        def("vault_delay_hours", "--vault-delay-hours", T::u64, "24"),
        opt("canceller", "--canceller", T::text,
            "Address of an offline key that can cancel delayed transfers and recoveries"),
        {"heirs",
         "--heirs",
         K::repeated,
         T::text,
         {},
         "Heirs as ADDRESS:PERCENT, comma-separated; percents must total 100",
         true},
        def("inactivity_days", "--inactivity-days", T::u64, "365")}});
  // The account is named apart from the signer because the signing key may be the offline
  // canceller set by `protect`, whose own address is a different one. The id picks one pending
  // change among several.
  c.push_back({"cancel",
               "Cancel",
               "Cancel a delayed transfer or settings change",
               true,
               {req("account", "--account"), req("id", "--id", T::u64)}});
  // `--account` is the account being recovered, not the guardian's; the guardian signs with
  // `--key`. `account_key` accepts a file with only `alg` and `pubkey`, so the owner need not hand
  // over a secret key.
  c.push_back({"recover-propose",
               "RecoverPropose",
               "As a guardian, propose a new key for an account whose owner lost access",
               true,
               {req("account", "--account"),
                req("new_key", "--new-key", T::path,
                    "Key file holding the owner's new key (only its public part is used)")}});
  // Asks for the new key again instead of a proposal number, so that each guardian states which
  // key is being approved.
  c.push_back({"recover-approve",
               "RecoverApprove",
               "As a guardian, approve a proposed recovery",
               true,
               {req("account", "--account"), req("new_key", "--new-key", T::path)}});
  // Takes no new key: the account alone identifies the recovery to stop.
  c.push_back({"recover-cancel",
               "RecoverCancel",
               "Stop a recovery in progress (cancel key, or the account itself)",
               true,
               {req("account", "--account")}});
  // Names neither heirs nor shares, since those were fixed beforehand with `protect --heirs`.
  c.push_back({"inherit",
               "Inherit",
               "Pass an inactive account's balance to its heirs",
               true,
               {req("account", "--account")}});
  // The empty list is deliberate: the signer's account is all it concerns, and the options of
  // `signer_args` supply that. The timer is the one `protect --inactivity-days` sets.
  c.push_back({"heartbeat", "Heartbeat", "Proof of life: resets the inheritance timer", true, {}});
  // Chain set-up tools.
  c.push_back({"init-validator",
               "InitValidator",
               "Create a new network with you as its first validator (keys, genesis, config)",
               false,
               {def("dir", "--dir", T::path, "quorveler-node"),
                def("chain_id", "--chain-id", T::text, "quorveler-testnet-1"),
                def("name", "--name", T::text, "founder"),
                def("stake", "--stake", T::u64, "100000", "Your bonded stake in coins at genesis"),
                def("faucet_coins", "--faucet-coins", T::u64, "1000000",
                    "Testnet faucet balance in coins (0 = no faucet)"),
                flag("public_rpc", "--public-rpc",
                     "Serve the HTTP API on all interfaces (for a public website or explorer)")}});
  // At least one `--peer` is demanded, as a joining node needs somewhere to connect. The
  // checkpoint height and hash describe one block but are two separate optional entries, so the
  // table itself does not tie one to the other.
  c.push_back({"init-node",
               "InitNode",
               "Set up a node that joins an existing network",
               false,
               {def("dir", "--dir", T::path, "quorveler-node"),
                req("genesis", "--genesis", T::path),
                {"peers",
                 "--peer",
                 K::repeated_needed,
                 T::text,
                 {},
                 "A peer to connect to, host:port (repeat for more)"},
                flag("validator", "--validator", "Create a validator key too (then fund it and `bond`)"),
                opt("checkpoint_height", "--checkpoint-height", T::u64),
                opt("checkpoint_hash", "--checkpoint-hash")}});
  // In units of 8 decimals the total is 10,000,000,000,000,000, which a `uint64_t` holds with
  // ample room.
  c.push_back({"audit",
               "Audit",
               "Verify that every coin is accounted for and the total is exactly 100,000,000",
               false,
               {rpc()}});
  // First of three steps: this writes the rules, `airdrop` applies them, and `genesis-mainnet`
  // takes the resulting list along with the same rules. The later steps require `--rules` to be
  // typed, even when this default file name was kept.
  c.push_back({"airdrop-rules",
               "AirdropRules",
               "Write an airdrop rules template (publish it before measuring)",
               false,
               {def("out", "--out", T::path, "airdrop-rules.json")}});
  // `--height` is optional rather than defaulted because its fallback, the node's current state,
  // is no fixed number that the table could hold.
  c.push_back(
      {"airdrop",
       "Airdrop",
       "Compute the airdrop list from a testnet's public record and published rules",
       false,
       {req("rules", "--rules", T::path),
        req("operators", "--operators", T::path,
            "The approved-operators file: {\"operators\": {\"name\": [\"address\", ...]}}"),
        opt("height", "--height", T::u64,
            "Testnet height of the snapshot to measure (from /validators/at/HEIGHT). Default: the node's "
            "current state"),
        def("out", "--out", T::path, "airdrop.json"), rpc()}});
  // The rules and operators files must be the very ones given to `airdrop`, as their hashes are
  // compared with those behind the list. Of 100,000,000 coins the shares come to 15, 5 and 80
  // million. The limit of 50 validators stands only in the help and the default; the type does not
  // enforce it. `--genesis-time-ms` has no default here because 24 hours from now, 86,400,000 ms
  // ahead, depends on the clock.
  c.push_back(
      {"genesis-mainnet",
       "GenesisMainnet",
       "Build the mainnet genesis: 15% airdrop (vesting), 5% foundation, 80% reserve",
       false,
       {def("chain_id", "--chain-id", T::text, "quorveler-1"), req("airdrop", "--airdrop", T::path),
        req("rules", "--rules", T::path,
            "The published airdrop rules file the list was made from (its SHA3 must match)"),
        req("operators", "--operators", T::path,
            "The approved-operators file the airdrop list was made with (its SHA3 must match)"),
        req("foundation", "--foundation", T::text, "Foundation address (its 5% vests over 48 months)"),
        req("foundation_validator_key", "--foundation-validator-key", T::path,
            "The foundation's one validator key: a JSON file with alg and pubkey (published)"),
        def("max_validators", "--max-validators", T::count, "50",
            "At most 50, the foundation's validator included"),
        opt("genesis_time_ms", "--genesis-time-ms", T::u64,
            "Genesis time (ms since 1970). Default: 24 hours from now"),
        def("out", "--out", T::path, "genesis-mainnet.json")}});
  // Faucet and assets.
  c.push_back({"faucet", "Faucet", "Ask a testnet faucet for coins", false, {pos("address"), rpc()}});
  c.push_back({"assets",
               "Assets",
               "List issuer-created assets (stablecoins etc.) and what each issuer can do",
               false,
               {rpc()}});
  // `--mint-allowance` counts smallest units, unlike the `--amount` options: with 6 decimals,
  // 1,000 whole units are written 1000000000. A power flag left out here cannot be made up for
  // later, since `asset-update` can only renounce.
  c.push_back(
      {"asset-issue",
       "AssetIssue",
       "Create an asset; you become its issuer. Freeze and clawback powers can only be set now, and can "
       "later "
       "be renounced but never added",
       true,
       {req("name", "--name"), req("symbol", "--symbol"), def("decimals", "--decimals", T::u8, "6"),
        def("url", "--url", T::text, "", "Page with terms, licence and reserve attestations"),
        flag("freeze", "--freeze", "Keep the power to freeze accounts' holdings of THIS asset"),
        flag("clawback", "--clawback", "Keep the power to take THIS asset back from accounts"),
        def("mint_allowance", "--mint-allowance", T::u64, "0",
            "Units (smallest, integer) you may mint per 24 hours without delay if your account has a vault. "
            "0 = every mint waits the vault delay and can be cancelled")}});
  // The amount has to stay text past the parser, because the asset's decimals are known only to
  // the node; `asset_amount` asks for them. With 6 decimals "25.50" becomes 25,500,000 units.
  c.push_back({"asset-mint",
               "AssetMint",
               "Issuer: create new units of your asset",
               true,
               {req("asset", "--asset", T::u64),
                to("Account that receives the new units: an address (tqvlr1... or qvlr1...)"),
                req("amount", "--amount", T::text, "Amount in the asset's own decimals, e.g. 25.50")}});
  c.push_back({"asset-send",
               "AssetSend",
               "Send asset units (fees are paid in Quorvel, or by a --sponsor-key)",
               true,
               {req("asset", "--asset", T::u64), to(kToHelp), req("amount", "--amount")}});
  // There is no account option, so nobody else's units can be named here; taking them from another
  // holder is `asset-clawback`, which needs a power kept at issue.
  c.push_back({"asset-burn",
               "AssetBurn",
               "Destroy asset units from your own balance (issuers burn after a redemption)",
               true,
               {req("asset", "--asset", T::u64), req("amount", "--amount")}});
  // One command serves both directions: without `--unfreeze` it freezes.
  c.push_back(
      {"asset-freeze",
       "AssetFreeze",
       "Issuer with the freeze power: freeze (or --unfreeze) an account for this asset only",
       true,
       {req("asset", "--asset", T::u64), req("account", "--account"), flag("unfreeze", "--unfreeze")}});
  c.push_back({"asset-clawback",
               "AssetClawback",
               "Issuer with the clawback power: take units of this asset back from an account",
               true,
               {req("asset", "--asset", T::u64), req("account", "--account"), req("amount", "--amount")}});
  // `--url` is required, so a caller who only wants to renounce a power still has to type one. The
  // allowance is optional instead of defaulting to "0", because 0 is a real setting (every mint
  // waits) and must differ from leaving the allowance alone.
  c.push_back(
      {"asset-update",
       "AssetUpdate",
       "Issuer: change the disclosure URL and/or give up powers permanently",
       true,
       {req("asset", "--asset", T::u64), req("url", "--url"), flag("renounce_freeze", "--renounce-freeze"),
        flag("renounce_clawback", "--renounce-clawback"),
        opt("mint_allowance", "--mint-allowance", T::u64,
            "New mint allowance in smallest units per 24 hours (a raise waits the safety delay if your "
            "account has a vault)")}});
  // Delegation.
  c.push_back({"delegate",
               "Delegate",
               "Delegate coins to a validator and earn its rewards minus its commission",
               true,
               {req("validator", "--validator"), req("amount", "--amount")}});
  c.push_back({"undelegate",
               "Undelegate",
               "Undelegate coins (spendable after the 21-day unbonding period)",
               true,
               {req("validator", "--validator"), req("amount", "--amount")}});
  // Has no amount, so a caller cannot ask for part of the rewards; each call names one validator.
  c.push_back({"claim-rewards",
               "ClaimRewards",
               "Withdraw delegation rewards from a validator",
               true,
               {req("validator", "--validator")}});
  // Text, because a percentage such as 7.5 is allowed and an integer type would refuse it.
  c.push_back(
      {"set-commission",
       "SetCommission",
       "As a validator, set your commission on delegators' rewards, in percent (e.g. 5 or 7.5). Increases "
       "take effect after the unbonding period; decreases at once",
       true,
       {req("percent", "--percent")}});
  // Contracts and names.
  c.push_back(
      {"htlc-lock",
       "HtlcLock",
       "Lock coins in a hash time-locked contract for an atomic swap. The recipient can claim with the "
       "32-byte "
       "preimage of --hash before --timeout-unix-ms; afterwards only a refund to you is possible. Prefer "
       "`swap`, which picks safe timeouts",
       true,
       {req("recipient", "--recipient"), req("amount", "--amount"),
        req("hash", "--hash", T::text, "Hex SHA-256 of the 32-byte secret"),
        req("timeout_unix_ms", "--timeout-unix-ms", T::u64,
            "Absolute expiry in block time (ms since the Unix epoch)")}});
  // The id alone identifies the contract, so recipient and amount are not typed again. The secret
  // is text of 64 hex digits, the form `hex32_arg` reads into 32 bytes.
  c.push_back({"htlc-claim",
               "HtlcClaim",
               "Claim an HTLC for its recipient by revealing the 32-byte secret (hex)",
               true,
               {req("id", "--id", T::u64), req("preimage", "--preimage")}});
  c.push_back({"htlc-refund",
               "HtlcRefund",
               "Refund an expired HTLC to its sender",
               true,
               {req("id", "--id", T::u64)}});
  // The prices are help text only and no argument carries one: "abc" costs 100 coins, "abcd" 10
  // and "abcde" 1. If the chain's prices change, this text must follow.
  c.push_back(
      {"name-register",
       "NameRegister",
       "Register a name for your account, so people can pay @name (3-20 characters a-z 0-9; 100 coins for 3 "
       "characters, 10 for 4, 1 for 5 or more; one name per account)",
       true,
       {req("name", "--name")}});
  // Needs no name, because an account holds at most one and the signer settles which account.
  c.push_back({"name-release", "NameRelease", "Give up your account's name", true, {}});
  c.push_back({"name", "Name", "Look up who owns a name", false, {pos("name"), rpc()}});
  // The id is positional here, as for the other lookups, while `htlc-claim` and `htlc-refund` take
  // it as `--id`.
  c.push_back({"htlc",
               "Htlc",
               "Show an HTLC: open, or claimed (with its preimage) or refunded",
               false,
               {pos("id", T::u64), rpc()}});
  // The only trailing argument in the table: the words after `swap` belong to the other program,
  // options included, so `swap --help` shows that program's help. Declaring further options here
  // would take words away from it.
  c.push_back(
      {"swap",
       "Swap",
       "Atomic swaps with Bitcoin and Ethereum. Runs the separate `quorveler-swap` program, which holds the "
       "Bitcoin and Ethereum code; the node itself has no elliptic-curve cryptography. Try `quorveler swap "
       "--help`",
       false,
       {{"args", {}, K::trailing, T::text}}});
  return c;
}

}  // namespace

// The table is built on the first call, and C++ guarantees that this happens once even if threads
// race. The reference stays valid until the program's statics are destroyed, so callers may keep
// pointers into it.
const std::vector<CmdDecl>& commands() {
  static const std::vector<CmdDecl> table = build_commands();
  return table;
}

// Kept out of the table so that the 26 transaction commands share one set. Commands marked false
// that need a key, such as `address` and `checkpoint-sign`, declare `--key` themselves. `--from`
// matters after a recovery, when the new key's own address is no longer that of the account it
// controls. The tip is coins as text, so a fraction can be given.
const std::vector<ArgDecl>& signer_args() {
  static const std::vector<ArgDecl> args = {
      req("key", "--key", T::path, "Key file that signs"),
      opt("from", "--from", T::text,
          "Account to act for, if different from the key's own address (after a recovery, the new key "
          "controls the "
          "original address)"),
      opt("sponsor_key", "--sponsor-key", T::path,
          "A business or app key that pays the fee on the sender's behalf"),
      def("tip", "--tip", T::text, "0",
          "Coins added for the block's proposer, on top of the fee, to be taken into a block sooner"),
      rpc(),
  };
  return args;
}

}  // namespace qvl::cli

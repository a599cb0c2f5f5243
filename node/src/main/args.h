// Argument values: typed text from the command line turned into amounts,
// addresses, recipients, 32-byte values and public keys, the same way for
// every subcommand.
//
// Process-wide state, written on the main thread only:
//   - ALLOW_HEX (`set_allow_hex`): whether raw hexadecimal addresses may be
//     typed; settled once by the program before any subcommand runs.
//   - SEEN_HRPS: the network prefix ("qvlr", "tqvlr") of every checksummed
//     address `user_addr` accepted, in order, duplicates kept; `send_tx`
//     refuses a transaction when one differs from the node's network.
//     Guarded by a mutex held only while one entry is added or read.
//
// Failures carry the messages users see, each saying what was typed, what
// is wrong with it and what would be right ("bad amount '-1': an amount
// cannot be negative; write an amount as digits with at most 8 decimal
// places, such as 12.5"), with no cause line of a reader's internals.
// Failures of the node client pass through unchanged. A file that is not
// what the subcommand expects is named in the failure (decision 470).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/address.h"
#include "crypto/keypair.h"
#include "main/failure.h"
#include "types/account_key.h"
#include "util/bytes.h"

namespace qvl::cli {

void set_allow_hex(bool allowed);
bool allow_hex();

std::vector<std::string> seen_hrps();
// Empties SEEN_HRPS (tests run many subcommands in one process).
void clear_seen_hrps();

// Exact decimal text to integer units with `decimals` decimals (0 to 255):
// "1.5" with 8 gives 150,000,000. The whole part may carry a leading "+";
// the fraction is digits only. No floating point, nothing trimmed. A text
// that is no amount fails with "bad amount '{}': {what is wrong}; write an
// amount as digits with at most 8 decimal places, such as 12.5", what is
// wrong being "it is not a number", "an amount cannot be negative", "it has
// 9 decimal places" or "it is larger than any amount can be ({largest})".
Result<uint64_t, Failure> parse_units(std::string_view text, unsigned decimals);

// An asset amount in the asset's own decimals, which the node reports at
// /asset/{id}; prints "asset {}: {} ({}) by issuer {}" first.
Result<uint64_t, Failure> asset_amount(std::string_view rpc, uint64_t asset, std::string_view text);

// A typed address: checksummed (its prefix recorded in SEEN_HRPS), or raw
// hexadecimal when ALLOW_HEX is set. One that looks checksummed but is not
// an address fails with "'{}' is not a valid address ({why}); copy it again
// whole, as `quorveler-node address` or the wallet shows it", the reason a
// wrong length ("it has 9 characters, and a tqvlr1... address has 65") or
// the bech32m reader's (a wrong checksum, a character no address has).
Result<Address, Failure> user_addr(std::string_view text);

// A recipient: "@name" looked up at the node (prints "@{} is {}"), else
// user_addr.
Result<Address, Failure> recipient(std::string_view rpc, std::string_view text);

// 64 hexadecimal digits (leading "0x" pairs and surrounding white space
// removed) to 32 bytes; else "'{}' is not a 32-byte hex value ({why}); write
// 64 hex digits (0-9, a-f)", why "it holds 31 bytes", "odd number of
// digits" or "invalid character 'x' at position 3".
Result<Hash, Failure> hex32_arg(std::string_view text);

// A key file, read and checked whole as load_key_file does. That reader
// names the file in every failure but one: text that is not a key file at
// all gets the JSON reader's message alone, which says where in the text
// but not which file. Here that failure reads "{} is not a key file (it is
// not JSON); a key file is the JSON that `quorveler-node keygen --out FILE`
// writes" ("it is JSON, but holds no key" for JSON of another shape).
Result<KeyPair, Failure> load_key(const std::string& path);

// The public part of a key file: a full key file (checked whole, as
// load_key does) or a public-key file holding only `alg` and `pubkey`,
// whose key must have its algorithm's length; failures as load_key's.
Result<types::AccountKey, Failure> account_key(const std::string& path);

// The failure of a file that was read but is not `what` ("a key file", "a
// valid genesis file"): "{path} is not {what}", with the reader's message
// as its cause.
Failure not_a(std::string_view path, std::string_view what, std::string reason);

// Milliseconds since the Unix epoch of the wall clock; 0 for a clock set
// before the epoch.
uint64_t now_ms();

// Text that came from a node, made safe for a terminal: control characters
// and other bytes outside printable ASCII escaped (util/text.h).
std::string shown_text(std::string_view untrusted);

}  // namespace qvl::cli

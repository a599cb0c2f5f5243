// Domain tags: the ASCII text that begins every hashed or signed byte string.
// A tag is written raw (no length, no terminator) by Enc's tag constructor.
#pragma once

#include <string_view>

namespace qvl::tags {

inline constexpr std::string_view kTx = "QVL-TX";                 // transaction signing bytes
inline constexpr std::string_view kSponsor = "QVL-SPONSOR";       // sponsor signing bytes
inline constexpr std::string_view kTxId = "QVL-TXID";             // transaction id
inline constexpr std::string_view kTxWitness = "QVL-TXW";         // transaction witness hash
inline constexpr std::string_view kVote = "QVL-VOTE";             // vote sign bytes
inline constexpr std::string_view kEvidence = "QVL-EVID";         // equivocation evidence hash
inline constexpr std::string_view kProposal = "QVL-PROP";         // proposal sign bytes
inline constexpr std::string_view kCommit = "QVL-COMMIT";         // commit hash
inline constexpr std::string_view kValset = "QVL-VALSET";         // validator set hash
inline constexpr std::string_view kHeader = "QVL-HDR-v2";         // block hash
inline constexpr std::string_view kKeyCheck = "QVL-KEYCHECK-v1";  // key-file self-check message
inline constexpr std::string_view kSmtKey = "QVL-SMT-KEY";        // key paths of state trees
inline constexpr std::string_view kState = "QVL-STATE";           // ledger state root
inline constexpr std::string_view kSectionGlobals = "QVL-S-GLOBALS";
inline constexpr std::string_view kSectionValset = "QVL-S-VALSET";
inline constexpr std::string_view kSectionSigning = "QVL-S-SIGNING";
inline constexpr std::string_view kSectionFaults = "QVL-S-FAULTS";
inline constexpr std::string_view kGenesis = "QVL-GENESIS";        // genesis hash
inline constexpr std::string_view kShuffle = "QVL-SHUFFLE";        // proposer schedule seed
inline constexpr std::string_view kBody = "QVL-BODY2";             // proposal body key
inline constexpr std::string_view kRelease = "QVL-RELEASE";        // signed releases
inline constexpr std::string_view kCheckpoint = "QVL-CHECKPOINT";  // signed checkpoints
// Swap offers signed by the wallet: unlike every other tag it begins
// "QVLR-", so no offer signature can pass for a transaction's.
inline constexpr std::string_view kSwapOffer = "QVLR-SWAP-OFFER-v1";

}  // namespace qvl::tags

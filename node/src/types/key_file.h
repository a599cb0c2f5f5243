// The key file of a KeyPair (crypto/keypair.h): how a signing key is kept on
// disk by validators, peers and tools.
//
// Pretty JSON, two-space indent, no final newline:
//   {
//     "alg": "ml-dsa44",
//     "public_key": "<lowercase hex>",
//     "secret_key": "<lowercase hex>"
//   }
// The secret key is stored as plain hex in a file of mode 0600. Any text that
// held it is wiped before its storage is released.
#pragma once

#include <string>
#include <string_view>

#include "crypto/keypair.h"
#include "json/error.h"
#include "json/writer.h"
#include "util/result.h"

namespace qvl {

// Writes the key file of `key` at `path`, which must not exist: "refusing to
// overwrite existing key file {}" (the existing file untouched) or "cannot
// create key file {}: {reason}" for any other failure (creating, writing or
// syncing), after which no file is left at `path`, so a retry starts afresh.
// The file is written beside `path` first and linked into place only once
// complete and synced (files::create_file, util/file.h). Paths in messages
// are as given.
Status save_key_file(const KeyPair& key, const std::string& path);

// Reads and checks the key file at `path`: "cannot read key file {}:
// {reason}" (the reasons of files::read_file; anything but a regular file is
// refused unread with "it is not a regular file", a file over 1 MiB with
// "File too large"), the JSON reader's message for a file that is not a key
// file, and "key file {} is damaged: {}" for a public key of the wrong length
// ("the public key has the wrong length for MlDsa44") or a failing self-test
// (KeyPair::self_test).
Result<KeyPair> load_key_file(const std::string& path);

// The checks of `load_key_file` on key-file text already read; `path` names
// the file in messages.
Result<KeyPair> read_key_file(std::string_view text, std::string_view path);

// The key-file record alone, without the damage checks: the JSON reader's
// message (with its position) for text that is not a key file.
json::ReadResult<KeyPair> parse_key_file(std::string_view text);

// The key file's text (compact or pretty); it holds the secret key.
std::string key_file_text(const KeyPair& key, json::Layout layout);

}  // namespace qvl

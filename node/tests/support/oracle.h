// Where the tests find the npm oracles (independent implementations run
// under Node): one lookup for every test that runs them.
//
// The oracle scripts live in tools/oracle/ and import their packages by name,
// so Node resolves them from tools/oracle/node_modules, where
// scripts/install-deps (`npm ci` on the pinned lock file) puts them. Nothing
// else is searched: not NODE_PATH (which ES modules ignore anyway), not a
// global install, so every test and every checkout runs the versions of the
// lock file or fails saying how to install them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace qvl::test {

// tools/oracle of the source tree.
inline std::filesystem::path oracle_dir() { return std::filesystem::path(QVL_SOURCE_DIR) / "tools/oracle"; }

// Success when the npm package `name` (say "@noble/post-quantum") is
// installed for the oracles; otherwise a failure that says how to install it.
inline ::testing::AssertionResult npm_oracle_installed(std::string_view name) {
  const std::filesystem::path dir = oracle_dir() / "node_modules" / name;
  if (std::filesystem::is_directory(dir)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "the npm oracles are not installed (" << dir.string() << " is missing): run scripts/install-deps";
}

// The shell command that runs the oracle script `script` of tools/oracle
// under Node, followed by `args` (already quoted as the shell needs).
inline std::string node_oracle_command(std::string_view script, std::string_view args = {}) {
  std::string cmd = "node '" + (oracle_dir() / script).string() + "'";
  if (!args.empty()) cmd += " " + std::string(args);
  return cmd;
}

}  // namespace qvl::test

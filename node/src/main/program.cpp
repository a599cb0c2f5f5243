/*
 * Turns argv into a parsed command, hands it to the function that carries it out and maps the
 * outcome to an exit status. A parse that already settles the run ends it before any subcommand
 * starts. The hex setting and the default logger are process-wide, so both are put in place before
 * dispatch.
 */
#include "main/program.h"

#include <cstdio>
#include <string>
#include <variant>

#include <spdlog/spdlog.h>

#include "main/args.h"
#include "main/commands.h"
#include "main/setup_commands.h"

namespace qvl::cli {

namespace {

// Flushes even when the text is empty, so output buffered earlier still goes out.
void write_all(std::FILE* f, const std::string& s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

}  // namespace

Outcome dispatch(const Cli& cli) {
  const Cmd& c = cli.cmd;
  switch (c.id) {
    case CmdId::CheckpointSign: return checkpoint_sign(c);
    case CmdId::CheckpointMerge: return checkpoint_merge(c);
    case CmdId::CheckpointVerify: return checkpoint_verify(c);
    case CmdId::ReleaseSign: return release_sign(c);
    case CmdId::ReleaseMerge: return release_merge(c);
    case CmdId::ReleaseVerify: return release_verify(c);
    case CmdId::InitValidator: return init_validator(c);
    case CmdId::InitNode: return init_node(c);
    case CmdId::Audit: return audit(c);
    case CmdId::AirdropRules: return airdrop_rules(c);
    case CmdId::Airdrop: return airdrop(c);
    case CmdId::GenesisMainnet: return genesis_mainnet(c);
    case CmdId::Keygen: return keygen(c);
    case CmdId::Address: return address(c);
    case CmdId::Genesis: return genesis(c);
    case CmdId::GenesisHash: return genesis_hash(c);
    case CmdId::InitLocal: return init_local(c);
    case CmdId::Run: return run_node(c);
    // These ids share one function, which switches on the id again to pick the route; a new query
    // needs a case in both places, since the default there is a fault.
    case CmdId::Status:
    case CmdId::Balance:
    case CmdId::Validators:
    case CmdId::Faucet:
    case CmdId::Assets:
    case CmdId::Name:
    case CmdId::Htlc: return query(c);
    case CmdId::Swap: return run_swap(c);
    // Any id without a case above is treated as a transaction, so a new command of another kind
    // must be listed or it lands here.
    default: return tx_command(c);
  }
}

int program_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_command_line(args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    write_all(stdout, exit->out);
    write_all(stderr, exit->err);
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  set_allow_hex(cli.allow_hex);
  // Until `run` installs its logger, records are dropped: spdlog's own
  // default would print them.
  auto silent = std::make_shared<spdlog::logger>("quorveler");
  silent->set_level(spdlog::level::off);
  spdlog::set_default_logger(std::move(silent));
  const Outcome outcome = dispatch(cli);
  // Standard output is flushed before the report is written, so the two keep their order when both
  // streams go to the same place.
  std::fflush(stdout);
  if (outcome.ok()) return 0;
  write_all(stderr, failure_report(outcome.error()));
  return 1;
}

}  // namespace qvl::cli

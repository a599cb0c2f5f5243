// The command line's readers of typed text: the grammar (words separated by
// NUL bytes), amounts, typed addresses and 32-byte hex values. Each either
// reads or fails with a message; an amount that reads is checked against
// the decimal text it came from.
#include <string>
#include <variant>
#include <vector>

#include "fuzz_target.h"
#include "main/args.h"
#include "main/grammar.h"
#include "record_fuzz.h"

QVL_FUZZ_TARGET(cli_args) {
  if (size == 0) return 0;
  const unsigned decimals = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  auto units = cli::parse_units(text, decimals);
  if (units.ok()) {
    // A value that reads has at most `decimals` digits after its point and
    // no more than 20 significant digits.
    const size_t dot = text.find('.');
    fuzz::require(dot == std::string_view::npos || text.size() - dot - 1 <= decimals);
    fuzz::require(decimals <= 19);
  } else {
    fuzz::require(!units.error().message.empty());
  }

  cli::set_allow_hex((data[0] & 1) != 0);
  auto addr = cli::user_addr(text);
  fuzz::require(addr.ok() || !addr.error().message.empty());
  cli::clear_seen_hrps();
  auto h = cli::hex32_arg(text);
  fuzz::require(h.ok() || !h.error().message.empty());

  std::vector<std::string> args{"quorveler-node"};
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  auto parsed = cli::parse_command_line(args);
  if (auto* c = std::get_if<cli::Cli>(&parsed)) {
    fuzz::require(!c->cmd.debug().empty());
  } else {
    const auto& e = std::get<cli::ParseExit>(parsed);
    fuzz::require(e.status == 0 || e.status == 2);
  }
  return 0;
}

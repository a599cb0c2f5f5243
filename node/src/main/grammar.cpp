/*
 * Turns the table of subcommand declarations into a CLI11 parser, runs it on the words typed, and
 * reads the result back into a `Cmd` whose fields are keyed by identifier. `build` makes a fresh
 * grammar for a parse or a help request. Position ties the parts together: a subcommand's index in
 * the table is also its index in the grammar's lists and its `CmdId`. Help, version and usage
 * errors come back as a `ParseExit` holding text and status. After a parse, values are taken
 * through typed accessors, which fault on a field that is undeclared or of another type.
 */
#include "main/grammar.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <charconv>
#include <memory>
#include <sstream>

#include "util/fault.h"
#include "util/text.h"

namespace qvl::cli {

namespace {

// Decodes one code point per round: the lead byte gives the number of continuation bytes `n` and
// the top bits of `cp`, and each continuation byte adds six more bits. Empty text is valid.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is refused here, before the missing byte would
      // be read.
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    // `kMin[n]` is the smallest code point that needs n continuation bytes. The bytes C0 80 decode
    // to 0, below 0x80 for n = 1, and are refused as overlong.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// The largest value `parse_decimal` accepts for a type. Both u64 and count take the default
// branch, so a new narrower number type needs its own case here and in `type_word`.
uint64_t type_max(ArgType type) {
  switch (type) {
    case ArgType::u8: return 0xFF;
    case ArgType::u32: return 0xFFFFFFFFu;
    default: return UINT64_MAX;
  }
}

bool is_number(ArgType t) {
  return t == ArgType::u64 || t == ArgType::u32 || t == ArgType::u8 || t == ArgType::count;
}

std::string_view type_word(ArgType t) {
  switch (t) {
    case ArgType::u8: return "an integer from 0 to 255";
    case ArgType::u32: return "an integer from 0 to 4294967295";
    default: return "an integer from 0 to 18446744073709551615";
  }
}

// The value name shown in usage and help: the identifier in upper case.
std::string value_name(std::string_view id) {
  std::string s(id);
  for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

// One option of the CLI11 app, with the declaration it came from.
struct Bound {
  // Points into the vectors that `commands()` and `signer_args()` return by reference, so those
  // must outlive the grammar and stay unchanged.
  const ArgDecl* decl;
  CLI::Option* option;  // null for the trailing list
};

// The CLI11 app of the whole grammar, and for every subcommand its bound
// options in field order (signer first).
struct Grammar {
  // Owns the subcommands and options; the raw pointers in the other members are valid only as long
  // as this app lives.
  std::unique_ptr<CLI::App> app;
  bool allow_hex_root = false;
  std::vector<CLI::App*> subs;
  std::vector<std::vector<Bound>> bound;
  CLI::App* help = nullptr;
  std::vector<std::string> help_topic;
};

// CLI11 takes an empty string from a validator as success and any other text as the error message.
// The check calls the same `parse_decimal` as the later reading, so both accept the same numbers.
CLI::Validator number_check(ArgType type) {
  return CLI::Validator(
      [type](std::string& s) -> std::string {
        if (parse_decimal(s, type)) return {};
        return "'" + s + "' is not " + std::string(type_word(type));
      },
      "", "number");
}

CLI::Validator utf8_check() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        return valid_utf8(s) ? std::string() : "the value is not valid UTF-8";
      },
      "", "utf8");
}

// Adds one declared argument to `sub` and records it in `out`. The order of calls fixes the field
// order, which the reading of the result then follows.
void bind(CLI::App* sub, const ArgDecl& a, std::vector<Bound>& out) {
  const std::string help(a.help);
  CLI::Option* o = nullptr;
  switch (a.kind) {
    case ArgKind::flag: o = sub->add_flag(std::string(a.option))->description(help); break;
    case ArgKind::trailing:
      // With prefix_command, CLI11 stops at the first word it does not know and leaves it and the
      // rest in remaining(). Removing the help flag keeps `swap --help` from printing this
      // program's own help.
      sub->prefix_command();
      sub->set_help_flag();
      sub->footer(
          "ARGS: every word after `swap`, options and --help included, handed to quorveler-swap unchanged");
      out.push_back({&a, nullptr});
      return;
    case ArgKind::positional: o = sub->add_option(value_name(a.id), help)->required(); break;
    case ArgKind::positional_list:
      o = sub->add_option(value_name(a.id), help)
              ->expected(0, CLI::detail::expected_max_vector_size)
              ->allow_extra_args(true);
      break;
    default: {
      o = sub->add_option(std::string(a.option), help)->type_name(value_name(a.id));
      if (a.kind == ArgKind::required) o->required();
      // This only sets what the help shows. An absent option still counts as not given, and
      // `parse_command_line` fills in the default.
      if (a.kind == ArgKind::defaulted) o->default_str(std::string(a.def));
      if (a.kind == ArgKind::repeated || a.kind == ArgKind::repeated_needed) {
        // Each occurrence takes exactly one value and all are kept. If extra values were allowed,
        // an occurrence could swallow the words that follow it.
        o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
        if (a.kind == ArgKind::repeated_needed) o->required();
      }
      break;
    }
  }
  if (a.kind != ArgKind::flag) {
    if (is_number(a.type)) {
      o->check(number_check(a.type));
    } else if (a.type == ArgType::text) {
      o->check(utf8_check());
    }
    if (a.kind == ArgKind::positional || a.kind == ArgKind::positional_list) o->type_name(value_name(a.id));
  }
  out.push_back({&a, o});
}

constexpr std::string_view kAllowHexHelp =
    "Also accept raw 66-character hex addresses. Addresses are otherwise typed in their checksummed form "
    "(tqvlr1... on testnets, qvlr1... on mainnet): a mistyped character in raw hex would send coins to an "
    "address nobody owns";

// Walks the table in order, pushing to `subs` and `bound` together so that one index serves both.
// The `help` subcommand is held apart because it has no declaration and no `CmdId`.
Grammar build(std::string_view program) {
  Grammar g;
  g.app = std::make_unique<CLI::App>(std::string(kRootAbout), std::string(program));
  CLI::App& app = *g.app;
  app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersion));
  app.add_flag("--allow-hex")->description(std::string(kAllowHexHelp));
  app.require_subcommand(1);
  for (const CmdDecl& c : commands()) {
    CLI::App* sub = app.add_subcommand(std::string(c.name), std::string(c.about));
    // The global flag is accepted after the subcommand name too; a
    // subcommand has no version flag, so `--version` stays free for
    // release-sign's own option.
    sub->add_flag("--allow-hex")->description(std::string(kAllowHexHelp));
    std::vector<Bound> b;
    // Signer options are bound first, which gives the same order that `Cmd::debug` prints.
    if (c.signer) {
      for (const ArgDecl& a : signer_args()) bind(sub, a, b);
    }
    for (const ArgDecl& a : c.args) bind(sub, a, b);
    g.subs.push_back(sub);
    g.bound.push_back(std::move(b));
  }
  g.help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  g.help->add_option("COMMAND", g.help_topic, "The subcommand whose help to show")->expected(0, 1);
  return g;
}

// Cuts the single line starting at "Usage:" out of a full help text, without its newline. Gives an
// empty string when the help has no such line.
std::string usage_line(const std::string& h) {
  const size_t at = h.find("Usage:");
  if (at == std::string::npos) return {};
  const size_t end = h.find('\n', at);
  return h.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

ParseExit usage_error(const CLI::App& concerned, std::string_view program, std::string_view message) {
  ParseExit e;
  e.status = 2;
  // A parsed root shows its chosen subcommand's help; a fresh grammar's
  // root shows its own.
  const std::string help = concerned.get_parent() ? concerned.help(std::string(program)) : help_text(program);
  e.err = "Error: " + std::string(message) + "\n\n" + usage_line(help) +
          "\n\nFor more information, try '--help'.\n";
  return e;
}

// Takes what follows the last slash, so "/opt/bin/node" gives "node". No arguments, an empty path
// or one ending in a slash falls back to the fixed program name.
std::string program_name(const std::vector<std::string>& args) {
  if (args.empty()) return std::string(kProgramName);
  const std::string& p = args[0];
  const size_t slash = p.find_last_of('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  return name.empty() ? std::string(kProgramName) : name;
}

// The concerned subcommand of a failed parse: the last one that was chosen.
const CLI::App& concerned(const Grammar& g) {
  for (CLI::App* sub : g.subs) {
    if (sub->parsed()) return *sub;
  }
  // Also the answer when the parse failed inside `help`, which is not among `subs`.
  return *g.app;
}

bool is_subcommand(const Grammar& g, std::string_view word) {
  // `help` is a valid first word but is missing from `subs`, so it has to be compared separately.
  if (word == g.help->get_name()) return true;
  for (const CLI::App* sub : g.subs) {
    if (sub->get_name() == word) return true;
  }
  return false;
}

std::string not_a_subcommand(std::string_view word, std::string_view program) {
  return fmt::format("'{}' is not a subcommand; `{} --help` lists them", text::printable(word, 80), program);
}

// Tells an option that was not given (no value) from one given as empty text, which yields an
// empty string.
std::optional<std::string> one_value(const CLI::Option* o) {
  if (o->count() == 0 || o->results().empty()) return std::nullopt;
  return o->results().back();
}

}  // namespace

std::optional<uint64_t> parse_decimal(std::string_view text, ArgType type) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // Refuses signs, spaces and hex prefixes before the conversion. Leading zeros pass, so "007"
    // reads as 7.
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars reports overflow past 64 bits through `ec`; the last test applies the narrower
  // types, so "256" is refused as u8 but read as u32.
  if (ec != std::errc() || end != text.data() + text.size() || v > type_max(type)) return std::nullopt;
  return v;
}

// Works in stages: adjust the words, check the subcommand's name, let CLI11 parse, answer help
// requests, then convert the bound options into fields. Any stage may return early with a
// `ParseExit`.
std::variant<Cli, ParseExit> parse_command_line(const std::vector<std::string>& args) {
  const std::string program = program_name(args);
  Grammar g = build(program);
  if (args.size() <= 1) {
    ParseExit e;
    e.status = 2;
    e.err = g.app->help();
    return e;
  }
  // "--url=" gives the empty value (CLI11 alone would take the next word as
  // the value); the words handed to the swap program stay untouched.
  std::vector<std::string> words;
  bool in_swap = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (!in_swap && w == "swap") in_swap = true;
    // Matches only a long option whose sole '=' is its last character. "--url=" becomes the two
    // words "--url" and "", while "--url=a=" stays one word because its first '=' comes earlier.
    // From the word `swap` on nothing is rewritten.
    if (!in_swap && w.size() > 3 && w.starts_with("--") && w.back() == '=' && w.find('=') == w.size() - 1) {
      words.push_back(w.substr(0, w.size() - 1));
      words.emplace_back();
      continue;
    }
    words.push_back(w);
  }
  // The root takes no value of its own, so its first word without a hyphen
  // names the subcommand. CLI11 would report a word that names none as a
  // missing subcommand, which misleads after a typing slip ("sned").
  for (const std::string& w : words) {
    if (w.starts_with('-')) continue;
    if (!is_subcommand(g, w)) return usage_error(*g.app, program, not_a_subcommand(w, program));
    break;
  }
  std::vector<std::string> rest(words.rbegin(), words.rend());  // CLI11 takes them reversed
  try {
    g.app->parse(rest);
  } catch (const CLI::ParseError& err) {
    std::ostringstream out, errs;
    // CLI11 raises help and version requests as exceptions as well, so they are told apart by name
    // and leave with status 0 instead of becoming usage errors.
    if (err.get_name() == "CallForHelp" || err.get_name() == "CallForAllHelp") {
      const CLI::App& c = concerned(g);
      return ParseExit{0, &c == g.app.get() ? help_text(program) : c.help(program), {}};
    }
    if (err.get_name() == "CallForVersion") {
      // Used here only to have CLI11 write the version text into the string streams; it returns a
      // code and does not end the process.
      g.app->exit(err, out, errs);
      return ParseExit{0, out.str(), errs.str()};
    }
    return usage_error(concerned(g), program, err.what());
  }

  if (g.help->parsed()) {
    if (g.help_topic.empty()) return ParseExit{0, help_text(program), {}};
    for (CLI::App* sub : g.subs) {
      if (sub->get_name() == g.help_topic[0]) return ParseExit{0, sub->help(program), {}};
    }
    return usage_error(*g.app, program, not_a_subcommand(g.help_topic[0], program));
  }

  // The reading: the parser has already required the subcommand and its
  // required arguments and checked every value; the reading still checks.
  Cli cli;
  cli.allow_hex = g.app->get_option("--allow-hex")->count() > 0;
  // One past the last index stands for "none chosen", since valid indices run from 0 to 51.
  size_t chosen = kCommandCount;
  for (size_t i = 0; i < g.subs.size(); ++i) {
    if (g.subs[i]->parsed()) chosen = i;
  }
  if (chosen == kCommandCount)
    return usage_error(*g.app, program, "a subcommand is required but one was not provided");
  CLI::App* sub = g.subs[chosen];
  // The flag exists on both the root and the subcommand, and giving it in either place is enough.
  if (sub->get_option("--allow-hex")->count() > 0) cli.allow_hex = true;
  const CmdDecl& decl = commands()[chosen];
  Cmd& cmd = cli.cmd;
  // The cast is right only while `CmdId` lists its names in the same order as `commands()`.
  cmd.id = static_cast<CmdId>(chosen);
  // Each declared argument gets an entry in `fields`, even an optional one that was not given, so
  // that a failed lookup can only mean an undeclared name.
  for (const Bound& b : g.bound[chosen]) {
    const ArgDecl& a = *b.decl;
    ArgValue v;
    switch (a.kind) {
      case ArgKind::flag: v = b.option->count() > 0; break;
      case ArgKind::trailing: {
        std::vector<std::string> words = sub->remaining();
        for (const std::string& w : words) {
          // The trailing words have no CLI11 option to carry a validator, so their UTF-8 check
          // happens here.
          if (!valid_utf8(w))
            return usage_error(*sub, program, "invalid UTF-8 was detected in one or more arguments");
        }
        v = std::move(words);
        break;
      }
      case ArgKind::repeated:
      case ArgKind::repeated_needed:
      case ArgKind::positional_list: {
        std::vector<std::string> values = b.option->results();
        if (a.split_commas) {
          std::vector<std::string> split;
          for (const std::string& s : values) {
            size_t start = 0;
            while (true) {
              // Empty pieces are kept: "a,b," gives "a", "b" and "". A value without a comma
              // passes through as a single piece.
              const size_t comma = s.find(',', start);
              split.push_back(
                  s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
              if (comma == std::string::npos) break;
              start = comma + 1;
            }
          }
          values = std::move(split);
        }
        v = std::move(values);
        break;
      }
      default: {
        std::optional<std::string> text = one_value(b.option);
        if (!text && a.kind == ArgKind::defaulted) text = std::string(a.def);
        if (!text) {
          // Leaves the switch, not the loop, so `v` is stored as monostate and the `opt_`
          // accessors report no value.
          if (a.kind == ArgKind::optional) break;  // absent
          return usage_error(*sub, program,
                             "the following required argument was not provided: " + std::string(a.id));
        }
        if (is_number(a.type)) {
          // Defaults pass through here too, so a numeric argument's default in the table must
          // itself be a valid decimal for its type.
          const auto n = parse_decimal(*text, a.type);
          if (!n)
            return usage_error(*sub, program,
                               "invalid value '" + *text + "' for '" + std::string(a.option) + "'");
          v = *n;
        } else {
          v = std::move(*text);
        }
        break;
      }
    }
    // emplace keeps the first entry for a key, so an identifier must be unique within a
    // subcommand, signer options included.
    cmd.fields.emplace(std::string(a.id), std::move(v));
  }
  if (decl.signer) {
    // The signer options are copied from `fields` and remain there too. `key`, `tip` and `rpc`
    // must hold a text by now, or the accessor faults.
    cmd.signer.key = cmd.text("key");
    cmd.signer.from = cmd.opt_text("from");
    cmd.signer.sponsor_key = cmd.opt_text("sponsor_key");
    cmd.signer.tip = cmd.text("tip");
    cmd.signer.rpc = cmd.text("rpc");
  }
  return cli;
}

std::string help_text(std::string_view program, std::string_view name) {
  Grammar g = build(program);
  if (name.empty()) return g.app->help();
  for (CLI::App* sub : g.subs) {
    if (sub->get_name() == name) return sub->help(std::string(program));
  }
  // Callers must pass a name from the table; `help` itself is not accepted here and ends in this
  // fault.
  fault("help_text: no such subcommand");
}

const CmdDecl& Cmd::decl() const { return commands()[static_cast<size_t>(id)]; }

namespace {

// Lookup shared by the accessors. The returned reference points into the map, so it lasts only
// while the `Cmd` and that entry do.
const ArgValue& field_of(const Cmd& c, std::string_view field) {
  const auto it = c.fields.find(field);
  if (it == c.fields.end()) faultf("subcommand {} has no field {}", c.decl().name, field);
  return it->second;
}

}  // namespace

const std::string& Cmd::text(std::string_view field) const {
  // get_if gives null for any other alternative, including monostate, so an optional argument that
  // may be absent has to be read with `opt_text`.
  const auto* s = std::get_if<std::string>(&field_of(*this, field));
  if (!s) faultf("field {} is not a text", field);
  return *s;
}

std::optional<std::string> Cmd::opt_text(std::string_view field) const {
  const ArgValue& v = field_of(*this, field);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return text(field);
}

// Numbers of every declared width are stored as uint64_t. The range was checked during the
// reading, so a caller may narrow a u8 or u32 field without loss.
uint64_t Cmd::num(std::string_view field) const {
  const auto* n = std::get_if<uint64_t>(&field_of(*this, field));
  if (!n) faultf("field {} is not a number", field);
  return *n;
}

std::optional<uint64_t> Cmd::opt_num(std::string_view field) const {
  const ArgValue& v = field_of(*this, field);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return num(field);
}

bool Cmd::flag(std::string_view field) const {
  const auto* b = std::get_if<bool>(&field_of(*this, field));
  if (!b) faultf("field {} is not a flag", field);
  return *b;
}

// Serves repeated options, positional lists and the trailing words alike. Nothing given is an
// empty list, not a fault.
const std::vector<std::string>& Cmd::list(std::string_view field) const {
  const auto* l = std::get_if<std::vector<std::string>>(&field_of(*this, field));
  if (!l) faultf("field {} is not a list", field);
  return *l;
}

namespace {

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quotes and backslashes are escaped; a line break in the value appears as it is.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// std::visit picks the overload for the alternative held, so a new alternative in `ArgValue` will
// not compile until it has one here.
std::string shown(const ArgValue& v) {
  struct {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(uint64_t n) const { return std::to_string(n); }
    std::string operator()(const std::string& s) const { return quote_text(s); }
    std::string operator()(const std::vector<std::string>& l) const {
      std::string out = "[";
      for (size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + quote_text(l[i]);
      return out + "]";
    }
  } visit;
  return std::visit(visit, v);
}

}  // namespace

// Follows the declarations rather than `fields`, because the map is sorted by name. A subcommand
// without arguments prints just its variant, with no braces.
std::string Cmd::debug() const {
  const CmdDecl& d = decl();
  std::string out(d.variant);
  std::vector<const ArgDecl*> order;
  if (d.signer) {
    for (const ArgDecl& a : signer_args()) order.push_back(&a);
  }
  for (const ArgDecl& a : d.args) order.push_back(&a);
  if (order.empty()) return out;
  out += " {";
  for (size_t i = 0; i < order.size(); ++i) {
    out += (i ? ", " : " ") + std::string(order[i]->id) + ": " + shown(field_of(*this, order[i]->id));
  }
  return out + " }";
}

}  // namespace qvl::cli

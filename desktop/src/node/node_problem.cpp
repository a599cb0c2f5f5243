/*
 * Works by matching text: one step distils a child's output to a single reason, another sorts that
 * reason into a kind of damage and words the advice. The sorting combines fixed phrases with the
 * paths the reason mentions, which are compared with the data folder read afresh from node.json.
 * The kinds are tried from the most delicate to the most general, and the first that fits decides
 * the hint. Nothing is kept between calls.
 */
#include "desktop/src/node/node_problem.h"

#include <fmt/format.h>

#include <array>

#include "desktop/src/node/json_files.h"
#include "desktop/src/node/text.h"

namespace qvl::desktop {
namespace {

constexpr std::string_view kErrorPrefix = "Error: ";
// A log line: "{time} {level} {message}", the level padded to five.
constexpr std::string_view kErrorLevel = " ERROR ";
constexpr std::array<std::string_view, 2> kGuardFiles = {"sign_state.json", "lock_state.json"};

// The store's own words for damage that names no file.
bool store_damage_words(std::string_view reason) {
  // These are case-sensitive parts of the node's messages, so they must follow its wording; a
  // reworded message would fall through to a more general hint.
  for (std::string_view w : {"the data directory is corrupt", "local snapshot at height", "refers to block",
                             "signature reference", "next block certifies"}) {
    if (reason.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// The words of `reason` that name something inside `data` ("data/blocks/1.zst:"
// as the node names it from its folder, or the absolute path).
std::vector<std::string> paths_inside(std::string_view reason, const std::string& rel, const std::string& data) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < reason.size()) {
    size_t end = reason.find(' ', at);
    if (end == std::string_view::npos) end = reason.size();
    std::string_view word = reason.substr(at, end - at);
    // Punctuation after a path belongs to the sentence: "data/blocks/1.zst:" is kept as
    // "data/blocks/1.zst". Several marks in a row, as in "),", all go.
    while (!word.empty() && (word.back() == ':' || word.back() == ',' || word.back() == ';' || word.back() == ')'))
      word.remove_suffix(1);
    // The added slash makes the match end at a folder boundary, so "database/x" does not count as
    // inside "data".
    if (word.rfind(rel + "/", 0) == 0 || word.rfind(data + "/", 0) == 0) out.emplace_back(word);
    at = end + 1;
  }
  return out;
}

bool names_guard(const std::string& path) {
  for (std::string_view g : kGuardFiles) {
    // The length is compared first because the subtraction is unsigned: for a path shorter than
    // the guard's name it would wrap round, and compare would throw.
    if (path.size() >= g.size() && path.compare(path.size() - g.size(), g.size(), g) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> node_reason(std::string_view output) {
  // The end is kept because the last matching line wins. The cut may fall inside a character,
  // which the UTF-8 replacement below absorbs, or inside a line, whose remainder is then searched
  // as a line of its own.
  if (output.size() > kNodeReasonTailBytes) output = output.substr(output.size() - kNodeReasonTailBytes);
  const std::string text = lossy_utf8(output);
  std::optional<std::string> error_line;
  std::optional<std::string> logged;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = trim(std::string_view(text).substr(at, end - at));
    // Later matches overwrite earlier ones, and the two kinds are held apart so that an "Error: "
    // line wins even when a logged error follows it.
    if (line.rfind(kErrorPrefix, 0) == 0) {
      error_line = std::string(trim(line.substr(kErrorPrefix.size())));
    } else if (const size_t level = line.find(kErrorLevel); level != std::string_view::npos) {
      // For example, "12:00:01 ERROR HALTED: bad block" yields "HALTED: bad block".
      logged = std::string(trim(line.substr(level + kErrorLevel.size())));
    }
    at = end + 1;
  }
  if (error_line && !error_line->empty()) return error_line;
  if (logged && !logged->empty()) return logged;
  return std::nullopt;
}

std::string node_data_dir(const std::string& node_dir) {
  std::string rel = "data";
  if (const std::optional<json::Value> cfg = read_json_file(node_dir + "/node.json"); cfg && cfg->is_object()) {
    // An empty `data_dir` is passed over, so `rel` has at least one character when its front is
    // examined below.
    if (const json::Value* d = cfg->find("data_dir"); d && d->is_string() && !d->as_string().empty())
      rel = std::string(d->as_string());
  }
  return rel.front() == '/' ? rel : node_dir + "/" + rel;
}

std::string repair_hint(std::string_view reason, const std::string& node_dir, const std::string& settings_file,
                        const std::string& log_file) {
  const std::string data = node_data_dir(node_dir);
  // Recovers the form the node may print: with node_dir "/n" and data "/n/data" this is "data".
  // For a folder outside node_dir it is the same path as `data`.
  const std::string rel = data.rfind(node_dir + "/", 0) == 0 ? data.substr(node_dir.size() + 1) : data;
  const std::vector<std::string> named = paths_inside(reason, rel, data);
  bool guard = reason.find("double-sign guard") != std::string_view::npos;
  bool store = store_damage_words(reason);
  // The conditional picks which flag to set: data/sign_state.json raises `guard`,
  // data/blocks/1.zst raises `store`.
  for (const std::string& p : named) (names_guard(p) ? guard : store) = true;
  // Tested before the store, so a reason that points to both kinds of damage gets the advice that
  // protects the guard file.
  if (guard) {
    return fmt::format(
        "A double-sign guard file in {} is damaged; never delete it, it keeps this validator from signing twice. "
        "To run the node without validating until it is restored from a backup: quit Quorveler, set "
        "\"validator_enabled\" to false in {} and start Quorveler again.",
        data, settings_file);
  }
  if (store) {
    return fmt::format(
        "The node's chain data in {} is damaged. To repair: quit Quorveler, move everything in that folder except "
        "sign_state.json and lock_state.json into another folder, and start Quorveler again; the node then fetches "
        "the chain from its peers.",
        data);
  }
  if (reason.find("node.json") != std::string_view::npos) {
    return fmt::format(
        "The node refuses its configuration. To repair: quit Quorveler and move {}/node.json into another folder; "
        "Quorveler writes a new one at its next start (your changes stay in the moved file).",
        node_dir);
  }
  return fmt::format("The node's log {} tells more; \"Restart node\" in the settings menu tries again.", log_file);
}

}  // namespace qvl::desktop

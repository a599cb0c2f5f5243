// Why the node ended with a failure, in its own words, and what the user
// can do about it.
//
// A node that cannot start prints "Error: {reason}" on its standard error
// and exits with status 1; a node that halts logs "... ERROR HALTED: ...".
// Both go to the node log, so after a failed exit the supervisor reads what
// that child wrote and keeps the last such line (node_reason). repair_hint
// turns the reason into one plain sentence of what to do:
//
//   - a file of the node's store (its data folder: blocks, snapshots,
//     history, validator sets, the HTTP index) is damaged: move everything
//     in the data folder except the double-sign guard files aside, and the
//     node fetches the chain again from its peers;
//   - a double-sign guard file is damaged: never delete it; run without the
//     validator key (validator_enabled off in settings.json) until it is
//     restored;
//   - node.json is refused: move it aside, the app writes a new one;
//   - anything else: the node log's path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvl::desktop {

// At most this much of the end of what one child wrote is searched.
inline constexpr size_t kNodeReasonTailBytes = 64 * 1024;

// The last "Error: " line of `output` without that prefix, else the text
// of its last line logged at level ERROR (after the level word); none when
// it has neither. Invalid UTF-8 is replaced; white space trimmed.
std::optional<std::string> node_reason(std::string_view output);

// The data folder that node.json in `node_dir` names (`data_dir`, relative
// to node_dir), node_dir/data when it names none or cannot be read.
std::string node_data_dir(const std::string& node_dir);

// What to do about `reason` (see above). `settings_file` and `log_file` are
// named in the hints that need them.
std::string repair_hint(std::string_view reason, const std::string& node_dir, const std::string& settings_file,
                        const std::string& log_file);

}  // namespace qvl::desktop

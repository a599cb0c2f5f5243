// The desktop app's readers of its files: settings.json, a network profile,
// validator.lock's record, node.pid and a node.json address. Arbitrary text
// either fails with a message or reads to a value that writes and reads
// back to itself; nothing crashes or hangs.
#include "desktop/src/main/data_dir.h"
#include "desktop/src/main/settings.h"
#include "desktop/src/main/validator_lock.h"
#include "desktop/src/node/ports.h"
#include "desktop/src/node/profile.h"
#include "fuzz_target.h"
#include "record_fuzz.h"

QVL_FUZZ_TARGET(desktop_files) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const desktop::Settings settings = desktop::settings_from_text(text);
  fuzz::require(desktop::settings_from_text(json::to_text(settings)) == settings);

  auto profile = desktop::read_profile(text);
  if (profile.ok()) {
    auto back = desktop::read_profile(json::to_pretty(*profile));
    fuzz::require(back.ok() && *back == *profile);
  } else {
    fuzz::require(!profile.error().message().empty());
  }

  const desktop::LockRecord record = desktop::read_lock_record(text);
  if (!record.address.empty()) fuzz::require(json::parse(text).ok());

  if (auto pid = desktop::parse_pid(text)) fuzz::require(desktop::parse_pid(std::to_string(*pid)) == pid);
  if (auto port = desktop::addr_port(text)) fuzz::require(desktop::addr_port("h:" + std::to_string(*port)) == port);
  return 0;
}

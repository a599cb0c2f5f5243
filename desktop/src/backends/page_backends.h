// The app's page commands check_update, download_update, become_validator
// and faucet, backed by the update check (desktop/src/update) and validator
// onboarding's faucet requests (desktop/src/earn).
#pragma once

#include "desktop/src/main/commands.h"
#include "desktop/src/update/update.h"

namespace qvl::desktop {

// The backends over `source` (the app: builtin_update_source()). They keep
// one Onboarding for the app's life, made at the first become_validator
// from that call's Core, Platform and the window's dialog; the Platform and
// the shell must outlive every command.
CommandBackends page_backends(UpdateSource source);

}  // namespace qvl::desktop

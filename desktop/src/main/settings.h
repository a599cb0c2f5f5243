// Settings: the three preferences of the app, kept in settings.json.
//
//   keep_running_bg    default true: closing the window keeps the app and
//                      the node running in the menu bar
//   prevent_sleep      default false: keep the computer awake while
//                      validating
//   validator_enabled  default false: the node runs with the validator key
//
// The file is one object of exactly these members, written in this order
// (which is also their sorted order). Reading never fails: a missing file,
// one that is not JSON, or a value that is not an object gives the defaults,
// and so does an object in which one of the three members is given twice or
// holds anything but a boolean, whatever the others hold. Missing members
// take their defaults; other members are ignored. An array of up to three
// booleans in this order is read too; the app never writes it.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace qvl::desktop {

struct Settings {
  bool keep_running_bg = true;
  bool prevent_sleep = false;
  bool validator_enabled = false;
  bool operator==(const Settings&) const = default;
};

constexpr auto json_codec(Settings*) {
  using namespace json;
  using S = Settings;
  return record<S>("Settings", field("keep_running_bg", &S::keep_running_bg, or_value(true)),
                   field("prevent_sleep", &S::prevent_sleep, or_value(false)),
                   field("validator_enabled", &S::validator_enabled, or_value(false)));
}

Settings settings_from_text(std::string_view text);
Settings read_settings(const std::string& path);

}  // namespace qvl::desktop

# How long the shipped chain's anchor lasts. A wallet outside the app starts
# from the freshest starting point the build carries (the genesis, or the
# profile's trusted_checkpoint when it is later) only while that point is
# within the trusting period, two thirds of the unbonding time; after that
# every new wallet there is unanchored. Each configure says so, with a
# warning, from 7 days before: a warning only, never a failure, so that no
# build or test fails with the calendar.
#
# Included by CMakeLists.txt, which checks the shipped files against the
# time of the configure; run as a script for a test at a time of its own:
#   cmake -DPROFILE=profile.json -DGENESIS=genesis.json -DNOW_MS=<Unix ms> -P anchor_life.cmake

function(qvl_check_anchor_life profile genesis now_ms)
  file(READ ${profile} p)
  file(READ ${genesis} g)
  string(JSON chain GET "${g}" chain_id)
  string(JSON start GET "${g}" genesis_time_ms)
  string(JSON unbonding GET "${g}" params unbonding_ms)
  set(from "its genesis")
  string(JSON cp_type ERROR_VARIABLE no_checkpoint TYPE "${p}" trusted_checkpoint time_ms)
  if(NOT no_checkpoint AND cp_type STREQUAL "NUMBER")
    string(JSON cp_time GET "${p}" trusted_checkpoint time_ms)
    string(JSON cp_height GET "${p}" trusted_checkpoint height)
    if(cp_time GREATER start)
      set(start ${cp_time})
      set(from "its trusted_checkpoint (block ${cp_height})")
    endif()
  endif()
  math(EXPR day "24 * 3600 * 1000")
  math(EXPR week "7 * ${day}")
  math(EXPR trusting "${unbonding} * 2 / 3")
  math(EXPR left "${start} + ${trusting} - ${now_ms}")
  if(left GREATER_EQUAL week)
    return()
  endif()
  math(EXPR trusting_days "${trusting} / ${day}")
  if(left GREATER 0)
    math(EXPR left_hours "${left} / (3600 * 1000)")
    string(CONCAT state "leaves ${left_hours} hours (under 7 days) of its trusting period of ${trusting_days} "
                        "days; after that a new wallet outside the app has no start it can check")
  else()
    math(EXPR past_hours "-${left} / (3600 * 1000)")
    string(CONCAT state "is past its trusting period of ${trusting_days} days, by ${past_hours} hours: a new "
                        "wallet outside the app has no start it can check")
  endif()
  message(WARNING "The shipped network's anchor, ${chain} from ${from}, ${state}. Ship a recent "
                  "trusted_checkpoint in desktop/network/profile.json (desktop/network/README.md says how).")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  qvl_check_anchor_life(${PROFILE} ${GENESIS} ${NOW_MS})
endif()

// The switches of the rules that an operator may turn on or off. The
// defaults are what a config.yaml without these keys means. Plain values.
#pragma once

#include "packages/package_view.h"

namespace quorvik::detector {

struct Options {
  // "new_file": a file in the snapshot whose path was never hashed while
  // learning (dropped into a watched directory, or a watched path that did
  // not exist then).
  bool report_new_files = true;
  // "new_inbound_source": a client address connecting in that was never
  // seen while learning. Off by default: on a host facing the internet
  // every new visitor would be one.
  bool report_inbound_sources = false;
  // Who owns a file, consulted for the departures that name one
  // ("new_process", "config_changed", "new_file"): not owned, may be null
  // (no package details then).
  packages::PackageView* packages = nullptr;
  // Fold a departure whose file is verified as its package's own into the
  // baseline instead of reporting it.
  bool accept_package_changes = false;
};

}  // namespace quorvik::detector

// Accepting a departure: the baseline entry that an anomaly stands for, and
// the baseline text with those entries added, so the rule that reported the
// anomaly finds its item known from the next scan on. Entries are only added
// or replaced: every other byte of the stored baseline stays as it was, keys
// a newer version wrote included. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "detector/rules.h"
#include "storage/sqlite.h"
#include "util/json_edit.h"
#include "util/status.h"

namespace quorvik::detector {

// The entry that accepting `a` sets in its collector's baseline record:
//   new_process        binary_paths[<binary_path>] = true
//   new_listening_port listening_ports[<port>] = true
//   new_outbound_dest  outbound_ips[<remote_ip>] = true
//   new_inbound_source inbound_ips[<remote_ip>] = true
//   config_changed     files[<path>] = <current_sha256>
//   new_file           files[<path>] = <current_sha256>
//   new_cron_job       entries[<type>|<schedule>|<command>] = true
//   new_user           accounts[<username>] = true
//   new_ssh_key        ssh_keys[<username>][<fingerprint>] = true
//   new_login_source   login_sources[<username>][<source_ip>] = true
// The values come from the anomaly's details; each collector's rules in
// `book` build the entries of its own kinds. Errors: a type that cannot be
// accepted, a type that does not belong to the anomaly's collector, or
// details that are not an object holding the needed keys with their JSON
// types ("anomaly details: ...").
Result<util::JsonMemberEdit> BaselineEntryFor(const RuleBook& book, const storage::Anomaly& a);

// `baseline` (the stored JSON text of `collector`'s baseline) with the
// entries of every anomaly in `anomalies` set, in order (of two entries for
// one key the later wins). The result is checked to decode as the
// collector's baseline record. Errors: those of BaselineEntryFor, prefixed
// "accept <id>: ", and a baseline text that does not decode or is not an
// object ("baseline of <collector>: ...").
Result<std::string> AcceptIntoBaseline(const RuleBook& book, std::string_view collector,
                                       std::string_view baseline,
                                       const std::vector<const storage::Anomaly*>& anomalies);

}  // namespace quorvik::detector

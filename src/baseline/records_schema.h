// The schemas of the baseline records (baseline/records.h): every field is a
// map, so every field is always written as an object. Include this only
// where JSON is read or written (it brings in the simdjson header).
#pragma once

#include "baseline/records.h"
#include "collector/schema.h"

namespace quorvik::baseline {

namespace schema = collector::schema;

constexpr auto SchemaOf(const ProcessBaseline*) {
  using P = ProcessBaseline;
  return schema::Record<P>("ProcessBaseline",                                //
                           schema::Field("binary_paths", &P::binary_paths),  //
                           schema::Field("parent_relationships", &P::parent_relationships));
}

constexpr auto SchemaOf(const NetworkBaseline*) {
  using N = NetworkBaseline;
  return schema::Record<N>("NetworkBaseline",                                      //
                           schema::Field("listening_ports", &N::listening_ports),  //
                           schema::Field("outbound_ips", &N::outbound_ips),        //
                           schema::Field("inbound_ips", &N::inbound_ips));
}

constexpr auto SchemaOf(const FilesystemBaseline*) {
  using F = FilesystemBaseline;
  return schema::Record<F>("FilesystemBaseline",               //
                           schema::Field("files", &F::files),  //
                           schema::Field("volatile_files", &F::volatile_files));
}

constexpr auto SchemaOf(const CronBaseline*) {
  return schema::Record<CronBaseline>("CronBaseline",
                                      schema::Field("entries", &CronBaseline::entries));
}

constexpr auto SchemaOf(const UsersBaseline*) {
  using U = UsersBaseline;
  return schema::Record<U>("UsersBaseline",                          //
                           schema::Field("accounts", &U::accounts),  //
                           schema::Field("ssh_keys", &U::ssh_keys),  //
                           schema::Field("login_sources", &U::login_sources));
}

}  // namespace quorvik::baseline

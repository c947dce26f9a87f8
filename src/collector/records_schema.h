// The schemas of the snapshot records (collector/records.h): one table per
// record gives its JSON keys in the order they are written, and which keys
// are left out when empty. The writer, the reader and the baseline folds'
// readers all go by these tables, so they cannot drift apart. Include this
// only where JSON is read or written (it brings in the simdjson header).
#pragma once

#include "collector/records.h"
#include "collector/schema.h"

namespace quorvik::collector {

// The parameter is unnamed, so its value cannot be used: the pointer's type alone selects the
// table, and no record has to exist. Being constexpr also makes these functions inline, so several
// source files can include the header.
constexpr auto SchemaOf(const ProcessInfo*) {
  using P = ProcessInfo;
  // The first argument names the record in decode errors, as in "ProcessInfo.pid of type int64";
  // it is not part of the JSON. A pid or ppid of 0 is still written, so PID 1 keeps "ppid":0,
  // while an empty parent_path or a false exited drops its key.
  return schema::Record<P>("ProcessInfo",                                  //
                           schema::Field("pid", &P::pid),                  //
                           schema::Field("binary_path", &P::binary_path),  //
                           schema::Field("name", &P::name),                //
                           schema::Field("cmdline", &P::cmdline),          //
                           schema::Field("ppid", &P::ppid),                //
                           schema::Field("parent_path", &P::parent_path, schema::kOmitEmpty),
                           schema::Field("rss_bytes", &P::rss_bytes),  //
                           schema::Field("exited", &P::exited, schema::kOmitEmpty));
}

// The field has no kOmitEmpty, so an empty list still writes its key, as {"processes":null}.
// Adding the flag would change the stored text of empty snapshots.
constexpr auto SchemaOf(const ProcessSnapshot*) {
  return schema::Record<ProcessSnapshot>("ProcessSnapshot",
                                         schema::Field("processes", &ProcessSnapshot::processes));
}

constexpr auto SchemaOf(const ListeningPort*) {
  using L = ListeningPort;
  return schema::Record<L>("ListeningPort",                                    //
                           schema::Field("port", &L::port),                    //
                           schema::Field("address", &L::address),              //
                           schema::Field("pid", &L::pid, schema::kOmitEmpty),  //
                           schema::Field("process", &L::process, schema::kOmitEmpty),
                           schema::Field("protocol", &L::protocol));
}

// A false inbound is not written and a missing key reads back as false, so the two cannot be told
// apart in stored text. A connection from local port 41000 to port 443 with no owner and inbound
// false keeps just local_port, remote_ip and remote_port.
constexpr auto SchemaOf(const OutboundConnection*) {
  using O = OutboundConnection;
  return schema::Record<O>("OutboundConnection",                               //
                           schema::Field("local_port", &O::local_port),        //
                           schema::Field("remote_ip", &O::remote_ip),          //
                           schema::Field("remote_port", &O::remote_port),      //
                           schema::Field("pid", &O::pid, schema::kOmitEmpty),  //
                           schema::Field("process", &O::process, schema::kOmitEmpty),
                           schema::Field("inbound", &O::inbound, schema::kOmitEmpty));
}

// Each list turns to null on its own: with one listening port and no connections the text still
// ends in "outbound":null.
constexpr auto SchemaOf(const NetworkSnapshot*) {
  using N = NetworkSnapshot;
  return schema::Record<N>("NetworkSnapshot",                          //
                           schema::Field("listening", &N::listening),  //
                           schema::Field("outbound", &N::outbound));
}

// mod_time is stored as text with its zone offset, and a JSON number or an unreadable time fails
// the decode. No key is optional, so an empty file still writes "size":0.
constexpr auto SchemaOf(const FileChecksum*) {
  using F = FileChecksum;
  return schema::Record<F>("FileChecksum",                           //
                           schema::Field("path", &F::path),          //
                           schema::Field("sha256", &F::sha256),      //
                           schema::Field("mod_time", &F::mod_time),  //
                           schema::Field("size", &F::size));
}

constexpr auto SchemaOf(const FilesystemSnapshot*) {
  return schema::Record<FilesystemSnapshot>("FilesystemSnapshot",
                                            schema::Field("files", &FilesystemSnapshot::files));
}

// Only user may be missing. An empty schedule or command would still be written, as "".
constexpr auto SchemaOf(const CronEntry*) {
  using C = CronEntry;
  return schema::Record<C>("CronEntry",                                          //
                           schema::Field("type", &C::type),                      //
                           schema::Field("schedule", &C::schedule),              //
                           schema::Field("command", &C::command),                //
                           schema::Field("user", &C::user, schema::kOmitEmpty),  //
                           schema::Field("source", &C::source));
}

constexpr auto SchemaOf(const CronSnapshot*) {
  return schema::Record<CronSnapshot>("CronSnapshot",
                                      schema::Field("entries", &CronSnapshot::entries));
}

// Root has uid and gid 0, so neither may be treated as empty. With kOmitEmpty the numbers would
// still read back as 0, but the stored text for root would change.
constexpr auto SchemaOf(const UserAccount*) {
  using A = UserAccount;
  return schema::Record<A>("UserAccount",                            //
                           schema::Field("username", &A::username),  //
                           schema::Field("uid", &A::uid),            //
                           schema::Field("gid", &A::gid),            //
                           schema::Field("home", &A::home),          //
                           schema::Field("shell", &A::shell));
}

// A key without a comment drops that key alone; fingerprint and type are written even when empty.
constexpr auto SchemaOf(const SSHKey*) {
  using K = SSHKey;
  return schema::Record<K>("SSHKey",                                       //
                           schema::Field("fingerprint", &K::fingerprint),  //
                           schema::Field("type", &K::type),                //
                           schema::Field("comment", &K::comment, schema::kOmitEmpty));
}

// Both keys are always present, so a login with no address is written with "source_ip":"".
constexpr auto SchemaOf(const LoginEntry*) {
  using L = LoginEntry;
  return schema::Record<L>("LoginEntry",                             //
                           schema::Field("username", &L::username),  //
                           schema::Field("source_ip", &L::source_ip));
}

// std::map iterates its keys in byte-wise order, which is the order the
// stored form requires for ssh_keys.
constexpr auto SchemaOf(const UsersSnapshot*) {
  using U = UsersSnapshot;
  // An empty snapshot becomes {"accounts":null,"ssh_keys":{},"logins":null}: the map gives an
  // object where the lists give null. Capitals sort before lower case in byte order, so "Zed" is
  // written ahead of "alice" and "root" whatever the order of insertion.
  return schema::Record<U>("UsersSnapshot",                          //
                           schema::Field("accounts", &U::accounts),  //
                           schema::Field("ssh_keys", &U::ssh_keys),  //
                           schema::Field("logins", &U::logins));
}

}  // namespace quorvik::collector

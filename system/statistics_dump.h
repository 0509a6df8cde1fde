// The statistics dump: one line per global container and per table of the store, in a fixed
// order, so that a leak or a stuck queue shows as a growing number on the status page.
//
// The containers of the lower libraries (timer queues, callbacks, the log list, the local
// address cache, TLS sessions, the HTTP client queues, string memory) are read here directly.
// Containers of subsystems above this library register a counter in `container_size_sources`
// at start-up; a line whose counter is not registered is left out, so the dump shows exactly
// the containers that exist in this build.
#pragma once

#include "core/str.h"

// The containers owned by other subsystems, in the order of their dump lines.
enum container_size_source_index {
  size_call_port_index,         // "call_port_index": keys of call_port_index
  size_call_port_index2,        // "call_port_index2": entries of call_port_index2
  size_sip_connections,         // "sip_connections"
  size_reg_ins,                 // "reg_ins"
  size_ipadr2regs,              // "ipadr2regs"
  size_confmixs,                // "confmixs": conference mixers
  size_sip_connection_objects,  // "sip_connection_objects": live SIP connection objects
  size_pending_packets,         // "pending_packets"
  size_received_packets,        // "received_packets"
  size_dirty_hosts,             // "dirty_hosts"
  size_srvtrunks,               // "srvtrunks" (the counter takes srv_run_mutex itself)
  size_dialog_cseqs,            // "dialog_cseqs"
  size_srv_queue,               // unused: "srv_queue" is read from the bus itself
  size_publishers,              // "publishers"
  size_moh_rtps,                // "moh_rtps": music-on-hold receivers
  size_media_socket_pool,       // "media_socket_pool": media sockets kept open between calls
  size_ringtone_entries,        // "ringtone_entries": tones of ringtones.xml
  size_pnp_ua,                  // "pnp_ua": user-agent patterns of pnp.xml
  size_pnp_entries,             // "pnp_entries": provisioning file entries of pnp.xml
  size_ctrl_queue,              // unused: "ctrl_queue" is read from the bus itself
  size_sessions,                // "sessions": web sessions
  container_size_source_count
};

// Counters of the containers above, registered by their owners at start-up before any worker
// thread exists; null until then. The dump calls them with pbx_mutex held; a counter of the
// server half takes srv_run_mutex itself when it needs it (after pbx_mutex).
extern int (*container_size_sources[container_size_source_count])();

// The dump text: "name: number\r\n" per container, then "name: idx=N size=M\r\n" per table,
// then the string memory figures. The caller holds pbx_mutex. The status page's container
// statistics text is this same text: one function under one name serves both.
str statistics_dump();

// Entries of the provisioning containers; 0 while their owner has not registered a counter.
int pnp_entries_count();
int ringtone_entries_count();
int pnp_ua_count();

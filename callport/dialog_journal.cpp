#include "callport/dialog_journal.h"

#include "callport/call_port_dialog_io.h"
#include "callport/call_port_table.h"
#include "core/log.h"
#include "core/slot_journal.h"
#include "core/str_format.h"
#include "core/text.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/transport_steps.h"

namespace {

// Guarded by srv_run_mutex.
slot_journal journal;

// A record: "D1", the Call-ID, our tag, our name-addr, the far name-addr, the outbound proxy,
// "1" when it is forced, the local socket key, then the route set towards the far tag with the
// remote target last; tab-separated. None of these can hold a tab, CR or LF: the parser
// folds line breaks into blanks and keeps tabs only as blanks between words, and a value that
// holds one anyway is not journalled.
char const record_mark[] = "D1";
constexpr int record_slot_bytes = 2048;
constexpr int record_slots = 1024;

// A BYE after a restart must carry a CSeq above every request the previous process sent in the
// dialog (RFC 3261 12.2.2: a lower one is refused with 500): counters start below 32768 and a
// call sends a few requests a minute.
constexpr int32_t restart_cseq = 0x20000000;

bool fits_a_field(str const& value) {
  char const* p = value.peek();
  for (int32_t i = 0; i < value.length(); i++)
    if (p[i] == '\t' || p[i] == '\r' || p[i] == '\n') return false;
  return true;
}

std::vector<str> fields_of(str const& text) {
  std::vector<str> fields;
  int32_t from = 0;
  for (;;) {
    int32_t const tab = text.find_char('\t', from);
    if (tab < 0) {
      fields.push_back(own_text(text.view(from, text.length())));
      return fields;
    }
    fields.push_back(own_text(text.view(from, tab)));
    from = tab + 1;
  }
}

// The route set towards the far tag (the initial target before any answer fixed one).
route_target const* far_target(call_port const& port) {
  auto it = port.targets.find(port.remote.tag());
  if (it == port.targets.end()) it = port.targets.find(str());
  return it == port.targets.end() ? nullptr : &it->second;
}

}  // namespace

bool open_dialog_journal(str const& file_name) {
  bool const opened = journal.open(file_name, record_slots, record_slot_bytes);
  if (opened) start_journal_heartbeat();
  return opened;
}

void close_dialog_journal() { journal.close(); }

str dialog_journal_text(call_port const& port) {
  str const call_id = port.call_id_length > 0 ? port.key.left(port.call_id_length)
                                               : port.key.field(0, '#');
  str text(record_mark);
  auto add = [&text](str const& value) {
    if (!fits_a_field(value)) return false;
    text += '\t';
    text += value;
    return true;
  };
  str const values[] = {call_id,
                        port.local.tag(),
                        port.local.to_text(),
                        port.remote.to_text(),
                        port.outbound_proxy,
                        str(port.outbound_proxy_set ? "1" : "0"),
                        port.local_socket};
  for (str const& v : values)
    if (!add(v)) return str();
  if (route_target const* target = far_target(port)) {
    for (name_addr const& hop : target->route)
      if (!add(hop.to_text())) return str();
  }
  return text;
}

void journal_dialog_connected(call_port& port) {
  if (!journal.is_open()) return;
  journal_dialog_released(port);
  str const text = dialog_journal_text(port);
  if (text.is_empty()) return;  // a value holds a tab or a line break
  port.journal_slot = journal.put(text);
  if (port.journal_slot < 0 && log_enabled(log_sip, 2))
    log_message(log_sip, 2,
                str_format("Journal: No room for dialog %s; a crash would leave it without BYE",
                           port.key));
}

void journal_dialog_released(call_port& port) {
  if (port.journal_slot < 0) return;
  journal.release(port.journal_slot);
  port.journal_slot = -1;
}

int journalled_dialogs() { return journal.used(); }

bool restore_journalled_dialog(str const& text, call_port& port, str& call_id) {
  std::vector<str> const f = fields_of(text);
  if (f.size() < 8 || f[0] != record_mark || f[1].is_empty() || f[2].is_empty()) return false;
  call_id = f[1];
  port.local = name_addr(f[3]);
  port.remote = name_addr(f[4]);
  if (port.remote.tag().is_empty() || port.local.tag() != f[2]) return false;
  port.outbound_proxy = f[5];
  port.outbound_proxy_set = f[6] == "1";
  // A connection of the previous process is gone; a UDP socket of the same key is the same.
  port.local_socket = sip_udp_ports.count(f[7]) ? f[7] : str();
  route_target target;
  target.fixed = true;
  for (size_t i = 8; i < f.size(); i++) target.route.push_back(name_addr(f[i]));
  port.targets[port.remote.tag()] = target;
  return !target.route.empty();
}

int end_journalled_dialogs() {
  int sent = 0;
  for (slot_journal::left_record const& r : journal.left_records()) {
    call_port scratch;
    str call_id;
    if (!restore_journalled_dialog(r.text, scratch, call_id)) {
      if (log_enabled(log_sip, 1))
        log_message(log_sip, 1, str("Journal: A dialog of dialogs.journal cannot be read"),
                    r.text);
      continue;
    }
    int const index = alloc_call_port(call_id, scratch.local.tag());
    if (index < 0) break;
    setup_call_port(index);
    call_port& port = call_ports[index];
    (void)restore_journalled_dialog(r.text, port, call_id);
    port.connect_time = rtimestamp::current();
    dialog_cseqs[call_id].counter = restart_cseq;
    if (log_enabled(log_sip, 1))
      log_message(log_sip, 1,
                  str_format("Call %s was cut by a restart; sending BYE to %s", port.key,
                             port.remote.to_text()));
    dialog_send_bye(port, port.remote.tag());
    sent++;
  }
  journal.release_left();
  return sent;
}

// Envelopes, the two queues with their drains, and dispatch by local name.
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "bus/bus.h"
#include "bus/bus_writer.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/thread_scheduling.h"
#include "core/timer.h"
#include "core/xml_element.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_threads.h"
#include "sip/transport/transport_hooks.h"
#include "store/service_hooks.h"
#include "store/table.h"

char const soap_envelope_namespace[] = "http://schemas.xmlsoap.org/soap/envelope/";
char const bus_namespace[] = "http://www.velmora.org/pbx";

mutex srv_queue_mutex;
std::deque<str> srv_queue;
mutex ctrl_queue_mutex;
std::deque<bus_entry> ctrl_queue;
int32_t ctrl_queue_network_waiting = 0;
std::atomic<int64_t> ctrl_queue_dropped{0};

srv_handler_table srv_handlers;
ctrl_handler_table ctrl_handlers;

void (*srv_drain_gap)(bool started_dialog) = nullptr;

rtimestamp const srv_start_spacing = rtimestamp::from_ms(5);

using bus_writer::envelope_close;
using bus_writer::envelope_empty;
using bus_writer::envelope_open;

namespace {

// The drain timeouts: armed by every post, each runs its drain once on the receiving half's
// timer thread. Guarded by timer_mutex (inside timeout).
timeout srv_drain_timeout;
timeout ctrl_drain_timeout;

// The earliest time the server drain may run again: 5 ms after the last call set-up it
// handled (zero before any). Written by the drain under srv_queue_mutex; read by the posts
// after they released it, hence atomic.
std::atomic<int64_t> srv_drain_not_before_ns{0};
// Set while the drain is armed for the end of a spacing: a post then arms nothing, so the SIP
// timer thread is not woken only to learn that its drain is not due yet. Guarded by
// srv_queue_mutex.
bool srv_drain_spaced = false;

// One allocation per envelope: the parts are copied into a buffer of the final size.
str wrap(str const& body) {
  int32_t open_length = int32_t(sizeof envelope_open - 1);
  int32_t close_length = int32_t(sizeof envelope_close - 1);
  int32_t body_length = body.length();
  str out(nullptr, open_length + body_length + close_length);
  char* p = out.writable_data();
  memcpy(p, envelope_open, size_t(open_length));
  if (body_length > 0) memcpy(p + open_length, body.data(), size_t(body_length));
  memcpy(p + open_length + body_length, envelope_close, size_t(close_length));
  return out;
}

// The reader walks raw bytes of one `str` by offsets, so dispatching a message and reading its
// fields makes a `str` handle only for each value handed out. Pieces are cut exactly as
// xml_next_element cuts them (xml_element_length), and each piece is read as xml_element::parse
// reads it, except that stray text before a piece's '<' is passed over: it belongs to no
// element, and should not hide the element after it.
struct span {
  int32_t at = 0;
  int32_t length = 0;
};

// Cuts the next piece off the front of `rest`; an incomplete element runs to the end, and then
// `complete` (when given) is cleared.
span next_piece(char const* d, span& rest, bool* complete = nullptr) {
  int n = xml_element_length(d + rest.at, rest.length);
  span piece;
  if (complete != nullptr) *complete = n >= 0;
  if (n < 0) {
    piece = rest;
    rest.at += rest.length;
    rest.length = 0;
  } else {
    piece = span{rest.at, n};
    rest.at += n;
    rest.length -= n;
  }
  return piece;
}

// The name and raw body of the element of a piece; false when the piece holds no element (a
// declaration, comment or text). The body runs to the piece's last '<'; end-tag names are not
// compared.
bool read_piece(char const* d, span piece, span& name, span& body) {
  char const* p = d + piece.at;
  char const* end = p + piece.length;
  p = static_cast<char const*>(memchr(p, '<', size_t(end - p)));
  if (p == nullptr) return false;
  p++;
  while (p < end && xml_is_space(static_cast<unsigned char>(*p))) p++;
  if (p == end || *p == '?' || *p == '!') return false;
  char const* name_start = p;
  while (p < end && xml_is_name_char(static_cast<unsigned char>(*p))) p++;
  if (p == name_start) return false;
  name = span{int32_t(name_start - d), int32_t(p - name_start)};
  body = span{int32_t(p - d), 0};
  char quote = 0;
  for (; p < end; p++) {
    char c = *p;
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '/' || c == '>') {
      break;
    }
  }
  if (p >= end) return true;
  if (*p == '/') p++;
  p++;
  if (p >= end) return true;
  char const* last = end - 1;
  while (last > p && *last != '<') last--;
  if (last > p) body = span{int32_t(p - d), int32_t(last - p)};
  return true;
}

// The local name of a qualified name span, by the rule of xml_local_name.
span local_name(char const* d, span name) {
  char const* p = d + name.at;
  char const* end = p + name.length;
  while (p < end && *p == ':') p++;
  while (p < end && *p != ':') p++;
  while (p < end && *p == ':') p++;
  char const* start = p;
  while (p < end && *p != ':' && *p != '\r' && *p != '\n') p++;
  if (p == start) return name;
  return span{int32_t(start - d), int32_t(p - start)};
}

bool same_span(char const* d, span s, char const* literal, int32_t literal_length) {
  return s.length == literal_length && memcmp(d + s.at, literal, size_t(literal_length)) == 0;
}

template <class table_type>
struct dispatch_entry {
  char const* name;
  int32_t length;
  bus_handler table_type::*slot;
};

#define BUS_ENTRY(table_type, name, slot) \
  { name, int32_t(sizeof name - 1), &table_type::slot }

dispatch_entry<srv_handler_table> const srv_entries[] = {
    BUS_ENTRY(srv_handler_table, "SetDialogState", soap_set_dialog_state),
    BUS_ENTRY(srv_handler_table, "StartDialog", soap_start_dialog),
    BUS_ENTRY(srv_handler_table, "SetDialogPolicy", soap_set_dialog_policy),
    BUS_ENTRY(srv_handler_table, "SetMohFile", soap_set_moh_file),
    BUS_ENTRY(srv_handler_table, "SetDialogTimeout", soap_set_dialog_timeout),
    BUS_ENTRY(srv_handler_table, "ClearDialogTimeout", soap_clear_dialog_timeout),
    BUS_ENTRY(srv_handler_table, "ConnectCalls", soap_connect_calls),
    BUS_ENTRY(srv_handler_table, "SetCodecs", soap_set_codecs),
    BUS_ENTRY(srv_handler_table, "SetRegisterPolicy", soap_set_register_policy),
    BUS_ENTRY(srv_handler_table, "RegisterResponse", soap_register_response),
    BUS_ENTRY(srv_handler_table, "SetPassword", soap_set_password),
    BUS_ENTRY(srv_handler_table, "SendPassword", soap_send_password),
    BUS_ENTRY(srv_handler_table, "SetupTrunk", soap_setup_trunk),
    BUS_ENTRY(srv_handler_table, "DeleteTrunk", soap_delete_trunk),
    BUS_ENTRY(srv_handler_table, "ReregisterTrunk", soap_reregister_trunk),
    BUS_ENTRY(srv_handler_table, "SendMessage", soap_send_message),
    BUS_ENTRY(srv_handler_table, "SendNotify", soap_send_notify),
    BUS_ENTRY(srv_handler_table, "Reset", soap_reset),
    BUS_ENTRY(srv_handler_table, "SetDialogCredentials", soap_set_dialog_credentials),
    BUS_ENTRY(srv_handler_table, "SetDialogCID", soap_set_dialog_cid),
    BUS_ENTRY(srv_handler_table, "SendReinvite", soap_send_reinvite),
    BUS_ENTRY(srv_handler_table, "ReferResult", soap_refer_result),
    BUS_ENTRY(srv_handler_table, "SendAOC", soap_send_aoc),
    BUS_ENTRY(srv_handler_table, "MoveIVR", soap_move_ivr),
    BUS_ENTRY(srv_handler_table, "ChangeRTPDest", soap_change_rtp_dest),
    BUS_ENTRY(srv_handler_table, "SetListener", soap_set_listener),
    BUS_ENTRY(srv_handler_table, "SetPlayfile", soap_set_playfile),
    BUS_ENTRY(srv_handler_table, "SetPlaybackSpeed", soap_set_playback_speed),
    BUS_ENTRY(srv_handler_table, "SetRecording", soap_set_recording),
    BUS_ENTRY(srv_handler_table, "ChangeRecordFilename", soap_change_record_filename),
    BUS_ENTRY(srv_handler_table, "FaxDetection", soap_fax_detection),
    BUS_ENTRY(srv_handler_table, "PlayConferenceAnnoucement", soap_play_conference_announcement),
    BUS_ENTRY(srv_handler_table, "DeleteFile", soap_delete_file),
};

dispatch_entry<ctrl_handler_table> const ctrl_entries[] = {
    BUS_ENTRY(ctrl_handler_table, "DialogResponse", ctrl_on_dialog_response),
    BUS_ENTRY(ctrl_handler_table, "GetDialogState", ctrl_on_get_dialog_state),
    BUS_ENTRY(ctrl_handler_table, "GetDialogPolicy", ctrl_on_get_dialog_policy),
    BUS_ENTRY(ctrl_handler_table, "DialogHangup", ctrl_on_dialog_hangup),
    BUS_ENTRY(ctrl_handler_table, "DialogEND", ctrl_on_dialog_end),
    BUS_ENTRY(ctrl_handler_table, "DialogEOF", ctrl_on_dialog_eof),
    BUS_ENTRY(ctrl_handler_table, "DialogDTMF", ctrl_on_dialog_dtmf),
    BUS_ENTRY(ctrl_handler_table, "JitterReport", ctrl_on_jitter_report),
    BUS_ENTRY(ctrl_handler_table, "RRU", ctrl_on_rru),
    BUS_ENTRY(ctrl_handler_table, "RegisterRequest", ctrl_on_register_request),
    BUS_ENTRY(ctrl_handler_table, "GetRegisterPolicy", ctrl_on_get_register_policy),
    BUS_ENTRY(ctrl_handler_table, "RegisterExpires", ctrl_on_register_expires),
    BUS_ENTRY(ctrl_handler_table, "BlackListAdr", ctrl_on_black_list_adr),
    BUS_ENTRY(ctrl_handler_table, "DialogTimoutReport", ctrl_on_dialog_timeout_report),
    BUS_ENTRY(ctrl_handler_table, "DialogHold", ctrl_on_dialog_hold),
    BUS_ENTRY(ctrl_handler_table, "DialogRec", ctrl_on_dialog_rec),
    BUS_ENTRY(ctrl_handler_table, "CMC", ctrl_on_cmc),
    BUS_ENTRY(ctrl_handler_table, "DialogRefer", ctrl_on_dialog_refer),
    BUS_ENTRY(ctrl_handler_table, "TrunkStatus", ctrl_on_trunk_status),
    BUS_ENTRY(ctrl_handler_table, "AdminEmail", ctrl_on_admin_email),
    BUS_ENTRY(ctrl_handler_table, "FileWritten", ctrl_on_file_written),
    BUS_ENTRY(ctrl_handler_table, "TAPI", ctrl_on_tapi),
    BUS_ENTRY(ctrl_handler_table, "Message", ctrl_on_message),
    BUS_ENTRY(ctrl_handler_table, "RequestPassword", ctrl_on_request_password),
    BUS_ENTRY(ctrl_handler_table, "PublishPresence", ctrl_on_publish_presence),
    BUS_ENTRY(ctrl_handler_table, "ACDRoute", ctrl_on_acd_route),
};

#undef BUS_ENTRY

// Finds the entry of a message name; null for an unknown name.
template <class table_type, size_t n>
dispatch_entry<table_type> const* find_entry(dispatch_entry<table_type> const (&entries)[n],
                                             char const* d, span name) {
  for (auto const& e : entries)
    if (same_span(d, name, e.name, e.length)) return &e;
  return nullptr;
}

enum class envelope_status { read, not_envelope, incomplete };

// xml_is_name_char as a table, for the walks that look at every byte of a name: 1 for a name
// byte, 2 for the colon (also a name byte), 0 for the rest.
struct name_byte_table {
  uint8_t kind[256];
  constexpr name_byte_table() : kind() {
    for (int c = 0; c < 256; c++)
      kind[c] = c == ':' ? 2 : xml_is_name_char(static_cast<unsigned char>(c)) ? 1 : 0;
  }
};
constexpr name_byte_table name_bytes;

inline uint8_t name_byte(char c) { return name_bytes.kind[static_cast<unsigned char>(c)]; }

// A field of the plain form "<Name>text</Name>" (no attributes, no markup in the text, the end
// tag naming the start tag) at the front of `rest`: its piece, name and body as next_piece and
// read_piece would cut them, found with one look at each byte, and whether the name holds a
// colon (without one it is its own local name). False for any other form, which then takes the
// general way.
bool plain_field(char const* d, span rest, span& piece, span& name, span& body,
                 bool& prefixed) {
  char const* const start = d + rest.at;
  char const* const end = start + rest.length;
  // The writers put each field right after the one before: no search for its '<'.
  char const* lt = *start == '<' ? start
                                 : static_cast<char const*>(memchr(start, '<', size_t(end - start)));
  if (lt == nullptr) return false;
  char const* p = lt + 1;
  char const* const name_start = p;
  bool colon = false;
  uint8_t kinds = 0;
  for (uint8_t kind; p < end && (kind = name_byte(*p)) != 0; p++) kinds |= kind;
  colon = (kinds & 2) != 0;
  prefixed = colon;
  if (p == name_start || p == end || *p != '>') return false;
  int32_t const name_length = int32_t(p - name_start);
  char const* const text = p + 1;
  char const* close = static_cast<char const*>(memchr(text, '<', size_t(end - text)));
  if (close == nullptr || end - close < name_length + 3 || close[1] != '/' ||
      memcmp(close + 2, name_start, size_t(name_length)) != 0 || close[2 + name_length] != '>')
    return false;
  piece = span{rest.at, int32_t(close + name_length + 3 - start)};
  name = span{int32_t(name_start - d), name_length};
  body = span{int32_t(text - d), int32_t(close - text)};
  return true;
}


// Cuts [at, at + length) of `d` into plain fields, offsets counted from `at`; false when any
// part of it is not a plain field (the general reader then cuts it). Each field is cut as
// plain_field cuts it, in one loop that keeps its positions in registers: most of the bus's
// reading is this loop.
bool cut_plain_fields(char const* d, int32_t at, int32_t length,
                      std::vector<bus_fields::field>& fields) {
  char const* const base = d + at;
  char const* const end = base + length;
  char const* p = base;
  while (p < end) {
    // The writers put each field right after the one before: no search for its '<'.
    if (*p != '<') {
      p = static_cast<char const*>(memchr(p, '<', size_t(end - p)));
      if (p == nullptr) return false;
    }
    char const* const name_start = p + 1;
    char const* q = name_start;
    uint8_t kinds = 0;
    for (uint8_t kind; q < end && (kind = name_byte(*q)) != 0; q++) kinds |= kind;
    if (q == name_start || q == end || *q != '>') return false;
    int32_t const name_length = int32_t(q - name_start);
    char const* const text = q + 1;
    char const* const close = static_cast<char const*>(memchr(text, '<', size_t(end - text)));
    if (close == nullptr || end - close < name_length + 3 || close[1] != '/' ||
        memcmp(close + 2, name_start, size_t(name_length)) != 0 || close[2 + name_length] != '>')
      return false;
    char const* const after = close + name_length + 3;
    span const name{int32_t(name_start - base), name_length};
    span const local = (kinds & 2) != 0 ? local_name(base, name) : name;
    int32_t const open = name.at - 1;
    fields.push_back(bus_fields::field{local.at, local.length, open, int32_t(after - base) - open,
                                       int32_t(text - base), int32_t(close - text), true});
    p = after;
  }
  return true;
}

// The fields of the message a dispatcher is handing to its handler, cut while its envelope was
// checked: bus_fields of exactly that body takes them instead of cutting the body again. Set
// only for the length of the handler's call. One per thread, as each half dispatches on its own.
struct cut_body {
  char const* at = nullptr;
  int32_t length = -1;
  std::vector<bus_fields::field> fields;
};
thread_local cut_body handed_over;

// An envelope body that is one message element without attributes, "<name>" fields "</name>",
// every field plain: the form every writer of the bus makes. Such a body is one complete piece
// that closes nothing it did not open, so it reads as the general reader reads it; its message
// name and body are found and its fields cut in one walk (into handed_over).
bool single_plain_message(char const* d, span whole, span& name, span& body) {
  char const* const start = d + whole.at;
  char const* const end = start + whole.length;
  if (whole.length < 2 || *start != '<') return false;
  char const* p = start + 1;
  while (p < end && name_byte(*p) != 0) p++;
  int32_t const name_length = int32_t(p - start - 1);
  if (name_length == 0 || p == end || *p != '>') return false;
  char const* const inner = p + 1;
  char const* const close = end - name_length - 3;
  if (close < inner || close[0] != '<' || close[1] != '/' ||
      memcmp(close + 2, start + 1, size_t(name_length)) != 0 || end[-1] != '>')
    return false;
  handed_over.fields.clear();
  handed_over.fields.reserve(16);
  if (!cut_plain_fields(d, int32_t(inner - d), int32_t(close - inner), handed_over.fields))
    return false;
  name = span{whole.at + 1, name_length};
  body = span{int32_t(inner - d), int32_t(close - inner)};
  return true;
}

// The messages of an envelope that `wrap` made: its fixed start and end around a body of
// complete elements. Cutting the body once finds every message; the general reader below cuts
// it three times (the envelope's balance, its Body, the messages) for the same result. False,
// having called nothing, when the envelope is not of that form or its body is not a run of whole
// pieces that never closes more than it opened: those take the general way.
template <class F>
bool for_each_wrapped_message(char const* d, int32_t length, F& on_message) {
  int32_t const open_length = int32_t(sizeof envelope_open - 1);
  int32_t const close_length = int32_t(sizeof envelope_close - 1);
  if (length < open_length + close_length || memcmp(d, envelope_open, size_t(open_length)) != 0 ||
      memcmp(d + length - close_length, envelope_close, size_t(close_length)) != 0)
    return false;
  // Nothing may be dispatched from an envelope the general reader refuses: the pieces are cut
  // and checked first. An envelope of more pieces than fit here is cut again to dispatch.
  constexpr int kept_pieces = 16;
  span pieces[kept_pieces];
  int count = 0;
  span const whole{open_length, length - open_length - close_length};
  span message_name, message_body;
  if (single_plain_message(d, whole, message_name, message_body)) {
    handed_over.at = d + message_body.at;
    handed_over.length = message_body.length;
    on_message(d, local_name(d, message_name), message_body);
    handed_over.at = nullptr;
    handed_over.length = -1;
    return true;
  }
  for (span rest = whole; rest.length > 0;) {
    bool complete = false;
    span piece = next_piece(d, rest, &complete);
    if (!complete) return false;
    char const* lt = static_cast<char const*>(memchr(d + piece.at, '<', size_t(piece.length)));
    // A stray end tag would close the Body early.
    if (lt != nullptr && lt + 1 < d + piece.at + piece.length && lt[1] == '/') return false;
    if (count < kept_pieces) pieces[count] = piece;
    count++;
  }
  int32_t const whole_end = whole.at + whole.length;
  span rest = whole;
  for (int i = 0; i < count; i++) {
    span piece = i < kept_pieces ? pieces[i] : next_piece(d, rest);
    if (i == kept_pieces - 1)
      rest = span{piece.at + piece.length, whole_end - piece.at - piece.length};
    span name, body;
    if (read_piece(d, piece, name, body)) on_message(d, local_name(d, name), body);
  }
  return true;
}

// Walks every message element of every Body of the envelope, in document order, calling
// `on_message(bytes, local name, raw body)`. Nothing is dispatched from a root that is not an
// Envelope (`root_name` then holds its full name) nor from one that does not close, or is
// followed by more than white space: its start and end tags do not balance, so it was truncated
// or mangled, and acting on part of a command could leave a call half set up.
template <class F>
envelope_status for_each_message(str const& envelope, str& root_name, F on_message) {
  char const* d = envelope.data();
  if (for_each_wrapped_message(d, envelope.length(), on_message)) return envelope_status::read;
  span rest{0, envelope.length()};
  span name, body;
  // The root: declarations, comments and other pieces without an element are passed over.
  bool found = false, complete = false;
  while (rest.length > 0 && !found)
    found = read_piece(d, next_piece(d, rest, &complete), name, body);
  if (!found || !same_span(d, local_name(d, name), "Envelope", 8)) {
    root_name = found ? envelope.substr(name.at, name.length) : str();
    return envelope_status::not_envelope;
  }
  for (int32_t i = 0; complete && i < rest.length; i++)
    complete = xml_is_space(static_cast<unsigned char>(d[rest.at + i]));
  if (!complete) return envelope_status::incomplete;
  span parts = body;
  while (parts.length > 0) {
    span part_name, part_body;
    if (!read_piece(d, next_piece(d, parts), part_name, part_body)) continue;
    if (!same_span(d, local_name(d, part_name), "Body", 4)) continue;  // env:Header and the like
    span messages = part_body;
    while (messages.length > 0) {
      span message_name, message_body;
      if (!read_piece(d, next_piece(d, messages), message_name, message_body)) continue;
      on_message(d, local_name(d, message_name), message_body);
    }
  }
  return envelope_status::read;
}

// Logs a dropped incomplete envelope with its first bytes.
void log_incomplete(str const& envelope) {
  if (log_enabled(log_soap, 5))
    log_message(log_soap, 5, str("SOAP: Incomplete envelope, dropped"), envelope.substr(0, 200));
}

}  // namespace

// ---- Envelopes --------------------------------------------------------------------------------

str soap_envelope(str const& body) { return wrap(body); }

str srv_envelope(str const& body) {
  if (body.is_empty()) return str(envelope_empty);
  return wrap(body);
}

str bool_text(bool flag) { return flag ? str::t : str::f; }

str xml_local_name(str const& name) {
  str local = name.field(1, ':');
  return local.is_empty() ? name : local;
}

// ---- Queues -----------------------------------------------------------------------------------

namespace {

// Hand-overs held by this thread (bus_hold_handovers) and the drains it still has to arm.
thread_local int hold_depth = 0;
thread_local bool srv_drain_owed = false;
thread_local bool ctrl_drain_owed = false;
// Set on the thread that limits its waits by bus_wait_limit (the SIP socket thread): its
// trailing posts inside a hold may leave the control drain unarmed.
thread_local bool waits_limited = false;
// ctrl_queue holds trailing events and no drain is armed for them. Written under
// ctrl_queue_mutex; read without it by bus_wait_limit, which looks again under the mutex.
std::atomic<bool> ctrl_drain_unarmed{false};

// Due at once, or at the spacing's end when a call set-up was handled less than 5 ms ago.
void arm_srv_drain() {
  rtimestamp const not_before(srv_drain_not_before_ns.load(std::memory_order_acquire));
  rtimestamp const now = rtimestamp::current();
  rtimestamp const delay = not_before > now ? not_before - now : rtimestamp(0);
  srv_drain_timeout.start_in(sip_thread_queue, delay, callback(morlet_soap));
}

// The server drain at a spacing's end, run by the SIP socket thread; handed back (`due` false)
// when that thread ends first.
void drain_at_spacing_end(bool due) {
  if (due) {
    morlet_soap();
  } else {
    arm_srv_drain();
  }
}

void arm_ctrl_drain() {
  ctrl_drain_timeout.start_in(http_thread_queue, rtimestamp(0), callback(hadrune_soap));
}

}  // namespace

void bus_hold_handovers() { hold_depth++; }

void bus_release_handovers() {
  if (--hold_depth > 0) return;
  hold_depth = 0;
  bus_flush_handovers();
}

void bus_flush_handovers() {
  if (srv_drain_owed) {
    srv_drain_owed = false;
    arm_srv_drain();
  }
  if (ctrl_drain_owed) {
    ctrl_drain_owed = false;
    arm_ctrl_drain();
  }
}

bool ctrl_drain_on_socket_thread = false;

void bus_socket_pass_end() {
  // On one processor, with the control half idle, its drain runs here and now: waking the
  // control timer thread for it would cost two task switches and run nothing alongside. A
  // control half at work (pbx_mutex taken) gets its drain armed as before, as every other
  // poster arms it; so does every drain where the halves' threads can run side by side.
  if (hold_depth == 1 && ctrl_drain_owed && ctrl_drain_on_socket_thread && pbx_mutex.try_lock()) {
    hold_depth = 0;
    ctrl_drain_owed = false;
    bus_flush_handovers();
    hadrune_soap();
    pbx_mutex.unlock();
    return;
  }
  bus_release_handovers();
}

namespace {

// A handed-over envelope joins its queue without joining a ring: the handle alone moves in,
// where a copy would link up with the caller's handle and take the ring lock again as that one
// ends.
template <class envelope_type>
void push_server(envelope_type&& envelope) {
  srv_queue_mutex.lock();
  bool const arm = srv_queue.empty() && !srv_drain_spaced;
  srv_queue.push_back(std::forward<envelope_type>(envelope));
  srv_queue_mutex.unlock();
  // A queue that held envelopes already has its drain armed, or running and looking at the
  // queue again before it ends; after a call set-up the drain is armed for the spacing's end.
  // After the unlock: a post never holds its queue mutex and timer_mutex together.
  if (!arm) return;
  if (hold_depth > 0) {
    srv_drain_owed = true;
  } else {
    arm_srv_drain();
  }
}

template <class envelope_type>
bool push_control(envelope_type&& envelope, bus_kind kind) {
  ctrl_queue_mutex.lock();
  if (kind == bus_kind::network && ctrl_queue_network_waiting >= bus_network_event_limit) {
    ctrl_queue_mutex.unlock();
    ctrl_queue_dropped.fetch_add(1, std::memory_order_relaxed);
    if (log_enabled(log_general, 2))
      log_message(log_general, 2,
                  str("SOAP: Too many network events wait for the control half, event dropped"));
    return false;
  }
  // Trailing events wait unarmed in the queue: the first other post arms the drain for them.
  bool const unarmed = ctrl_queue.empty() || ctrl_drain_unarmed.load(std::memory_order_relaxed);
  bool const wait = unarmed && kind == bus_kind::trailing && hold_depth > 0 && waits_limited;
  if (unarmed) ctrl_drain_unarmed.store(wait, std::memory_order_relaxed);
  ctrl_queue.push_back(bus_entry{std::forward<envelope_type>(envelope), kind});
  if (kind == bus_kind::network) ctrl_queue_network_waiting++;
  ctrl_queue_mutex.unlock();
  if (!unarmed || wait) return true;
  if (hold_depth > 0) {
    ctrl_drain_owed = true;
  } else {
    arm_ctrl_drain();
  }
  return true;
}

}  // namespace

int bus_wait_limit(bool limit_reached) {
  waits_limited = true;
  if (!ctrl_drain_unarmed.load(std::memory_order_relaxed)) return -1;
  if (!limit_reached) return bus_trailing_wait_ms;
  ctrl_queue_mutex.lock();
  bool const arm = ctrl_drain_unarmed.load(std::memory_order_relaxed);
  ctrl_drain_unarmed.store(false, std::memory_order_relaxed);
  ctrl_queue_mutex.unlock();
  if (arm) arm_ctrl_drain();
  return -1;
}

void srv_queue_push(str const& envelope) { push_server(envelope); }
void srv_queue_push(str&& envelope) { push_server(std::move(envelope)); }

bool ctrl_queue_push(str const& envelope, bus_kind kind) { return push_control(envelope, kind); }
bool ctrl_queue_push(str&& envelope, bus_kind kind) {
  return push_control(std::move(envelope), kind);
}

void ctrl_send_envelope(str const& body) { srv_queue_push(soap_envelope(body)); }

bool srv_send_envelope(str const& body, bus_kind kind) {
  return ctrl_queue_push(srv_envelope(body), kind);
}

bus_writer::escape_table::escape_table() {
  for (int c = 0; c < 256; c++) {
    char const byte = char(c);
    str const one(&byte, 1);
    str const escaped = xml_escape(one);
    length[c] = 0;
    if (escaped == one) continue;
    // Entities are a few bytes long; a longer one would mean the escaping rules changed.
    if (escaped.length() > int32_t(sizeof entity[0])) abort();
    memcpy(entity[c], escaped.peek(), size_t(escaped.length()));
    length[c] = uint8_t(escaped.length());
  }
}

// Made on first use: a message may be written while other files' globals are still being built.
bus_writer::escape_table const& bus_writer::escapes() {
  static escape_table const table;
  return table;
}

void ctrl_post(bus_message const& message) { srv_queue_push(message.envelope()); }

bool srv_post(bus_message const& message, bus_kind kind) {
  if (!message.has_body()) return ctrl_queue_push(str(envelope_empty), kind);
  return ctrl_queue_push(message.envelope(), kind);
}

int srv_queue_size() {
  mutex_guard hold(srv_queue_mutex);
  return int(srv_queue.size());
}

int ctrl_queue_length() {
  mutex_guard hold(ctrl_queue_mutex);
  return int(ctrl_queue.size());
}

// ---- Drains -----------------------------------------------------------------------------------

rtimestamp srv_drain_not_before() {
  return rtimestamp(srv_drain_not_before_ns.load(std::memory_order_acquire));
}

void morlet_soap() {
  assert_locked(srv_run_mutex, "morlet_soap");
  // The events of the whole drain go over together, except those of a call set-up: they do
  // not wait for the spacing that follows it.
  bus_hold_handovers();
  bool spaced = false;
  srv_queue_mutex.lock();
  srv_drain_spaced = false;
  while (!spaced && !srv_queue.empty()) {
    str envelope = std::move(srv_queue.front());
    srv_queue.pop_front();
    srv_queue_mutex.unlock();
    bool started_dialog = srv_dispatch(envelope);
    envelope.reset();
    srv_run_mutex.unlock();
    if (started_dialog) bus_flush_handovers();
    if (srv_drain_gap != nullptr) srv_drain_gap(started_dialog);
    srv_run_mutex.lock();
    srv_queue_mutex.lock();
    if (started_dialog) {
      // Outgoing call set-ups of a burst are spaced 5 ms apart. The drain ends here and runs
      // again at the spacing's end for what waits and what is posted meanwhile, so the SIP
      // timer thread serves its other timers in between and is woken once, when it is due.
      srv_drain_not_before_ns.store((rtimestamp::current() + srv_start_spacing).value,
                                    std::memory_order_release);
      srv_drain_spaced = spaced = true;
    }
  }
  srv_queue_mutex.unlock();
  // After the unlock: a queue mutex and timer_mutex are never held together. The SIP socket
  // thread, woken by the call's answers meanwhile, runs the drain at the spacing's end if it
  // can, rather than the SIP timer thread woken now only to wait for that time.
  if (spaced && !sip_socket_thread_run_at(srv_drain_not_before(), drain_at_spacing_end))
    arm_srv_drain();
  bus_release_handovers();
}

bool ctrl_drain_serves_commands = false;

namespace {

// The server drain that the commands of a control drain owe, run by the control timer thread
// itself while it holds pbx_mutex (taken before srv_run_mutex, as everywhere): the SIP timer
// thread is then not woken for them, and the events they give rise to (a call's state after
// its policy, the answers to a call set-up) are handled by the same control drain instead of
// waking this thread again. Only when the drain is due at once: after a call set-up it is
// armed for the spacing's end as before. True when it ran.
bool serve_owed_commands() {
  if (!ctrl_drain_serves_commands || !srv_drain_owed) return false;
  if (srv_drain_not_before_ns.load(std::memory_order_acquire) > rtimestamp::read_clock())
    return false;
  srv_drain_owed = false;
  // The events posted by these commands are taken by the caller's next round, which empties
  // ctrl_queue: they owe this thread no drain of their own.
  bool const owed_before = ctrl_drain_owed;
  srv_run_mutex.lock();
  sip_send_turn_begin();
  morlet_soap();
  sip_send_turn_end();
  srv_run_mutex.unlock();
  ctrl_drain_owed = owed_before;
  return true;
}

}  // namespace

void hadrune_soap() {
  // The commands of the whole drain go over together.
  bus_hold_handovers();
  do {
    ctrl_queue_mutex.lock();
    while (!ctrl_queue.empty()) {
      str envelope = std::move(ctrl_queue.front().envelope);
      if (ctrl_queue.front().kind == bus_kind::network) ctrl_queue_network_waiting--;
      ctrl_queue.pop_front();
      ctrl_queue_mutex.unlock();
      ctrl_dispatch(envelope);
      envelope.reset();
      ctrl_queue_mutex.lock();
    }
    // Trailing events posted while the drain ran have been handled with the rest.
    ctrl_drain_unarmed.store(false, std::memory_order_relaxed);
    ctrl_queue_mutex.unlock();
  } while (serve_owed_commands());
  bus_release_handovers();
}

// ---- Dispatch ---------------------------------------------------------------------------------

bool srv_dispatch(str const& envelope) {
  if (envelope.is_empty()) return false;
  bool started_dialog = false;
  str root_name;
  auto status = for_each_message(envelope, root_name, [&](char const* d, span name, span body) {
    auto const* entry = find_entry(srv_entries, d, name);
    if (entry == nullptr) return;
    if (entry->slot == &srv_handler_table::soap_start_dialog) started_dialog = true;
    bus_handler handler = srv_handlers.*(entry->slot);
    if (handler != nullptr) handler(envelope.substr(body.at, body.length));
  });
  if (status == envelope_status::incomplete) log_incomplete(envelope);
  if (status == envelope_status::not_envelope && log_enabled(log_soap, 5))
    log_message(log_soap, 5, str("SOAP: Unrecognized type, expect envelope"), envelope);
  return started_dialog;
}

void ctrl_dispatch(str const& envelope) {
  str root_name;
  auto status = for_each_message(envelope, root_name, [&](char const* d, span name, span body) {
    auto const* entry = find_entry(ctrl_entries, d, name);
    if (entry == nullptr) return;
    bus_handler handler = ctrl_handlers.*(entry->slot);
    if (handler != nullptr) handler(envelope.substr(body.at, body.length));
  });
  if (status == envelope_status::incomplete) log_incomplete(envelope);
  if (status == envelope_status::not_envelope && log_enabled(log_soap, 5))
    log_message(log_soap, 5,
                str_format("SOAP: Unrecognized type %s, expect envelope", str_arg(root_name)));
}

// ---- Fields -----------------------------------------------------------------------------------

bus_fields::bus_fields(str const& body) : source(body) {
  // One look over the whole body spares every value read its own look for entities.
  entities = source.length() > 0 && memchr(source.peek(), '&', size_t(source.length())) != nullptr;
  if (handed_over.length == source.length() && handed_over.at == source.peek()) {
    fields.swap(handed_over.fields);
    handed_over.at = nullptr;
    handed_over.length = -1;
    return;
  }
  char const* d = source.data();
  span rest{0, source.length()};
  fields.reserve(16);
  while (rest.length > 0) {
    span piece, name, value;
    bool prefixed = false;
    if (plain_field(d, rest, piece, name, value, prefixed)) {
      rest.at += piece.length;
      rest.length -= piece.length;
      span local = prefixed ? local_name(d, name) : name;
      int32_t open = name.at - 1;
      fields.push_back(field{local.at, local.length, open, piece.at + piece.length - open, value.at,
                             value.length, true});
      continue;
    }
    piece = next_piece(d, rest);
    if (!read_piece(d, piece, name, value)) continue;
    span local = local_name(d, name);
    int32_t open = name.at - 1;
    while (open > piece.at && d[open] != '<') open--;
    fields.push_back(field{local.at, local.length, open, piece.at + piece.length - open, value.at,
                           value.length});
  }
}

bus_fields::~bus_fields() {
  // The dispatch that cut the fields handed its list over; the next dispatch of this thread
  // cuts into the same room instead of allocating its own, unless it has one already.
  if (fields.capacity() == 0 || handed_over.fields.capacity() != 0) return;
  fields.clear();
  fields.swap(handed_over.fields);
}

int bus_fields::last_index(char const* name, int32_t length) const {
  if (length == 0) return -1;
  char const* d = source.peek();
  char const first = name[0];
  // The length and the first byte rule out nearly every other field without a compare call.
  for (int i = int(fields.size()) - 1; i >= 0; i--) {
    field const& f = fields[size_t(i)];
    if (f.name_length == length && d[f.name_at] == first &&
        memcmp(d + f.name_at + 1, name + 1, size_t(length - 1)) == 0)
      return i;
  }
  return -1;
}

str bus_fields::name(int i) const {
  if (i < 0 || i >= count()) return str::null;
  return source.substr(fields[size_t(i)].name_at, fields[size_t(i)].name_length);
}

bool bus_fields::plain_value(int i, char const*& bytes, int32_t& length) const {
  field const& f = fields[size_t(i)];
  bytes = source.peek() + f.body_at;
  length = f.body_length;
  if (length == 0) return true;
  // Most values are plain text without entities. A field cut as plain has no markup: its body
  // ends at its first '<'.
  if (!f.plain && memchr(bytes, '<', size_t(length)) != nullptr) return false;
  return !entities || memchr(bytes, '&', size_t(length)) == nullptr;
}

str bus_fields::value(int i) const {
  if (i < 0 || i >= count()) return str::null;
  char const* bytes;
  int32_t length;
  field const& f = fields[size_t(i)];
  if (plain_value(i, bytes, length))
    return length == 0 ? str::null : source.substr(f.body_at, f.body_length);
  str raw = source.substr(f.body_at, f.body_length);
  // Plain text needs only its entities decoded; CDATA, comments and the like take the full way.
  if (f.plain || memchr(bytes, '<', size_t(length)) == nullptr) return xml_decode_entities(raw);
  xml_element element;
  element.raw_body = raw;
  return element.decoded_body();
}

int bus_fields::number_at(int i) const {
  if (i < 0) return 0;
  char const* bytes;
  int32_t length;
  if (plain_value(i, bytes, length)) return int_of_bytes(bytes, length);
  return value(i).to_int();
}

unsigned bus_fields::unsigned_number_at(int i) const {
  if (i < 0) return 0;
  char const* bytes;
  int32_t length;
  if (!plain_value(i, bytes, length)) return value(i).to_unsigned();
  // As str::to_unsigned reads: blanks, an optional '+', the digits.
  char const* p = bytes;
  char const* const end = bytes + length;
  while (p < end && (*p == ' ' || *p == '\t')) p++;
  if (p < end && *p == '+') p++;
  uint32_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') v = v * 10 + uint32_t(*p++ - '0');
  return v;
}

bool bus_fields::flag_at(int i, bool any_case) const {
  if (i < 0) return false;
  char const* bytes;
  int32_t length;
  if (!plain_value(i, bytes, length)) {
    str const decoded = value(i);
    return any_case ? decoded.equals_nocase_cstr("true") : decoded == "true";
  }
  if (length != 4) return false;
  if (!any_case) return memcmp(bytes, "true", 4) == 0;
  // Setting bit 5 maps only 'T' to 't' (and so on) among all bytes.
  return (bytes[0] | 0x20) == 't' && (bytes[1] | 0x20) == 'r' && (bytes[2] | 0x20) == 'u' &&
         (bytes[3] | 0x20) == 'e';
}

str bus_fields::attribute(int i, char const* attribute_name) const {
  if (i < 0 || i >= count()) return str::null;
  field const& f = fields[size_t(i)];
  return xml_element(source.substr(f.element_at, f.element_length), 0).attribute(attribute_name);
}

std::vector<str> bus_fields::all(char const* name) const {
  std::vector<str> values;
  int32_t length = int32_t(strlen(name));
  char const* d = source.data();
  for (int i = 0; i < count(); i++)
    if (same_span(d, span{fields[size_t(i)].name_at, fields[size_t(i)].name_length}, name, length))
      values.push_back(value(i));
  return values;
}

// ---- Start-up ---------------------------------------------------------------------------------

void bus_start() {
  bus_body_sender = ctrl_send_envelope;
  sip_pass_begin_hook = bus_hold_handovers;
  sip_pass_end_hook = bus_socket_pass_end;
  sip_wait_limit_hook = bus_wait_limit;
  ctrl_drain_serves_commands = true;
  ctrl_drain_on_socket_thread = runs_on_one_processor();
}

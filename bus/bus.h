// The internal control bus: the only channel between the two halves of the exchange.
//
// The server half (SIP transport, registrations, trunks, call ports, media) reports events; the
// control half (call control, applications, configuration, web) answers and commands. Every
// message is one SOAP 1.1 envelope text whose Body holds one element in the bus's "sns"
// namespace:
//
//   <env:Envelope xmlns:env="..." xmlns:sns="..."><env:Body><sns:DialogHangup>
//     <Call-ID>...</Call-ID><Method>BYE</Method></sns:DialogHangup></env:Body></env:Envelope>CRLF
//
// (one line on the wire: no blank, line break or declaration between the parts).
//
// Two queues carry the envelopes:
//   srv_queue   control half -> server half, drained by morlet_soap on the SIP timer thread
//   ctrl_queue  server half -> control half, drained by hadrune_soap on the control timer thread
// A post appends under the queue's own mutex and then (re)arms one zero-delay timeout on the
// receiving half's timer queue, so a burst of posts gives one drain. Each direction keeps its
// posting order; the two directions are not ordered against each other. A reply is an ordinary
// message in the other direction, matched by the Call-ID or key it carries.
//
// Receiving: a drain hands each envelope to its half's dispatcher, which calls the handler of
// every message element by the element's local name (prefixes never matter) with the element's
// raw body. Handlers live in higher folders (call ports, registrar, call control...) and are
// plugged into `srv_handlers` and `ctrl_handlers` at start-up; tests fill them too. A handler
// reads its fields with `bus_fields`.
//
// The events that the network can trigger without limit (new-binding questions, received
// MESSAGEs, blacklist reports) are bounded in ctrl_queue: over `bus_network_event_limit` waiting
// ones a new one is dropped, logged and counted (`ctrl_queue_dropped`). Everything else -
// commands, replies, call events - is never dropped, since the bus has no delivery receipt and a
// lost command or answer would leave a call or a binding waiting for ever.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/lock.h"
#include "core/str.h"
#include "core/time_value.h"

// ---- Envelopes --------------------------------------------------------------------------------

// "http://schemas.xmlsoap.org/soap/envelope/" and the bus's own namespace (path /pbx). Readers
// never check either.
extern char const soap_envelope_namespace[];
extern char const bus_namespace[];

// The control half's envelope builder: opening tag, "<env:Body>", `body`, "</env:Body>",
// "</env:Envelope>" CR LF. Also wraps the SOAP API's answers and the outgoing SOAP requests of
// other subsystems. Any thread; no lock.
str soap_envelope(str const& body);
// The server half's envelope builder: the same, but "<env:Body/>" for an empty body.
str srv_envelope(str const& body);

// "true" or "false".
str bool_text(bool flag);

// The local part of a qualified element name: split at colons (leading colons skipped, a run of
// colons counting as one), the second part up to the next colon, CR or LF; the whole name when
// there is no second part. "env:Body" -> "Body", "Body" -> "Body". Shares the name's buffer.
str xml_local_name(str const& name);

// ---- Queues and posting -----------------------------------------------------------------------

// What a posted envelope is, for the bound on ctrl_queue and for the drain's arming.
enum class bus_kind : uint8_t {
  ordinary,  // commands, replies, call events: never dropped
  network,   // an event the network triggers without limit: bounded
  // The last event of a leg (DialogEND), which nothing waits for: posted in a pass of the SIP
  // socket thread it arms no drain of its own but waits, in order, for the next one armed by
  // any other post, at most bus_trailing_wait_ms (see bus_wait_limit). Never dropped; posted
  // anywhere else it is ordinary.
  trailing,
};

// Waiting network-triggered events in ctrl_queue above which a new one is dropped. About 300
// bytes each: the bound keeps a flood of REGISTERs with new Call-IDs to a few megabytes.
int const bus_network_event_limit = 5000;

struct bus_entry {
  str envelope;
  bus_kind kind = bus_kind::ordinary;
};

extern mutex srv_queue_mutex;               // guards srv_queue; a leaf except for the timer arming
extern std::deque<str> srv_queue;           // guarded by srv_queue_mutex
extern mutex ctrl_queue_mutex;              // guards ctrl_queue and ctrl_queue_network_waiting
extern std::deque<bus_entry> ctrl_queue;    // guarded by ctrl_queue_mutex
extern int32_t ctrl_queue_network_waiting;  // network-kind entries in ctrl_queue
// Network-triggered events dropped over the bound since start (statistics; any thread).
extern std::atomic<int64_t> ctrl_queue_dropped;

// Post one envelope (a copy sharing the caller's buffer, or the handle itself when the caller
// hands it over) and arm the receiving drain. Any thread; takes only the queue's mutex, then
// timer_mutex inside the arming (never both at once). Lock order: a half's lock before a queue
// mutex.
void srv_queue_push(str const& envelope);
void srv_queue_push(str&& envelope);
// Returns false when a network-kind envelope was dropped over the bound (already logged).
bool ctrl_queue_push(str const& envelope, bus_kind kind = bus_kind::ordinary);
bool ctrl_queue_push(str&& envelope, bus_kind kind = bus_kind::ordinary);

// A post arms the receiving drain only when it finds its queue empty (or holding only trailing
// events that armed nothing): otherwise the drain is armed already, or running and looks at the
// queue again before it ends. Between
// bus_hold_handovers and the matching bus_release_handovers, the posts of the calling thread
// arm nothing; the release arms each drain they owe, once. A thread holds only for one turn of
// its work and releases before it waits, so nothing it posted waits for its next wake-up. The
// drains hold for the whole drain. Any thread; holds nest.
void bus_hold_handovers();
void bus_release_handovers();
// Arms now what the calling thread's posts owe, holding on (before a thread sleeps in a hold).
void bus_flush_handovers();
// The release of the SIP socket thread's pass (sip_pass_end_hook), with no lock held: with
// ctrl_drain_on_socket_thread it runs the control drain its posts owe itself when pbx_mutex is
// free, holding it for the drain; else it arms it as bus_release_handovers does.
void bus_socket_pass_end();
// Set by bus_start when the daemon runs on one processor only (its affinity at start-up): the
// control drain then need not wake a thread of its own. Off in tests unless they set it.
extern bool ctrl_drain_on_socket_thread;

// The longest a trailing event waits for another post to arm the control drain, when the SIP
// socket thread sees no datagram meanwhile: then it arms the drain itself.
int const bus_trailing_wait_ms = 100;
// The SIP socket thread's limit of its next wait (sip_wait_limit_hook): -1 while no trailing
// event waits unarmed, else bus_trailing_wait_ms. With `limit_reached` (the wait before ended
// by the limit, or the thread ends) it first arms the drain for what still waits, and the
// calling thread's later passes may let trailing events wait. Takes ctrl_queue_mutex, then
// timer_mutex (never both at once); call without the half's lock.
int bus_wait_limit(bool limit_reached);

// Wrap with soap_envelope and post to srv_queue. Every command builder ends here.
void ctrl_send_envelope(str const& body);
// Wrap with srv_envelope and post to ctrl_queue. Every event writer ends here.
bool srv_send_envelope(str const& body, bus_kind kind = bus_kind::ordinary);

// Envelopes waiting (not the one being handled); each takes its queue's mutex.
int srv_queue_size();
int ctrl_queue_length();

// ---- Drains and dispatch ----------------------------------------------------------------------

// The drains, run by their drain timeouts (and morlet_soap by hadrune_soap for the commands of
// its own drain, see ctrl_drain_serves_commands). morlet_soap runs on a SIP thread with
// srv_run_mutex held and releases it after every message (so SIP, media and connection threads
// run between two commands), calling `srv_drain_gap` in that window, and ends after a call
// set-up (see srv_start_spacing). hadrune_soap runs on the control timer thread, or on the SIP
// socket thread at the end of its pass (bus_socket_pass_end), with pbx_mutex held for the whole
// drain.
void morlet_soap();
void hadrune_soap();
// When set, a control drain whose commands found srv_queue empty runs the server drain for
// them itself before it ends (taking srv_run_mutex under pbx_mutex, inside a send turn), unless
// a call set-up's spacing holds the drain back, and then handles the events those commands
// posted, and so on until neither queue holds what it owes. Set by bus_start; off in tests
// that drive the two drains by hand.
extern bool ctrl_drain_serves_commands;

// Outgoing call set-ups are spaced: after a message holding a StartDialog, morlet_soap ends and
// runs again at srv_drain_not_before(), 5 ms later, when it handles what waited and what was
// posted meanwhile (those posts arm nothing): on the SIP socket thread when that thread takes
// it on (sip_socket_thread_run_at), else by its timeout. The SIP timer thread serves its other
// timers in between. Whoever drains sip_thread_queue by hand (tests) waits until that time for
// the rest of srv_queue.
extern rtimestamp const srv_start_spacing;
// The earliest time the server drain runs again; zero or past when it may run at once. Any
// thread.
rtimestamp srv_drain_not_before();

// When set, called by morlet_soap after each message with srv_run_mutex released;
// `started_dialog` is true when the envelope held a StartDialog. Null by default; tests set it
// to probe the lock. Written only at start-up.
extern void (*srv_drain_gap)(bool started_dialog);

// Dispatch one envelope on the server half: true when it held a StartDialog. An empty text is
// ignored silently; a root that is not an Envelope is logged ("SOAP: Unrecognized type, expect
// envelope", category soap, level 5) and dropped. Caller holds srv_run_mutex.
bool srv_dispatch(str const& envelope);
// The same on the control half ("SOAP: Unrecognized type %s, expect envelope"). Caller holds
// pbx_mutex.
void ctrl_dispatch(str const& envelope);

// A bus handler: takes the raw body of its message element (entities not decoded).
using bus_handler = void (*)(str const& body);

// The server half's handlers, by message. Filled at start-up by the folders that own them
// (registrar, trunks, call ports, media) before any worker thread runs, and by tests; read by
// srv_dispatch. A null entry drops its message without a log line, like an unknown name.
struct srv_handler_table {
  bus_handler soap_set_register_policy = nullptr;           // SetRegisterPolicy
  bus_handler soap_register_response = nullptr;             // RegisterResponse
  bus_handler soap_set_password = nullptr;                  // SetPassword
  bus_handler soap_send_password = nullptr;                 // SendPassword
  bus_handler soap_setup_trunk = nullptr;                   // SetupTrunk
  bus_handler soap_delete_trunk = nullptr;                  // DeleteTrunk
  bus_handler soap_reregister_trunk = nullptr;              // ReregisterTrunk
  bus_handler soap_send_message = nullptr;                  // SendMessage
  bus_handler soap_send_notify = nullptr;                   // SendNotify
  bus_handler soap_reset = nullptr;                         // Reset
  bus_handler soap_set_dialog_policy = nullptr;             // SetDialogPolicy
  bus_handler soap_set_dialog_state = nullptr;              // SetDialogState
  bus_handler soap_start_dialog = nullptr;                  // StartDialog
  bus_handler soap_set_dialog_timeout = nullptr;            // SetDialogTimeout
  bus_handler soap_clear_dialog_timeout = nullptr;          // ClearDialogTimeout
  bus_handler soap_set_dialog_credentials = nullptr;        // SetDialogCredentials
  bus_handler soap_set_dialog_cid = nullptr;                // SetDialogCID
  bus_handler soap_set_codecs = nullptr;                    // SetCodecs
  bus_handler soap_send_reinvite = nullptr;                 // SendReinvite
  bus_handler soap_refer_result = nullptr;                  // ReferResult
  bus_handler soap_send_aoc = nullptr;                      // SendAOC
  bus_handler soap_move_ivr = nullptr;                      // MoveIVR
  bus_handler soap_connect_calls = nullptr;                 // ConnectCalls
  bus_handler soap_change_rtp_dest = nullptr;               // ChangeRTPDest
  bus_handler soap_set_listener = nullptr;                  // SetListener
  bus_handler soap_set_playfile = nullptr;                  // SetPlayfile
  bus_handler soap_set_playback_speed = nullptr;            // SetPlaybackSpeed
  bus_handler soap_set_moh_file = nullptr;                  // SetMohFile
  bus_handler soap_set_recording = nullptr;                 // SetRecording
  bus_handler soap_change_record_filename = nullptr;        // ChangeRecordFilename
  bus_handler soap_fax_detection = nullptr;                 // FaxDetection
  bus_handler soap_play_conference_announcement = nullptr;  // PlayConferenceAnnoucement
  bus_handler soap_delete_file = nullptr;                   // DeleteFile
};
// Filled by the server half's registrations at start-up, before the SIP threads run; read-only
// afterwards (on the SIP timer thread, srv_run_mutex held).
extern srv_handler_table srv_handlers;

// The control half's handlers, by event. Filled at start-up by call control and the other
// control-half folders, and by tests; read by ctrl_dispatch.
struct ctrl_handler_table {
  bus_handler ctrl_on_rru = nullptr;                    // RRU
  bus_handler ctrl_on_register_request = nullptr;       // RegisterRequest
  bus_handler ctrl_on_get_register_policy = nullptr;    // GetRegisterPolicy
  bus_handler ctrl_on_register_expires = nullptr;       // RegisterExpires
  bus_handler ctrl_on_black_list_adr = nullptr;         // BlackListAdr
  bus_handler ctrl_on_get_dialog_policy = nullptr;      // GetDialogPolicy
  bus_handler ctrl_on_get_dialog_state = nullptr;       // GetDialogState
  bus_handler ctrl_on_dialog_response = nullptr;        // DialogResponse
  bus_handler ctrl_on_dialog_hangup = nullptr;          // DialogHangup
  bus_handler ctrl_on_dialog_eof = nullptr;             // DialogEOF
  bus_handler ctrl_on_jitter_report = nullptr;          // JitterReport
  bus_handler ctrl_on_dialog_dtmf = nullptr;            // DialogDTMF
  bus_handler ctrl_on_dialog_end = nullptr;             // DialogEND
  bus_handler ctrl_on_dialog_timeout_report = nullptr;  // DialogTimoutReport (spelled so)
  bus_handler ctrl_on_dialog_hold = nullptr;            // DialogHold
  bus_handler ctrl_on_dialog_rec = nullptr;             // DialogRec
  bus_handler ctrl_on_cmc = nullptr;                    // CMC
  bus_handler ctrl_on_dialog_refer = nullptr;           // DialogRefer
  bus_handler ctrl_on_trunk_status = nullptr;           // TrunkStatus
  bus_handler ctrl_on_admin_email = nullptr;            // AdminEmail
  bus_handler ctrl_on_file_written = nullptr;           // FileWritten
  bus_handler ctrl_on_tapi = nullptr;                   // TAPI
  bus_handler ctrl_on_message = nullptr;                // Message
  bus_handler ctrl_on_request_password = nullptr;       // RequestPassword
  bus_handler ctrl_on_publish_presence = nullptr;       // PublishPresence
  bus_handler ctrl_on_acd_route = nullptr;              // ACDRoute
};
// Filled by the control half's registrations at start-up, before the threads run; read-only
// afterwards (on the control timer thread, pbx_mutex held).
extern ctrl_handler_table ctrl_handlers;

// ---- Reading fields ---------------------------------------------------------------------------

// The fields of one message element, read the way every handler of both halves reads them:
// child elements matched by local name, in any order; a missing field reads as empty, a
// repeated one as its last value (or all of them through `all`), unknown ones are ignored;
// values are entity-decoded. Start and end tags pair by nesting alone, so a field whose end tag
// names something else still reads as its start tag says.
//
//   bus_fields f(body);
//   str key = f.text("CallID");  int code = f.number("StateCode");  bool loop = f.flag("PlayLoop");
//
// A plain value on one thread; views share the body's buffer.
class bus_fields {
public:
  explicit bus_fields(str const& body);
  bus_fields(bus_fields const&) = default;
  bus_fields(bus_fields&&) = default;
  bus_fields& operator=(bus_fields const&) = default;
  bus_fields& operator=(bus_fields&&) = default;
  // Hands its list's room back to the thread's next dispatch.
  ~bus_fields();

  // The names are zero-terminated; a handler names its fields by literals, whose length the
  // compiler counts here.
  // The decoded value of the last field of that local name; empty when absent.
  str text(char const* name) const { return value(last_index(name, name_length(name))); }
  // Whether a field of that name occurs at all.
  bool has(char const* name) const { return last_index(name, name_length(name)) >= 0; }
  // text() read as a signed decimal (str::to_int: 0 for empty or malformed text), and as
  // str::to_unsigned reads it. Read on the body's bytes unless the value needs decoding.
  int number(char const* name) const { return number_at(last_index(name, name_length(name))); }
  unsigned unsigned_number(char const* name) const {
    return unsigned_number_at(last_index(name, name_length(name)));
  }
  // True only when the value is exactly "true" (the commands' and events' boolean rule).
  bool flag(char const* name) const { return flag_at(last_index(name, name_length(name)), false); }
  // True when the value is "true" in any case of its ASCII letters.
  bool flag_any_case(char const* name) const {
    return flag_at(last_index(name, name_length(name)), true);
  }
  // Every decoded value of that name, in document order (repeatable fields: ID, CallID of
  // ConnectCalls, Add, Sub, OtherHeader).
  std::vector<str> all(char const* name) const;
  // The attribute of the last field of that name (OtherHeader's name=""); str::null when absent.
  str attribute(char const* name, char const* attribute_name) const {
    return attribute(last_index(name, name_length(name)), attribute_name);
  }

  // The fields one by one, in document order: count, local name, decoded value, attribute.
  int count() const { return int(fields.size()); }
  str name(int i) const;
  str value(int i) const;
  str attribute(int i, char const* attribute_name) const;

  // Where one field lies in `source`: byte offsets and lengths.
  struct field {
    int32_t name_at, name_length;        // the local name
    int32_t element_at, element_length;  // the whole element, from its '<'
    int32_t body_at, body_length;        // the raw body
    bool plain = false;                  // cut as "<Name>text</Name>": no markup in the body
  };

private:
  static int32_t name_length(char const* name) { return int32_t(__builtin_strlen(name)); }
  // The last field of that local name; -1 when none.
  int last_index(char const* name, int32_t length) const;
  // The value's bytes as they stand, when they need no decoding (no markup, no entity): true,
  // with `bytes` and `length` set (length 0 for an empty value). False when decoding is needed.
  bool plain_value(int i, char const*& bytes, int32_t& length) const;
  int number_at(int i) const;
  unsigned unsigned_number_at(int i) const;
  bool flag_at(int i, bool any_case) const;

  str source;                 // the message body the offsets refer to
  std::vector<field> fields;  // in document order
  bool entities = false;      // `source` holds an '&' somewhere: values may need decoding
};

// ---- Start-up ---------------------------------------------------------------------------------

// Connects the bus to the store's upward hook (`bus_body_sender`), so the store's trunk
// administration posts its SetupTrunk and DeleteTrunk bodies, and holds the hand-overs of each
// pass of the SIP thread (sip_pass_begin_hook) and limits its waits while trailing events wait
// (sip_wait_limit_hook), and lets the control drain serve its own commands
// (ctrl_drain_serves_commands). Start-up, before any thread runs.
void bus_start();

// The codec registry: process-internal codec ids, their SDP encoding names, and the per-party
// maps between RTP payload types and codec ids.
//
// A codec id is a small positive int used inside the process only, never sent to a peer. Ids are
// given out from 1 upward, one per distinct encoding name ("pcmu/8000"), in the order in which
// names are first registered, and are never reused. Where an id is expected, -1 means a lookup
// found nothing and 0 means "no codec" (a codec-list word that names nothing).
//
// Threads: the registry and every codec_map have no lock of their own. They are used in the
// server half under srv_run_mutex, or during the single-threaded start-up; the control half
// rebuilds the system list with load_codec_preferences after taking srv_run_mutex itself.
#pragma once

#include <list>
#include <map>

#include "core/str.h"

// The eight codecs every exchange knows, registered by init_codecs in this order (ids 1 to 8).
// All hold 0 until init_codecs has run. Written once during start-up, read-only afterwards.
extern int codec_dtmf;    // "telephone-event/8000", RFC 4733
extern int codec_ulaw;    // "pcmu/8000", G.711 mu-law
extern int codec_alaw;    // "pcma/8000", G.711 A-law
extern int codec_gsm;     // "gsm/8000", GSM 06.10 full rate
extern int codec_g726;    // "g726-32/8000", G.726 at 32 kbit/s
extern int codec_linear;  // "l16/8000", 16-bit linear (RFC 3551: network byte order)
extern int codec_g722;    // "g722/8000", G.722 at 64 kbit/s, RTP clock 8000
extern int codec_g729;    // "g729/8000", G.729 Annex A

// The payload-type mapping of one party: its payload types to codec ids and back, and a codec
// preference list (ids in order of preference; an id may repeat). Plain lookups; nothing fails.
class codec_map {
public:
  codec_map() { fill_tables(); }

  std::map<int, int> payload_map;  // RTP payload type -> codec id
  std::map<int, int> reverse_map;  // codec id -> RTP payload type
  std::list<int> preference;

  // Sets both directions, replacing earlier entries under the same keys (so a codec keeps the
  // payload type it was added with last, while older payload types still map to it). A payload
  // type outside 0..127 is no RTP payload type and is skipped.
  void add(int payload_type, int codec);
  // The codec id of a payload type, -1 when unknown.
  int get_codec(int payload_type) const;
  // The payload type of a codec id, -1 when unknown.
  int get_payload_type(int codec) const;
  void clear();

private:
  // The two maps as tables, read by the lookups: every RTP packet asks them, and a walk of
  // the trees cost cache misses at each node. Codec ids past the table use the map.
  static constexpr int table_codecs = 64;
  int16_t codec_of_type[128];
  int16_t type_of_codec[table_codecs];
  void fill_tables();
};

// The system's own map (spelled as the exchange has always spelled it): the static payload
// types the exchange offers (0, 2, 3, 8, 9, 18 and 101 for telephone-event; L16 has none), and
// as preference list the system codec list that a call port takes when it is given none.
// Written at start-up and on a codec preference change with srv_run_mutex held; read with it.
extern codec_map local_codec_maping;

// Registers the eight names, fills local_codec_maping and builds the system codec list from
// `codec_preference`, the normalised value of the codec preference setting (blank-separated
// static payload numbers, as the settings hand it out). Start-up calls it once, single-threaded.
void init_codecs(str const& codec_preference);

// The codec id of an SDP encoding name ("PCMU/8000", "iLBC/8000/1"), registering it first when
// it is new. Case and a channel count are ignored; "g729a/8000" is "g729/8000". Never fails.
int register_codec_name(str const& name);

// The registered name of an id ("pcmu/8000"), empty when the id has none.
str codec_name(int codec);

// The codec id a word of a codec list stands for: a static payload number ("0", "101"), the
// part of a registered name before '/' ("pcma", "g726-32", "telephone-event"), or a leading part
// of one of the aliases ulaw, alaw, gsm, g729, g726, g722 (so "u" is mu-law and "g72" is G.729,
// the first alias that begins with the word). -1 for a number that is no static payload type,
// 0 for a word that names nothing.
int codec_from_name(str const& word);

// Rebuilds the preference list of local_codec_maping from the normalised codec preference
// setting: each word through codec_from_name (negative results skipped, repeats kept), then
// telephone-event. The caller holds srv_run_mutex once the worker threads run.
void load_codec_preferences(str const& codec_preference);

// local_codec_maping.get_codec and .get_payload_type.
int local_codec(int payload_type);
int local_payload_type(int codec);

// Every registered name by id, for tests and status views.
std::map<int, str> const& registered_codec_names();

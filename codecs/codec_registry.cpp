#include "codecs/codec_registry.h"

int codec_dtmf = 0;
int codec_ulaw = 0;
int codec_alaw = 0;
int codec_gsm = 0;
int codec_g726 = 0;
int codec_linear = 0;
int codec_g722 = 0;
int codec_g729 = 0;

codec_map local_codec_maping;

namespace {

// The registry only grows; names are lower case "encoding/clock rate". Guarded as the header
// says (srv_run_mutex, or single-threaded start-up).
std::map<str, int> ids_by_name;
std::map<int, str> names_by_id;
int next_codec_id = 1;

}  // namespace

void codec_map::add(int payload_type, int codec) {
  // RFC 3550 5.1: the payload type has 7 bits. A number outside 0..127 from a peer's SDP could
  // never match a packet, and written back into an offer it would be a malformed rtpmap line.
  if (payload_type < 0 || payload_type > 127) return;
  payload_map[payload_type] = codec;
  reverse_map[codec] = payload_type;
  codec_of_type[payload_type] = int16_t(codec >= -1 && codec <= 32767 ? codec : -2);
  if (codec >= 0 && codec < table_codecs) type_of_codec[codec] = int16_t(payload_type);
}

// -2 in codec_of_type: a codec id the table cannot hold, looked up in the map.
void codec_map::fill_tables() {
  for (int16_t& c : codec_of_type) c = -1;
  for (int16_t& t : type_of_codec) t = -1;
}

int codec_map::get_codec(int payload_type) const {
  if (payload_type >= 0 && payload_type < 128 && codec_of_type[payload_type] != -2)
    return codec_of_type[payload_type];
  auto found = payload_map.find(payload_type);
  return found == payload_map.end() ? -1 : found->second;
}

int codec_map::get_payload_type(int codec) const {
  if (codec >= 0 && codec < table_codecs) return type_of_codec[codec];
  auto found = reverse_map.find(codec);
  return found == reverse_map.end() ? -1 : found->second;
}

void codec_map::clear() {
  payload_map.clear();
  reverse_map.clear();
  preference.clear();
  fill_tables();
}

int local_codec(int payload_type) { return local_codec_maping.get_codec(payload_type); }

int local_payload_type(int codec) { return local_codec_maping.get_payload_type(codec); }

int register_codec_name(str const& name) {
  str key = name.to_lower();
  // A channel count ("l16/8000/1") is not part of the name; runs of '/' count as one.
  str channels = key.field(2, '/');
  if (!channels.is_empty()) {
    str encoding = key.field(0, '/');
    str rate = key.field(1, '/');
    key = encoding;
    key += "/";
    key += rate;
  }
  if (key == "g729a/8000") key = "g729/8000";
  auto found = ids_by_name.find(key);
  if (found != ids_by_name.end()) return found->second;
  int id = next_codec_id++;
  ids_by_name.emplace(key, id);
  names_by_id.emplace(id, key);
  return id;
}

str codec_name(int codec) {
  auto found = names_by_id.find(codec);
  return found == names_by_id.end() ? str() : found->second;
}

std::map<int, str> const& registered_codec_names() { return names_by_id; }

int codec_from_name(str const& word) {
  if (word.is_number()) return local_codec(word.to_int());
  str lower = word.to_lower();
  if (lower == "g729a") lower = "g729";
  for (auto const& [name, id] : ids_by_name) {
    int slash = name.find_char('/');
    str encoding = slash < 0 ? name : name.left(slash);
    if (encoding == lower) return id;
  }
  // Leading parts of the aliases count ("u" is mu-law), in this order: "g72" is G.729.
  struct alias {
    char const* text;
    int const* codec;
  };
  static alias const aliases[] = {{"ulaw", &codec_ulaw}, {"alaw", &codec_alaw},
                                  {"gsm", &codec_gsm},   {"g729", &codec_g729},
                                  {"g726", &codec_g726}, {"g722", &codec_g722}};
  for (auto const& a : aliases)
    if (lower.equals_cstr(a.text)) return *a.codec;
  return 0;
}

void load_codec_preferences(str const& codec_preference) {
  local_codec_maping.preference.clear();
  str const blanks(" \t\r\n");
  str rest = codec_preference.trim(blanks);
  while (!rest.is_empty()) {
    str word = rest.word(0, str(" "));
    rest = rest.word_rest(1, str(" ")).trim(blanks);
    int codec = codec_from_name(word);
    if (codec >= 0) local_codec_maping.preference.push_back(codec);
  }
  local_codec_maping.preference.push_back(codec_dtmf);
}

void init_codecs(str const& codec_preference) {
  codec_dtmf = register_codec_name("telephone-event/8000");
  codec_ulaw = register_codec_name("pcmu/8000");
  codec_alaw = register_codec_name("pcma/8000");
  codec_gsm = register_codec_name("gsm/8000");
  codec_g726 = register_codec_name("g726-32/8000");
  codec_linear = register_codec_name("l16/8000");
  codec_g722 = register_codec_name("g722/8000");
  codec_g729 = register_codec_name("g729/8000");
  local_codec_maping.clear();
  local_codec_maping.add(0, codec_ulaw);
  local_codec_maping.add(8, codec_alaw);
  local_codec_maping.add(3, codec_gsm);
  local_codec_maping.add(2, codec_g726);
  local_codec_maping.add(9, codec_g722);
  local_codec_maping.add(101, codec_dtmf);
  local_codec_maping.add(18, codec_g729);
  load_codec_preferences(codec_preference);
}

#include "core/setting_values.h"

mutex settings_mutex;
str setting_values[setting_count];
str setting_names[setting_count];

namespace {

bool in_range(setting s) {
  int n = setting_number(s);
  return n >= 0 && n < setting_count;
}

// The static RTP payload type of a codec word, or -1 for a word that names none.
int codec_number(str const& word) {
  if (word.is_number()) return word.to_int();
  static struct {
    char const* name;
    int number;
  } const names[] = {{"ulaw", 0}, {"alaw", 8}, {"gsm", 3}, {"g729", 18}, {"g726", 2}, {"g722", 9}};
  for (auto const& entry : names)
    if (word.equals_nocase_cstr(entry.name)) return entry.number;
  return -1;
}

bool is_kept_codec(int number) {
  return number == 0 || number == 2 || number == 3 || number == 8 || number == 9 || number == 18;
}

}  // namespace

str get_setting(setting n) {
  if (n == setting::codec_preference) return normalize_codec_list(str(), str());
  if (!in_range(n)) return str();
  mutex_guard lock(settings_mutex);
  return setting_values[setting_number(n)];
}

// These two read the value in place under the lock: a copy would join the value's ring and
// leave it again, for a number or a yes and no.
int get_setting_int(setting n) {
  if (n == setting::codec_preference || !in_range(n)) return get_setting(n).to_int();
  mutex_guard lock(settings_mutex);
  return setting_values[setting_number(n)].to_int();
}

bool get_setting_switch(setting n) {
  if (n == setting::codec_preference || !in_range(n))
    return !get_setting(n).equals_bytes_cstr("false");
  mutex_guard lock(settings_mutex);
  return !setting_values[setting_number(n)].equals_bytes_cstr("false");
}

bool get_setting_blank(setting n) {
  if (n == setting::codec_preference || !in_range(n))
    return get_setting(n).trim(str::lws).is_empty();
  mutex_guard lock(settings_mutex);
  str const& value = setting_values[setting_number(n)];
  char const* p = value.peek();
  for (int32_t i = 0; i < value.length(); i++)
    if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n') return false;
  return true;
}

void store_setting(setting n, str const& value) {
  if (!in_range(n)) return;
  mutex_guard lock(settings_mutex);
  setting_values[setting_number(n)] = value;
}

void set_setting_name(setting n, str const& name) {
  if (in_range(n)) setting_names[setting_number(n)] = name;
}

int find_setting(str const& name) {
  for (int n = 0; n < setting_count; n++) {
    if (!setting_names[n].is_empty() && setting_names[n].equals_nocase(name)) return n;
  }
  return setting_count;
}

str get_setting_name(setting n) { return in_range(n) ? setting_names[setting_number(n)] : str(); }

str normalize_codec_list(str const& preferred, str const& list) {
  int first = preferred.is_empty() ? -1 : preferred.to_int();
  str source = list;
  if (source.is_empty()) {
    mutex_guard lock(settings_mutex);
    source = setting_values[setting_number(setting::codec_preference)];
  }
  str front;
  str back;
  str blank(" ");
  for (int i = 0;; i++) {
    str word = source.field(i, ' ');
    if (word.is_empty()) break;
    int number = codec_number(word);
    if (!is_kept_codec(number)) continue;
    str text(number, 0);
    str& target = number == first ? front : back;
    if (!target.is_empty()) target += blank;
    target += text;
  }
  if (front.is_empty()) return back;
  if (!back.is_empty()) {
    front += blank;
    front += back;
  }
  return front;
}

/*
 * Loads the tab-separated translation text into one ordered map and answers lookups from it.
 * Loading also stores the list of language codes in a setting, from which the web sessions pick
 * their language. The lookup functions share one search within a single language and differ in
 * what they do when it fails: repeat it in English, log the miss, or hand back the item itself.
 * Loading has to finish before the first lookup, because the map has no lock.
 */
#include "web/templates/dictionary.h"

#include <map>

#include "core/csv.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "store/service_hooks.h"
#include "sip/syntax/sip_keywords.h"
#include "store/settings.h"

namespace {

// A byte range of a text; lookups compare these, so a lookup makes no string handles (each
// would take the string mutex).
struct text_ref {
  char const* data;
  int32_t length;
};

text_ref ref(str const& s) { return text_ref{s.data(), s.length()}; }

// Bytes are compared as unsigned values and only A to Z are folded, so "Menu" equals "menu" but
// accented UTF-8 letters differ by case. When one text is the start of the other, the shorter
// sorts first: "save" before "save2".
int compare_nocase(text_ref a, text_ref b) {
  int32_t n = a.length < b.length ? a.length : b.length;
  for (int32_t i = 0; i < n; i++) {
    unsigned char x = static_cast<unsigned char>(a.data[i]), y = static_cast<unsigned char>(b.data[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
}

int compare_nocase(str const& a, str const& b) { return compare_nocase(ref(a), ref(b)); }

// The whole triple is the key: no packing, so no two triples can share an entry.
struct entry_key {
  str section, item, language;
};
struct entry_ref {
  text_ref section, item, language;
};

int compare(entry_ref const& a, entry_ref const& b) {
  int c = compare_nocase(a.section, b.section);
  if (c == 0) c = compare_nocase(a.item, b.item);
  if (c == 0) c = compare_nocase(a.language, b.language);
  return c;
}
entry_ref ref(entry_key const& k) { return entry_ref{ref(k.section), ref(k.item), ref(k.language)}; }

// The is_transparent mark lets find() take an entry_ref directly instead of building an entry_key.
// All three overloads must give the same order, or the map would miss stored entries.
struct entry_less {
  using is_transparent = void;
  bool operator()(entry_key const& a, entry_key const& b) const { return compare(ref(a), ref(b)) < 0; }
  bool operator()(entry_key const& a, entry_ref const& b) const { return compare(ref(a), b) < 0; }
  bool operator()(entry_ref const& a, entry_key const& b) const { return compare(a, ref(b)) < 0; }
};

// Filled at start-up before any thread runs; read-only afterwards, so it needs no lock.
std::map<entry_key, str, entry_less> dictionary;

str const& empty_marker = lang_empty_str;
str const& english = lang_en;

// One key: 1 found (text set), 0 not stored.
bool find_entry(str const& section, str const& item, str const& language, str& text) {
  auto it = dictionary.find(entry_ref{ref(section), ref(item), ref(language)});
  if (it == dictionary.end()) return false;
  // The marker becomes an empty text but still counts as found, so the callers stop here and do
  // not fall back to another entry or to English.
  text = it->second == empty_marker ? str() : it->second;
  return true;
}

bool find_in_language(str const& section, str const& item, str const& language, str& text) {
  if (find_entry(section, item, language, text)) return true;
  if (!section.is_empty() && find_entry(str(), item, language, text)) return true;
  // The whole item, "#" included, has been tried by now. For "menu#save" this last attempt looks
  // for item "save" in section "menu", whatever section the caller gave.
  if (item.contains_char('#')) {
    str inner_section = item.field(0, '#'), inner_item = item.field(1, '#');
    if (find_entry(inner_section, inner_item, language, text)) return true;
  }
  return false;
}

}  // namespace

void load_dictionary_text(str const& text) {
  dictionary.clear();
  str rest = text;
  str header = csv_take_line(rest);
  (void)csv_take_field(header, '\t');
  (void)csv_take_field(header, '\t');
  std::vector<str> languages;
  while (!header.is_empty()) {
    str code = csv_take_field(header, '\t');
    if (!code.is_empty()) languages.push_back(own_text(code));
  }
  str section;
  while (!rest.is_empty()) {
    str line = csv_take_line(rest);
    str first = csv_take_field(line, '\t');
    // Taken before the item is checked, so a line holding only a section still switches the
    // section for the lines after it.
    if (!first.is_empty()) section = own_text(first);
    str item = csv_take_field(line, '\t');
    if (item.is_empty()) continue;
    item = own_text(item);
    for (str const& language : languages) {
      // Texts belong to languages by position, so the field is consumed even when it is empty.
      // With the languages "en de", an empty first text and "Sichern" after it store only the
      // German entry.
      str value = csv_take_field(line, '\t');
      if (value.is_empty()) continue;
      dictionary[entry_key{section, item, language}] = own_text(value);
    }
  }
  // The order of the header is kept, which makes its first language the default that pick_language
  // falls back to.
  str joined;
  for (str const& code : languages) {
    if (!joined.is_empty()) joined += ' ';
    joined += code;
  }
  (void)set_setting(setting::languages_web, joined, true);
}

void load_dictionary() {
  // Without a reader the text is empty: the dictionary ends up empty and so does the stored
  // language list.
  load_dictionary_text(web_file_reader != nullptr ? web_file_reader(str("dict.txt")) : str());
}

size_t dictionary_size() { return dictionary.size(); }

str dictionary_lookup(str const& section, str const& item, str const& language) {
  str text;
  if (find_in_language(section, item, language, text)) return text;
  // The second search is skipped when the language is already English, as it would only repeat the
  // first.
  if (compare_nocase(language, english) != 0 && find_in_language(section, item, english, text))
    return text;
  if (log_enabled(log_web, 5))
    log_message(log_web, 5,
                str_format("Dictionary: Item %s %s %s not found", section, item, language));
  return str();
}

// Unlike dictionary_lookup, a miss is not logged and yields the item. A stored empty translation
// is still returned as empty, not replaced by the item.
str dictionary_translate_or_item(str const& section, str const& item, str const& language) {
  str const in = language.is_empty() ? english : language;
  str text;
  if (find_in_language(section, item, in, text)) return text;
  if (compare_nocase(in, english) != 0 && find_in_language(section, item, english, text))
    return text;
  return item;
}

str dictionary_translate(str const& section, str const& item, str const& language) {
  return dictionary_lookup(section, item, language.is_empty() ? english : language);
}

str translate_for_session(template_request& request, str const& section, str const& item) {
  if (request.page_session == nullptr) return dictionary_lookup(section, item, english);
  static str const langsel("langsel");
  str const& language = request.page_session->vars[langsel];
  return dictionary_lookup(section, item, language.is_empty() ? english : language);
}

// The translation dictionary: every text the pages, the e-mails and some phone features show in
// the user's language. A text is found by a section (for pages the page's file name), an item
// (the key written in the template) and a language code, all three without regard to ASCII
// letter case.
//
// The dictionary is loaded once at start-up from "dict.txt" (the html directory's copy, else
// the built-in one) before any thread that looks texts up runs, and only read afterwards, so
// lookups take no lock and may run on any thread. Lookups never add anything: a word nobody
// stored costs nothing and cannot push other entries aside.
//
// "dict.txt" is tab-separated (core/csv.h): a header whose first two fields are titles and whose
// further non-empty fields are the language codes; then lines of section, item and one text per
// language. An empty section field keeps the current section, an empty item skips the line, an
// empty text stores nothing (that language falls back), "{}" stores the empty translation, and
// a later line for the same section, item and language wins.
#pragma once

#include <cstddef>

#include "core/str.h"
#include "web/templates/template_request.h"

// The stored text meaning "translated as nothing" is lang_empty_str ("{}"), the fallback language
// lang_en ("en"), both of sip/syntax/sip_keywords.h.

// Reads "dict.txt" through the web file reader, fills the dictionary and stores its language
// codes, joined by single blanks, in setting languages_web (saved). Start-up, once.
void load_dictionary();
// The same from a given text, replacing what was loaded before (start-up and tests).
void load_dictionary_text(str const& text);
// Number of stored texts (the statistics page).
size_t dictionary_size();

// The text of (section, item, language), falling back in this order: the section-less entry;
// for an item "a#b", item b of section a; then the same three in English. A stored "{}" ends the
// search with the empty text. Nothing found: the empty text, logged "Dictionary: Item %s %s %s
// not found" (web, level 5).
str dictionary_lookup(str const& section, str const& item, str const& language);
// The same search, quietly, and `item` itself when nothing is stored: for names that come from
// files (time zones, ring tones), which a dictionary may or may not translate.
str dictionary_translate_or_item(str const& section, str const& item, str const& language);
// dictionary_lookup with "en" for an empty language: for mail texts and other callers that
// pick the language themselves.
str dictionary_translate(str const& section, str const& item, str const& language);
// dictionary_lookup in the language of the request's session: its variable "langsel" (entered
// empty when missing), "en" when that is empty or the request has no session.
str translate_for_session(template_request& request, str const& section, str const& item);

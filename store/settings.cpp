// Loading, writing, saving and exporting the global settings.
#include "store/settings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "core/file.h"
#include "core/log.h"
#include "core/xml_element.h"
#include "crypto/tls.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "core/setting_values.h"

str config_file_name("pbx.xml");
str default_archive_name("default.tar");
str record_start_setting, record_end_setting, mailbox_call_setting;
// Becomes 1 when the file holds record_start or record_end, even with an empty body, which tells
// an empty value from an absent element. mailbox_call leaves it alone.
unsigned char record_setting_found = 0;
std::set<str> audio_files;

namespace {

// Base names without directory or extension; register_prompts tries each one in every audio
// language directory.
char const* const optional_prompts[] = {
    "aa_sales",
    "aa_support",
    "aa_accounting",
    "aa_investor",
    "aa_public",
    "aa_complain",
    "aa_marketing",
    "aa_procurement",
    "aa_repair",
    "aa_legal",
    "aa_reservations",
    "aa_laundry",
    "aa_housekeep",
    "aa_reception",
    "aa_roomservice",
    "aa_frontdesk",
    "aa_operator",
    "aa_customer",
    "aa_valet",
    "aa_fitness",
    "aa_healthclub",
    "aa_bar",
    "aa_medical",
    "aa_restaurant",
    "aa_airline",
    "aa_bus",
    "aa_shuttle",
    "aa_golf",
    "aa_tour",
    "aa_businesscenter",
    "aa_store",
    "aa_massage",
    "aa_luggage",
    "aa_concierge",
    "aa_bell_captain",
    "aa_voicemail",
    "aa_checkout",
    "aa_intcall",
    "aa_emergency",
    "aa_wakeup",
    "aa_toroom",
    "aa_other_inquiries",
    "mb_to_move2",
    "mb_enter_choice2",
    "mb_saved2",
    "mb_to_mark_urgent",
    "mb_to_mark_private",
};

char const settings_declaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

std::string to_std(str const& text) {
  return std::string(text.data(), static_cast<size_t>(text.length()));
}

// stat follows symbolic links, so a link to a non-empty regular file counts; a directory or a
// zero-length file does not.
bool file_not_empty(std::string const& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// The name of setting 0 doubles as the "already done" mark, so setting 0 must keep a non-empty
// name in setting_definitions.
void assign_names_once() {
  // The names never change after the first load: readers use them without a lock.
  if (!setting_names[0].is_empty()) return;
  for (int i = 0; i < setting_count; i++)
    set_setting_name(setting(i), str(setting_definitions[i].name));
}

// Also true for the empty text. It lets read_settings_file tell harmless white space after the
// last element from an element that was cut off.
bool blank_text(str const& text) {
  for (int i = 0; i < text.length(); i++)
    if (!xml_is_space(static_cast<unsigned char>(text.data()[i]))) return false;
  return true;
}

// Receives each element that is not a current setting. Names other than these three are dropped,
// and none of them reaches setting_values, so the next save leaves them out of the file.
void keep_old_name(str const& name, str const& value) {
  if (name.equals_nocase_cstr("record_start")) {
    record_start_setting = value;
    record_setting_found = 1;
  } else if (name.equals_nocase_cstr("record_end")) {
    record_end_setting = value;
    record_setting_found = 1;
  } else if (name.equals_nocase_cstr("mailbox_call")) {
    mailbox_call_setting = value;
  }
}

// Expects the defaults in values and overwrites only the settings that the file names. A missing
// or empty file, or one with another root element, leaves every default in place.
void read_settings_file(str* values) {
  str text = read_file(config_file_name, false);
  if (text.is_empty()) return;
  xml_element root(text, 1);
  if (!root.name().equals_bytes_cstr("pbx-config")) {
    if (log_enabled(log_general, 2))
      log_message(log_general, 2,
                  str("Settings: ") + config_file_name + str(" has no pbx-config root"), str::null);
    return;
  }
  str body = root.body();
  while (!body.is_empty()) {
    // Takes the first element off the front of body; the loop relies on body getting shorter with
    // each pass.
    str piece = xml_cut_element(body);
    if (piece.is_empty()) {
      // A cut-off element would set its setting to a partial value: keep the rest as it is.
      if (!blank_text(body) && log_enabled(log_general, 1))
        log_message(log_general, 1, str("Settings: ") + config_file_name + str(" is truncated"),
                    str::null);
      break;
    }
    xml_element element(piece, 0);
    str name = element.name();
    if (name.is_empty()) continue;
    int n = find_setting(name);
    if (n >= 0 && n < setting_count)
      values[n] = element.decoded_body();  // a later duplicate wins
    else
      keep_old_name(name, element.decoded_body());
  }
}

// Paths are relative to the working directory, such as "audio_en/aa_sales.wav". audio_file_exists
// builds its key in the same form, so the two must change together.
void register_prompts(std::string const& language) {
  for (char const* prompt : optional_prompts) {
    std::string path = "audio_" + language + "/" + prompt + ".wav";
    if (file_not_empty(path)) audio_files.insert(str(path.c_str()));
  }
}

// Sets the tone and audio language lists from the "audio_*" directories, in listing order.
void scan_audio_directories(str* values) {
  DIR* listing = ::opendir(".");
  if (listing == nullptr) return;
  std::string tones, audio;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name.compare(0, 6, "audio_") != 0) continue;
    struct stat info;
    // lstat does not follow links, so a symbolic link to a directory is passed over here.
    if (::lstat(name.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    std::string language = name.substr(6);
    if (language == "moh") continue;  // music on hold, not a language
    // ringback.wav marks a tone language and bi_1.wav an audio language, so one directory can
    // enter either list or both. With audio_en listed before audio_de the text becomes "en de".
    if (file_not_empty(name + "/ringback.wav")) tones += (tones.empty() ? "" : " ") + language;
    if (file_not_empty(name + "/bi_1.wav")) {
      audio += (audio.empty() ? "" : " ") + language;
      register_prompts(language);
    }
  }
  ::closedir(listing);
  // A list found on disk replaces the value from the settings file; when nothing was found, the
  // file's value or the default stays.
  if (!tones.empty()) values[setting_number(setting::languages_tones)] = str(tones.c_str());
  if (!audio.empty()) values[setting_number(setting::languages_audio)] = str(audio.c_str());
}

// Only this exact text switches a log category off; an empty value leaves it on.
bool is_false(str const& value) { return value.equals_bytes_cstr("false"); }

// Runs with settings_mutex released, because the log file name and the codec hook read their
// values back through get_setting. load_settings does not call it, so a reload by itself triggers
// none of these effects.
void apply_side_effect(setting n, str const& value) {
  if (n == setting::log_level) set_log_level(value.to_int());
  if (n == setting::log_filename) set_log_file_name(get_setting(setting::log_filename));
  if (n == setting::log_length) set_log_entries_limit(value.to_int());
  if (n == setting::log_keep) set_log_keep(value.to_int());
  // Settings log_event_general..log_event_sql switch categories 0..13 in order.
  int category = setting_number(n) - setting_number(setting::log_event_general);
  // A setting numbered below the range gives a negative category and one above it a category past
  // the end; both are skipped.
  if (category >= 0 && category < log_category_count) set_log_category(category, !is_false(value));
  if (n == setting::log_event_web) set_log_category(log_http_client, !is_false(value));
  if (n == setting::http_cert_file && server_certificate_loader != nullptr)
    server_certificate_loader(value, true);
  if (n == setting::codec_preference && codec_preferences_loader != nullptr)
    codec_preferences_loader();
  if (n == setting::tls_legacy_phones) tls_legacy_phones = value.equals_bytes_cstr("true");
}

// The caller holds settings_mutex.
str settings_text_nolock() REQUIRES(settings_mutex) {
  str text = str(settings_declaration) + str("<pbx-config>");
  for (int i = 0; i < setting_count; i++) {
    str const& name = setting_names[i];
    // An element without a name could not be read back.
    if (name.is_empty()) continue;
    // Empty values are written too: leaving the element out would bring a non-empty default back
    // at the next load.
    if (setting_values[i].is_empty())
      text += str("<") + name + str("/>");
    else
      text +=
          str("<") + name + str(">") + xml_escape(setting_values[i]) + str("</") + name + str(">");
  }
  text += str("</pbx-config>");
  return text;
}

}  // namespace

// Builds the values in layers, each overriding the one before: table defaults, branding texts, the
// settings file, then the language lists from disk. File and directory access happens before the
// lock is taken, so readers do not wait for it.
void load_settings() {
  assign_names_once();
  str values[setting_count];
  for (int i = 0; i < setting_count; i++) values[i] = str(setting_definitions[i].default_value);
  for (int i = setting_number(setting::app_login_text); i <= setting_number(setting::app_product);
       i++)
    branding_text(values[i], setting(i));
  read_settings_file(values);
  scan_audio_directories(values);
  // Readers on other threads see each setting either before or after the reload.
  settings_mutex.lock();
  for (int i = 0; i < setting_count; i++) setting_values[i] = values[i];
  settings_mutex.unlock();
}

bool set_setting(setting s, str const& value, bool save) {
  int n = setting_number(s);
  // An unknown number counts as success and saves nothing, even when save is set.
  if (n < 0 || n >= setting_count) return true;
  settings_mutex.lock();
  // Comparing and storing under one lock means that of two threads setting the same new value,
  // only one sees a change and runs the side effect.
  bool changed = setting_values[n] != value;
  if (changed) setting_values[n] = value;
  settings_mutex.unlock();
  if (changed) apply_side_effect(s, value);
  // save_settings takes settings_mutex itself, so it must be released by now.
  return save ? save_settings() : true;
}

str settings_file_text() {
  settings_mutex.lock();
  str text = settings_text_nolock();
  settings_mutex.unlock();
  return text;
}

bool save_settings() {
  settings_mutex.lock();
  // The lock is held until the file is written, so two savers cannot overtake each other and leave
  // the older text on disk. Threads that need settings_mutex wait for the flush meanwhile. Mode
  // 0600 limits the file to its owner.
  bool ok = write_file(settings_text_nolock(), config_file_name, 0600, file_sync::flush);
  settings_mutex.unlock();
  return ok;
}

str export_configuration() {
  static table* const exported[] = {
      &domains,    &domain_alias, &users,       &user_alias, &extensions,
      &attendants, &callingcards, &hunts,       &hoots,      &srvflags,
      &ivrnodes,   &acds,         &conferences, &dial_plan,  &dial_plan_entry,
      &adrbook,    &trunks,       &colines,     &mohs,
  };
  str text("<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<Config>");
  // Covers the settings only; the tables read below rely on the caller's pbx_mutex.
  settings_mutex.lock();
  for (int i = 0; i < setting_count; i++)
    text += str("<SetSetting name=") + xml_quote(setting_names[i]) + str(">") +
            xml_escape(setting_values[i]) + str("</SetSetting>");
  settings_mutex.unlock();
  for (table* t : exported) text += t->export_records();
  text += str("</Config>");
  return text;
}

// Tries the domain's chosen row, then the first shared row, then the fixed name. The chosen row
// counts only if it still exists and is shared or owned by this domain: if domain 3 points to a
// row owned by domain 5, the choice is ignored and the shared row is used.
str domain_moh_source(int domain_id) {
  int m = domains.get(domain_id, str("moh")).to_int();
  if (m > 0 && mohs.has_row(m)) {
    str owner = mohs.get(m, str("domain"));
    if (owner.is_empty() || owner.to_int() == domain_id) return mohs.get(m, str("string"));
  }
  // An empty domain column marks a row as shared; find returns 0 when there is none.
  int shared = mohs.find(str("domain"), str());
  if (shared != 0) return mohs.get(shared, str("string"));
  return str("moh.wav");
}

// Name "file" with value " a.wav " gives "file:a.wav". For "wavein", or an empty value, the name
// stands alone without a colon.
str join_name_value(str const& name, str const& value) {
  if (name.equals_bytes_cstr("wavein") || value.is_empty()) return name;
  char const* p = value.data();
  int begin = 0, end = value.length();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blank(p[begin])) begin++;
  while (end > begin && blank(p[end - 1])) end--;
  return name + str(":") + str(p + begin, end - begin);
}

// Overwrites variables of the same name already in vars and leaves the others alone.
void add_setting_variables(std::map<str, str>& vars) {
  settings_mutex.lock();
  for (int i = 0; i < setting_count; i++)
    if (!setting_names[i].is_empty()) vars[setting_names[i]] = setting_values[i];
  settings_mutex.unlock();
}

// Looks only in the set filled by load_settings, not on disk. With language "de", the name
// "/audio_en//aa_bar.wav" has the fields "audio_en" and "aa_bar.wav" and leads to
// "audio_de/aa_bar.wav": the directory in the name does not matter, the language argument does.
bool audio_file_exists(str const& name, str const& language) {
  // The second '/'-separated field (runs of '/' count as one, leading ones skipped).
  std::string text = to_std(name), tail;
  int field = 0;
  for (size_t i = 0; i < text.size() && field < 2;) {
    while (i < text.size() && text[i] == '/') i++;
    size_t stop = text.find('/', i);
    if (stop == std::string::npos) stop = text.size();
    // The check i < stop keeps trailing slashes from counting as an empty field.
    if (i < stop && ++field == 2) tail = text.substr(i, stop - i);
    i = stop;
  }
  // A name with fewer than two fields is used whole, with no extension removed. A second field is
  // cut at its first '.', or kept whole if it has none.
  std::string prompt = tail.empty() ? text : tail.substr(0, tail.find('.'));
  std::string path = "audio_" + to_std(language) + "/" + prompt + ".wav";
  return audio_files.count(str(path.c_str())) != 0;
}

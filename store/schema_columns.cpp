// Column declarations of every table of the exchange, in declaration order. The names are a
// persistent format: they name the children of the row files and the columns of exported
// records, and the web forms, templates and SOAP interface use them too.
#include "store/schema.h"

namespace {

// Only name is indexed. load_database hands the entries to add_column in this order, and readers
// must use the exact text, record_annoucement included; a changed spelling no longer matches the
// children already stored under the old one. Several names recur in extensions (tz, mb_size,
// max_regs), but nothing in the schema links the two columns, so a fallback from one to the other
// has to be coded by the reader.
column_declaration const domains_columns[] = {
    {"name", true},
    {"display", false},
    {"cfn_timeout", false},
    {"mb_timeout", false},
    {"mb_size", false},
    {"mb_pinsize", false},
    {"mb_enter_pin", false},
    {"trust_callerid", false},
    {"disa_cid", false},
    {"mb_prefix", false},
    {"max_mb_duration", false},
    {"code_park", false},
    {"code_retrieve", false},
    {"code_pickup", false},
    {"code_connect", false},
    {"code_return", false},
    {"code_redial", false},
    {"code_cfr", false},
    {"code_cfaa", false},
    {"code_cfae", false},
    {"code_cfad", false},
    {"code_cfbe", false},
    {"code_cfbd", false},
    {"code_cfne", false},
    {"code_cfnd", false},
    {"code_bcide", false},
    {"code_bcidd", false},
    {"code_banoe", false},
    {"code_banod", false},
    {"code_dnde", false},
    {"code_dndd", false},
    {"code_agent_login", false},
    {"code_agent_logout", false},
    {"code_clrvm", false},
    {"code_intercom", false},
    {"code_govm", false},
    {"code_rec", false},
    {"code_transfer", false},
    {"code_trace", false},
    {"code_vme", false},
    {"code_vmd", false},
    {"code_barge", false},
    {"code_listen", false},
    {"code_teach", false},
    {"code_white", false},
    {"code_black", false},
    {"code_page", false},
    {"code_seize", false},
    {"code_unseize", false},
    {"code_callcell", false},
    {"code_wakeup", false},
    {"code_credit", false},
    {"code_cleanup", false},
    {"email_from", false},
    {"email_user", false},
    {"email_pass", false},
    {"email_smtp", false},
    {"email_cdr", false},
    {"default_dialplan", false},
    {"max_accounts", false},
    {"max_extensions", false},
    {"max_calls", false},
    {"mailbox_escape", false},
    {"record_annoucement", false},
    {"soap_extcall", false},
    {"lang_audio", false},
    {"lang_tones", false},
    {"moh", false},
    {"tz", false},
    {"dp", false},
    {"country_code", false},
    {"area_code", false},
    {"lang_web", false},
    {"voicemail", false},
    {"from_style", false},
    {"to_style", false},
    {"canon", false},
    {"park_reminder", false},
    {"e911", false},
    {"rec_hunt", false},
    {"rec_acd", false},
    {"rec_extension", false},
    {"rec_internal", false},
    {"rec_external", false},
    {"rec_911", false},
    {"reset_dnd", false},
    {"reset_hot", false},
    {"reset_block_cid", false},
    {"camp_enabled", false},
    {"last_cmc", false},
    {"mailbox_call", false},
    {"record_start", false},
    {"record_end", false},
    {"prov_pass", false},
    {"charge_beep", false},
    {"cdr_adr", false},
    {"ani", false},
    {"max_regs", false},
    {"credit", false},
    {"event_post_hosts", false},
};

// The index is on domain, not on name: the rows of a domain can be found through it, while a
// search by name has no index to use.
column_declaration const domain_alias_columns[] = {
    {"domain", true},
    {"name", false},
};

// Tables such as extensions, hunts and acds have no domain column of their own; here domain stands
// beside type and id, all three indexed, as is epid. ani, email_cdr and credit also exist in
// domains, as separate columns with their own values.
column_declaration const users_columns[] = {
    {"alias", false},
    {"domain", true},
    {"type", true},
    {"id", true},
    {"dialog_state", false},
    {"dialog_version", false},
    {"dialog_subscribe", false},
    {"dial_plan", false},
    {"param1", false},
    {"param2", false},
    {"param3", false},
    {"epid", true},
    {"ani", false},
    {"email_cdr", false},
    {"credit", false},
};

// Rows can be searched through an index by user as well as by name or domain; display is only
// carried along.
column_declaration const user_alias_columns[] = {
    {"user", true},
    {"domain", true},
    {"name", true},
    {"display", false},
};

// Change a value through set_extension_value rather than by writing the column: mac feeds macs,
// cell_dis feeds cells and wakeup re-queues a call, and a direct write would skip that work.
// wakeup is kept in normalised form, so a typed "0730" is stored as "7:30". Only cfr and mac are
// indexed. The comment inside the list is not an entry: 89 lines hold the 88 columns stated in
// table_catalogue.
column_declaration const extensions_columns[] = {
    {"password", false},
    {"web_pass", false},
    {"admin", false},
    {"dial_plan", false},
    {"first_name", false},
    {"display_name", false},
    {"auth_adr", false},
    {"mb_enable", false},
    {"mb_timeout", false},
    {"mb_pin", false},
    {"mb_size", false},
    {"email_address", false},
    {"email_vmail", false},
    {"vmail_option", false},
    {"email_missed", false},
    {"email_all", false},
    {"email_status", false},
    {"block_cid", false},
    {"anonymous", false},
    {"cfr", true},
    {"cfa", false},
    {"cfb", false},
    {"cfn", false},
    {"cfn_timeout", false},
    {"cfd", false},
    {"dnd", false},
    {"agent_login", false},
    {"login_stat", false},
    {"vm_indicator", false},
    {"ua_type", false},
    {"mwi", false},
    {"name_use", false},
    {"personal", false},
    {"personal_greetings", false},
    {"call_return", false},
    {"call_redial", false},
    {"mac", true},
    {"mailbox_access", false},
    {"barge", false},
    {"listen", false},
    {"teach", false},
    {"disturb", false},
    {"picom", false},
    {"predir", false},
    {"cleanup", false},
    {"log_register", false},
    {"rec_extension", false},
    {"rec_internal", false},
    {"rec_external", false},
    {"rec_911", false},
    {"avail", false},
    {"pbody", false},
    {"ptag", false},
    {"ptype", false},
    {"tz", false},
    {"lang_web", false},
    {"lang_audio", false},
    {"buddies", false},
    {"presence", false},
    {"lines", false},
    {"cell_dis", false},
    {"cell_mwi", false},
    {"cell_time", false},
    {"cell_night", false},
    {"cell_hunt", false},
    {"cell_acd", false},
    {"cell_conn", false},
    {"hours_mon", false},
    {"hours_tue", false},
    {"hours_wed", false},
    {"hours_thu", false},
    {"hours_fri", false},
    {"hours_sat", false},
    {"hours_sun", false},
    {"hours_holiday", false},
    {"picture", false},
    {"codecs", false},
    {"mailbox_escape", false},
    {"profile", false},
    {"orbits", false},
    {"pickups", false},
    {"active_calls", false},
    {"edest", false},
    {"wakeup", false},
    {"showacd", false},
    {"pacusers", false},
    {"max_regs", false},
    // Names (patterns) of the extensions that may register contacts for this one.
    {"register_permit", false},
};

// Derived data: set_extension_value rebuilds it from extensions.mac, so that column is the place
// to make a change. Both columns are indexed, which serves the search from an address to its
// account and from an account to its addresses.
column_declaration const macs_columns[] = {
    {"adr", true},
    {"user", true},
};

// Derived in the same way as macs, with extensions.cell_dis as the source. clear_all_tables
// touches neither table; the load_database run after a restore is what leaves them empty.
column_declaration const cells_columns[] = {
    {"number", true},
    {"user", true},
};

// No column is indexed. The code_, input_ and prompt_ families each run from 0 to 9, so a name can
// be built from a prefix and one digit. Fifteen lines of four entries make the 60 stated in
// table_catalogue.
column_declaration const attendants_columns[] = {
    {"excluded", false},     {"wavfile", false},    {"wf1", false},        {"wf2", false},
    {"wf3", false},          {"wf4", false},        {"wf5", false},        {"wc1", false},
    {"wc2", false},          {"wc3", false},        {"wc4", false},        {"wc5", false},
    {"flag", false},         {"night", false},      {"timeout", false},    {"operator", false},
    {"name_trigger", false}, {"min_digits", false}, {"first_lang", false}, {"second_lang", false},
    {"code_0", false},       {"code_1", false},     {"code_2", false},     {"code_3", false},
    {"code_4", false},       {"code_5", false},     {"code_6", false},     {"code_7", false},
    {"code_8", false},       {"code_9", false},     {"input_0", false},    {"input_1", false},
    {"input_2", false},      {"input_3", false},    {"input_4", false},    {"input_5", false},
    {"input_6", false},      {"input_7", false},    {"input_8", false},    {"input_9", false},
    {"prompt_0", false},     {"prompt_1", false},   {"prompt_2", false},   {"prompt_3", false},
    {"prompt_4", false},     {"prompt_5", false},   {"prompt_6", false},   {"prompt_7", false},
    {"prompt_8", false},     {"prompt_9", false},   {"completion", false}, {"record_code", false},
    {"record_ext", false},   {"verify", false},     {"admin", false},      {"hangup", false},
    {"display", false},      {"se", false},         {"sd", false},         {"sl", false},
};

// The directory is called "autocallback", unlike the object, so find_table with "auto_callbacks"
// yields spare_table, where writes are ignored. The rows live in memory and are gone after a
// restart.
column_declaration const auto_callbacks_columns[] = {
    {"fuser", false}, {"tuser", false}, {"number", false}, {"ts", false}, {"active", false},
};

column_declaration const callingcards_columns[] = {
    {"block_cid", false}, {"num_id", false},   {"intern", false},
    {"callback", false},  {"balthres", false}, {"autodial", false},
};

// Stages 1 to 3 have both an _ext and a _dur column, while stage 4 has st4_ext alone. Code that
// builds the names from a stage number must not ask for a duration at 4.
column_declaration const hunts_columns[] = {
    {"st1_ext", false},     {"st1_dur", false}, {"st2_ext", false}, {"st2_dur", false},
    {"st3_ext", false},     {"st3_dur", false}, {"st4_ext", false}, {"melody", false},
    {"from_header", false}, {"display", false}, {"flag", false},    {"night", false},
    {"rec", false},
};

column_declaration const hoots_columns[] = {
    {"ext", false},
    {"display", false},
    {"perm", false},
    {"mode", false},
};

// The day columns are bare here (mon to sun, holiday), while extensions puts hours_ before the
// same names, so shared code has to take the prefix into account. The times are judged by
// time_of_day_seconds, so a daemon started with --clock-offset switches at shifted moments.
column_declaration const srvflags_columns[] = {
    {"state", false}, {"last", false}, {"display", false}, {"allow_ext", false}, {"mode", false},
    {"mon", false},   {"tue", false},  {"wed", false},     {"thu", false},       {"fri", false},
    {"sat", false},   {"sun", false},  {"holiday", false}, {"sound", false},
};

// There is one wavfile column, as in attendants; acds numbers its own from wavfile0 to wavfile9,
// so a name built for one table does not exist in the other.
column_declaration const ivrnodes_columns[] = {
    {"wavfile", false},  {"match", false}, {"match_from", false}, {"match_to", false},
    {"soap_uri", false}, {"admin", false}, {"display", false},    {"timeout", false},
};

// wavfile0 to wavfile9 and key0 to key9 are numbered without an underscore, unlike code_0 in
// attendants. Thirteen lines of four entries and a last one of two make 54; an added column raises
// that number in table_catalogue too.
column_declaration const acds_columns[] = {
    {"wavfile0", false},   {"wavfile1", false},    {"wavfile2", false},     {"wavfile3", false},
    {"wavfile4", false},   {"wavfile5", false},    {"wavfile6", false},     {"wavfile7", false},
    {"wavfile8", false},   {"wavfile9", false},    {"agents", false},       {"escagents", false},
    {"esctime", false},    {"gap_time", false},    {"distribution", false}, {"recover_time", false},
    {"melody", false},     {"soap_agent", false},  {"soap_welcome", false}, {"im", false},
    {"timeout", false},    {"redirect", false},    {"key0", false},         {"key1", false},
    {"key2", false},       {"key3", false},        {"key4", false},         {"key5", false},
    {"key6", false},       {"key7", false},        {"key8", false},         {"key9", false},
    {"flag", false},       {"night", false},       {"admin", false},        {"speed_limit", false},
    {"last_state", false}, {"from_header", false}, {"display", false},      {"algorithm", false},
    {"delay", false},      {"usage", false},       {"jump", false},         {"contyp", false},
    {"wait_time", false},  {"wait_dest", false},   {"moh", false},          {"manager", false},
    {"ringback", false},   {"add_cmc", false},     {"add_adr", false},      {"minstaff", false},
    {"rec", false},        {"policy", false},
};

// pin and upin each have an index of their own, so a row can be searched from either code.
column_declaration const conferences_columns[] = {
    {"name", false},   {"type", false},  {"pin", true},       {"upin", true},
    {"length", false}, {"intro", false}, {"language", false},
};

// upin is indexed here and in conferences, but these are separate indexes: a search for a code
// that may be in either table has to ask both. start and end have none, so a search by time cannot
// use one.
column_declaration const schedules_columns[] = {
    {"id", true},   {"name", false},     {"upin", true},    {"mpin", true},    {"start", false},
    {"end", false}, {"moderator", true}, {"emails", false}, {"record", false},
};

// The index flag applies to one column at a time, so finding a row by context and name together
// means giving both conditions; there is no combined key.
column_declaration const wipers_columns[] = {
    {"context", true},
    {"name", true},
    {"info", false},
};

// Indexed are fuser, tuser, instance, callid, event and parameter. Ids are reserved a hundred at a
// time by load_database, so 250 new bindings rewrite "index.txt" about 3 times instead of 250.
column_declaration const registrations_columns[] = {
    {"domain", false},     {"from", false},  {"to", false},       {"fuser", true},
    {"tuser", true},       {"date", false},  {"contact", false},  {"instance", true},
    {"callid", true},      {"event", true},  {"parameter", true}, {"www", false},
    {"user_agent", false}, {"state", false}, {"dv", false},       {"buttons", false},
};

// Memory only, while registrations is on disk: after start-up this table is empty although
// registrations may hold rows, so the entries have to be made again before a search by user or reg
// finds anything. clear_all_tables empties both.
column_declaration const regidx_columns[] = {
    {"user", true},
    {"reg", true},
    {"event", false},
};

column_declaration const dial_plan_columns[] = {
    {"name", false},
    {"domain", true},
    {"global", false},
};

// Only id is indexed; preference, trunk and pattern are not, so a choice by one of them is made
// among the rows that a search by id yields.
column_declaration const dial_plan_entry_columns[] = {
    {"id", true},       {"preference", false},  {"trunk", false},
    {"pattern", false}, {"replacement", false},
};

// load_database sets up a tally over extension, state and the text "connected", so a new name for
// either column must be carried over there. With three rows of one extension, two of them
// "connected", the count is 2; it becomes 3 when the third row reaches that state. priority holds
// "911" for an emergency call, the text of emergency_priority. Fourteen lines of four entries plus
// party make the 57 stated in table_catalogue.
column_declaration const calls_columns[] = {
    {"id", true},        {"reference", true},  {"secure", false},    {"dir", false},
    {"codec", false},    {"from", false},      {"to", false},        {"start", false},
    {"ss", false},       {"st", false},        {"dw", false},        {"dr", false},
    {"dt", false},       {"hs", false},        {"dh", false},        {"state", true},
    {"type", true},      {"ivr_state", false}, {"ivr_files", false}, {"ivr_var1", false},
    {"ivr_var2", false}, {"ivr_var3", false},  {"ivr_var4", false},  {"ivr_var5", false},
    {"ivr_var6", false}, {"extension", true},  {"reg", false},       {"ivr_user", true},
    {"trunk", false},    {"tap", false},       {"listener", true},   {"domain", true},
    {"clip", false},     {"rec", false},       {"lang", false},      {"diversion", false},
    {"loop", false},     {"picture", false},   {"dp_prio", false},   {"cdr_callid", false},
    {"cdr_dest", false}, {"stat0", false},     {"stat1", false},     {"oext", false},
    {"cdrstat", false},  {"tapi", true},       {"dtmf", false},      {"cmc", false},
    {"consym", false},   {"priority", false},  {"rc", false},        {"rp", false},
    {"rd", false},       {"cost", false},      {"rf", false},        {"source", false},
    {"party", true},
};

// Indexed are fu, tu, iu and d. load_database keeps these rows compact on the ground that a record
// is written once and then only read; a column that is updated later would go against that. Four
// lines of six entries make 24.
column_declaration const cdr_columns[] = {
    {"y", false},  {"f", false},  {"t", false},  {"fu", true},   {"tu", true},   {"iu", true},
    {"d", true},   {"ts", false}, {"dw", false}, {"dr", false},  {"dt", false},  {"dh", false},
    {"cn", false}, {"ca", false}, {"cc", false}, {"cs", false},  {"tt", false},  {"ft", false},
    {"l", false},  {"sf", false}, {"sr", false}, {"cmc", false}, {"rec", false}, {"src", false},
};

// number is indexed but display_number is not, so a search has to use the form stored in number.
// expires has an index as well, which lets a search start from the expiry instead of from a domain
// or user.
column_declaration const adrbook_columns[] = {
    {"domain", true}, {"user", true},     {"number", true},          {"first", false},
    {"name", false},  {"speed", true},    {"display_number", false}, {"type", false},
    {"cmc", true},    {"comment", false}, {"expires", true},         {"agent", false},
};

// new and urgent carry no index, so counting the new messages of one user means testing new on the
// rows found through user.
column_declaration const messages_columns[] = {
    {"user", true},    {"from", false}, {"start", true},    {"duration", false}, {"new", false},
    {"urgent", false}, {"type", false}, {"filename", true}, {"comment", true},   {"callid", false},
};

// type holds texts such as "gateway" and "register"; compare with trunk_type_gateway and
// trunk_type_register instead of repeating the literals. reg_pass ends up in the row file, which
// is one reason for the 0600 mode in replace_file. Only domain is indexed.
column_declaration const trunks_columns[] = {
    {"name", false},
    {"type", false},
    {"domain", true},
    {"uuid", false},
    {"dir", false},
    {"global", false},
    {"reg_display", false},
    {"reg_account", false},
    {"reg_registrar", false},
    {"reg_keep", false},
    {"reg_user", false},
    {"reg_pass", false},
    {"require", false},
    {"icid", false},
    {"outbound_proxy", false},
    {"remote_party", false},
    {"dial_extension", false},
    {"prefix", false},
    {"status", false},
    {"minor", false},
    {"trusted", false},
    {"redirect", false},
    {"rfcrtp", false},
    {"use_uuid", false},
    {"ring180", false},
    {"failover", false},
    {"privacy", false},
    {"glob", false},
    {"request_timeout", false},
    {"codecs", false},
    {"codec_lock", false},
    {"expires", false},
    {"send_email", false},
    {"from_user", false},
    {"tel", false},
    {"analog", false},
    {"use_epid", false},
    {"dtmf", false},
};

// prefix is indexed here; trunks has a column of the same name without an index, and the two hold
// separate values.
column_declaration const rates_columns[] = {
    {"trunk", true},  {"name", false},   {"prefix", true},
    {"price", false}, {"period", false}, {"upfront", false},
};

// Some names also occur in cdr, but the declarations are independent: l is indexed here and not
// there. load_database treats both tables alike, with ids reserved in blocks and rows kept
// compact.
column_declaration const trunk_cdr_columns[] = {
    {"f", false}, {"t", false}, {"r", false}, {"l", true},  {"i", true},
    {"u", false}, {"d", true},  {"s", false}, {"c", false}, {"e", false},
};

// These rows are on disk while those of calls are in memory only, so a value in call can outlast
// the row it refers to when the daemon restarts. Code that follows it must cope with a call that
// is gone.
column_declaration const colines_columns[] = {
    {"trunk", true}, {"type", false}, {"call", true}, {"user", true}, {"ts", false},
};

// Memory only: after a restart the table is empty and each state has to be set afresh. user is the
// one indexed column.
column_declaration const lamps_columns[] = {
    {"user", true}, {"state", false}, {"from", false}, {"to", false}, {"number", false},
};

// domain is not indexed here, unlike in trunks, dial_plan and button_lists, so a selection by
// domain has no index to use.
column_declaration const mohs_columns[] = {
    {"name", false}, {"type", false}, {"file", false}, {"string", false}, {"domain", false},
};

// The domain column ties a list to the domain for which refresh_button_users binds the keys.
column_declaration const button_lists_columns[] = {
    {"name", false},
    {"domain", true},
    {"user", true},
};

// user is derived: refresh_button_users sets it to the account that parameter names, or to "0"
// when there is none. After a change to parameter the binding is out of date until that function
// has run for the domain. parameter has no index, so the way from an account to its keys goes
// through user.
column_declaration const buttons_columns[] = {
    {"profile", true},    {"number", true}, {"type", false},
    {"parameter", false}, {"user", true},   {"line", true},
};

// A search by name yields rows whatever their active value, so the reader has to test active
// itself.
column_declaration const pnp_parms_columns[] = {
    {"name", true}, {"value", false}, {"active", false}, {"display", false}, {"vendor", false},
};

// Only expires is indexed. adr has to be read together with mask, so a match is worked out row by
// row and not looked up by equal text.
column_declaration const accesslist_columns[] = {
    {"adr", false}, {"mask", false}, {"type", false}, {"reason", false}, {"expires", true},
};

// is_table_name refuses this table, yet find_table still returns it, so an interface that takes
// table names from outside has to ask is_table_name first.
column_declaration const email_templates_columns[] = {
    {"name", true},
    {"domain", false},
    {"content", false},
};

}  // namespace

// Each count must equal the length of its column array, which the compiler does not compare:
// load_database would leave the last columns undeclared with a smaller number and read past the
// array with a larger one. A row too few would leave a null object pointer, which load_database
// dereferences. The flags are, in order, on_disk, cleared_by_restore and generic_access. The first
// two mirror choices made in schema.cpp, the constructor argument of the table and its place in
// clear_order, so change both places together.
table_declaration const table_catalogue[table_catalogue_size] = {
    {&domains, "domains", domains_columns, 100, true, true, true},
    {&domain_alias, "domain_alias", domain_alias_columns, 2, true, true, true},
    {&users, "users", users_columns, 15, true, true, true},
    {&user_alias, "user_alias", user_alias_columns, 4, true, true, true},
    {&extensions, "extensions", extensions_columns, 88, true, true, true},
    {&macs, "macs", macs_columns, 2, false, false, true},
    {&cells, "cells", cells_columns, 2, false, false, true},
    {&attendants, "attendants", attendants_columns, 60, true, true, true},
    {&auto_callbacks, "autocallback", auto_callbacks_columns, 5, false, true, true},
    {&callingcards, "callingcards", callingcards_columns, 6, true, true, true},
    {&hunts, "hunts", hunts_columns, 13, true, true, true},
    {&hoots, "hoots", hoots_columns, 4, true, true, true},
    {&srvflags, "srvflags", srvflags_columns, 14, true, true, true},
    {&ivrnodes, "ivrnodes", ivrnodes_columns, 8, true, true, true},
    {&acds, "acds", acds_columns, 54, true, true, true},
    {&conferences, "conferences", conferences_columns, 7, true, true, true},
    {&schedules, "schedules", schedules_columns, 9, true, true, true},
    {&wipers, "wipers", wipers_columns, 3, true, true, true},
    {&registrations, "registrations", registrations_columns, 16, true, true, true},
    {&regidx, "regidx", regidx_columns, 3, false, true, true},
    {&dial_plan, "dial_plan", dial_plan_columns, 3, true, true, true},
    {&dial_plan_entry, "dial_plan_entry", dial_plan_entry_columns, 5, true, true, true},
    {&calls, "calls", calls_columns, 57, false, true, true},
    {&cdr, "cdr", cdr_columns, 24, true, true, true},
    {&adrbook, "adrbook", adrbook_columns, 12, true, true, true},
    {&messages, "messages", messages_columns, 10, true, true, true},
    {&trunks, "trunks", trunks_columns, 38, true, true, true},
    {&rates, "rates", rates_columns, 6, true, true, true},
    {&trunk_cdr, "trunk_cdr", trunk_cdr_columns, 10, true, true, true},
    {&colines, "colines", colines_columns, 5, true, true, true},
    {&lamps, "lamps", lamps_columns, 5, false, true, true},
    {&mohs, "mohs", mohs_columns, 5, true, true, true},
    {&button_lists, "button_lists", button_lists_columns, 3, true, true, true},
    {&buttons, "buttons", buttons_columns, 6, true, true, true},
    {&pnp_parms, "pnp_parms", pnp_parms_columns, 5, true, true, true},
    {&accesslist, "accesslist", accesslist_columns, 5, true, true, true},
    {&email_templates, "email_templates", email_templates_columns, 3, true, true, false},
};

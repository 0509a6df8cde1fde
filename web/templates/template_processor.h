// The template processor: copies a page template into the reply, replacing its three
// constructs, and the variable evaluator that runs the commands of "{ssi" constructs.
//
//   "{ssi" COMMAND "}"       a command; its output is appended in its place
//   "{lng" KEY "}"           the translation of KEY in the session's language, from the
//                            dictionary section named by the page name
//   "{loop start" SPEC "}" BODY "{loop end" ... "}"
//                            the loop evaluator repeats BODY once per row of a list
//
// Any other "{" is plain text. The character right after "{ssi" and "{lng" (normally a blank)
// is skipped. A construct that is not closed ends processing: the rest is copied as text.
//
// A command is chosen by its first word in one fixed order of command names: the first name
// that begins with the word wins, and a few names need the whole word. The control commands
// (start_enabled, end_enabled, lang_on, lang_off, if, fi, ifn, fin) run first, whatever the
// output switch; every later command only runs while output is enabled and the request has a
// session. The commands of other subsystems (menus, lists, status figures...) are registered at
// start-up with set_template_command; a name whose command nobody registered produces nothing
// and logs "Unknown SSI command %s" like a word that matches no name.
//
// Everything here runs on a web connection thread with pbx_mutex held. The command table is
// written only at start-up, before any worker thread runs.
#pragma once

#include "core/str.h"
#include "web/templates/template_request.h"

// What a command leaves the processor to do: 0 nothing; 1 cut the output back to before its
// last blank (the command stood as the value of an attribute, which goes); 2 cut it back to
// before its last "=" (only the attribute's name stays). For 1 and 2 a double quote right after
// the construct is dropped too.
enum template_result { template_done = 0, template_drop_attribute = 1, template_keep_name = 2 };

// A command: the request, the command text (trimmed; word 0 its name) and the page name.
using template_command = int (*)(template_request& request, str const& command, str const& page);

// Includes of the `file` command nest at most this deep, and one page includes at most
// template_include_total files; a further one is left out and logged "Template: %s includes
// files deeper than %d levels" or "Template: more than %d files included, %s left out". A file
// that includes itself once ends at the first bound, one that includes itself twice at the
// second (without it, 2^10 copies).
int const template_include_limit = 10;
int const template_include_total = 200;

// Appends the processed text to request.output. May be entered again from inside a command
// (`file`, loops); nested calls share output, status and the output switch. Stops at once when
// request.status is not 200.
void process_template(template_request& request, str const& text, str const& page);

// Runs one command text; returns its template_result.
int evaluate_variable(template_request& request, str const& command, str const& page);

// Word n of a command text (split at blanks, runs counting as one); empty when missing.
str command_word(str const& command, int n);
// The command text from word n on, inner blanks kept.
str command_rest(str const& command, int n);

// Registers the command of the name (exactly as written in the order). False for a name that
// is not in the order. Start-up only.
bool set_template_command(char const* name, template_command command);
// The index of the name a command word selects in the order; -1 when none.
int select_template_command(str const& word);
// The name at an index of the order (tests).
char const* template_command_name(int index);

// The conditions of start_enabled and end_enabled and of the menus: "root", "localhost",
// "email_global", "cdr_url_global", "usr_change_watch", "passedit", "trunks", "dialplans",
// "accounts", "linux", "windows" and any leading part of "filelog"; unknown names are false.
bool check_condition(template_request& request, str const& name, str const& argument);
// True when the page language of the session is `language` ("en" when none is chosen).
bool session_language_is(template_request& request, str const& language);

// The loop evaluator: runs process_template on a copy of `body` once per row of the list that
// `spec` names. Registered at start-up; null: every loop is an unknown loop type (logged).
extern void (*template_loop_evaluator)(template_request& request, str const& spec,
                                       str const& body, str const& page);

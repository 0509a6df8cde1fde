// Phone dial plans: the rules by which desk phones decide that a dialled number is complete,
// as texts in each phone maker's own syntax, per plan (e.g. North America, the rest of the
// world) and per vendor. They come from "dialplans.xml" (built in, or the file of that name in
// the html directory):
//
//   <dialplans default="row">
//     <plan name="nanpa"><vendor pattern="snom">...</vendor>...</plan>
//   </dialplans>
//
// A domain picks its plan in column `dp` of `domains`; the phone provisioning asks for the text
// of that plan for one vendor. These are not the exchange's own dial plans (dial_plan.h).
//
// Loaded once during single-threaded start-up, read-only afterwards (lookups run with
// pbx_mutex held).
#pragma once

#include <map>
#include <vector>

#include "core/str.h"

struct phone_dial_plan_vendor {
  str pattern;  // the vendor key
  str text;     // the plan text for phones of that vendor
};

struct phone_dial_plan {
  std::vector<phone_dial_plan_vendor> vendors;  // in file order
  int sequence = 0;                             // position of its last "plan" element
};

// Plans by lower-case name, and the name of the plan used when a name is not found. Written by
// the single-threaded start-up load, read with pbx_mutex held afterwards.
extern std::map<str, phone_dial_plan> phone_dial_plans;
extern str default_phone_dial_plan;

// The built-in "dialplans.xml".
str builtin_phone_dial_plans();

// Reads "dialplans.xml" through the store's web file reader and fills the globals (replacing
// what they held). A root other than "dialplans" loads nothing.
void load_dial_plans();
// The same from a document text (tests, and the loader above).
void load_phone_dial_plans_from(str const& document);

// The plan text for the vendor key (compared ignoring case), from the named plan or, when no
// plan has that name, the default plan; empty when neither exists or the vendor has no text.
str dial_plan_for_vendor(str const& plan, str const& vendor);

// The HTML selection list of the plans for form field `field`: an empty option labelled
// `empty_label` when that is not empty, then one option per plan in file order, `current`
// selected. Labels go through `translate` (plan name to text; null: the name itself) and are
// escaped.
str dial_plan_select_html(str const& field, str const& current, str const& empty_label,
                          str (*translate)(str const& item));

// True for 0-9, a-f and A-F.
bool is_hex_digit(char c);
// Whether a requested file name fits a fixed-length pattern: "?" takes any byte, "#" a
// hexadecimal digit, every other byte itself; the lengths must be equal.
bool matches_file_pattern(str const& name, str const& pattern);

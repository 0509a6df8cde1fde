// The two tests on posted fields that the form actions are chosen by. Posted fields are the
// parameters of the request (web/server/web_services.h: an ordered map from name to value); a
// field counts as present only when its value is not empty, since a browser posts every text
// input of a form, filled in or not.
#pragma once

#include "web/server/web_services.h"

// True when the field `name` is present, or the field `name` followed by ".x" (the click
// coordinate that an image button posts instead of its name).
bool form_has_button(parameter_map const& fields, char const* name);
// True when the field `name` is present.
bool form_has_value(parameter_map const& fields, char const* name);
// The field's value; empty when it is missing (nothing is entered).
str form_field(parameter_map const& fields, char const* name);

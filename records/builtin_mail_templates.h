// The built-in copies of the mail templates: used when neither the email_templates table nor a
// web file (html directory or built-in web file) has a template of that name. Any thread.
#pragma once

#include "core/str.h"

// The built-in text of the template, empty when there is none of that name.
[[nodiscard]] str builtin_mail_template(str const& name);

// The product's identity texts: the version suffix of entity tags and the defaults of the
// branding settings (168 app_login_text to 173 app_product). The settings themselves are
// ordinary global settings; the pages show the settings, and only the provisioning realm and
// the welcome mail's help link use a default directly. Any thread.
#pragma once

#include "core/str.h"

// The text followed by ":" and the version number.
str with_version_suffix(str const& text);
// The default of branding setting 168 to 173; empty for any other number.
str default_branding_text(int setting_number);

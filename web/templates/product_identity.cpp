/*
 * Appends the version to texts and supplies branding defaults by setting number.
 */
#include "web/templates/product_identity.h"

#include "core/setting_names.h"
#include "core/version.h"
#include "store/service_hooks.h"

str with_version_suffix(str const& text) { return text + ":" + str(velmora_version); }

str default_branding_text(int setting_number) {
  str out;
  // Bounds are tested before the cast, so 174 yields empty text.
  if (setting_number >= int(setting::app_login_text) && setting_number <= int(setting::app_product))
    branding_text(out, setting(setting_number));
  return out;
}

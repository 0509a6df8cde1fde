// Loading the provisioning descriptions and filling the hooks that lead here.
#include "provisioning/provisioning_startup.h"

#include "callctl/call_applications.h"
#include "callport/call_port_dispatch.h"
#include "callport/call_port_routing.h"
#include "core/file.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "provisioning/phone_template.h"
#include "provisioning/pnp_config.h"
#include "provisioning/ringtones.h"
#include "provisioning/ua_profile.h"
#include "store/schema.h"
#include "web/server/web_files.h"
#include "web/server/web_services.h"
#include "web/templates/template_processor.h"

void start_provisioning() {
  load_pnp_config(read_web_file(get_setting(setting::pnp_description)));
  load_ringtones(read_web_file(get_setting(setting::ring_description)));
  pnp_file_finder = find_pnp_file;
  mac_vendor_finder = vendor_of_mac;
  provisioning_agent_test = is_provisioning_user_agent;
  ringtone_lookup_hook = ringtone_variants;
  mac_binder = bind_mac;
  generated_file_writer = write_generated_file;
  pnp_subscribe_hook = handle_pnp;
  call_apps.ring_tone_name = ring_tone_name;
  (void)set_template_command("list_melodies", command_list_melodies);
}

namespace {

// Parsed first: a text that does not parse is refused, so it never replaces the file that the
// next start reads. write_file replaces the file through a temporary one and a rename.
void store_description(str const& text, bool (*load)(str const&), str const& file_name) {
  if (text.is_empty()) return;
  if (!load(text)) {
    if (log_enabled(log_general, 1))
      log_message(log_general, 1,
                  str_format("Description %s refused: it does not parse; the file is kept",
                             file_name));
    return;
  }
  (void)write_file(text, web_file_directory + file_name);
}

}  // namespace

void store_provisioning_texts(str const& pnp, str const& ringtones) {
  store_description(pnp, load_pnp_config, get_setting(setting::pnp_description));
  store_description(ringtones, load_ringtones, get_setting(setting::ring_description));
}

// A value goes into the phones' configuration files as it stands: a line break or another
// control byte would start a line of its own there, so such a value (or one over 1,000 bytes)
// keeps the parameter's old value. Blanks around a typed value are dropped.
void save_pnp_parameters(std::map<str, str> const& fields) {
  for (auto const& [name, value] : fields) {
    int row = pnp_parms.find("name", name);
    if (row == 0) continue;
    bool refused = value.length() > 1000;
    for (int32_t i = 0; i < value.length() && !refused; i++) {
      unsigned char b = value[i];
      refused = b < 0x20 || b == 0x7f;
    }
    if (refused) {
      if (log_enabled(log_general, 1))
        log_message(log_general, 1,
                    str_format("Plug and play: value of %s refused (control character or too long)",
                               name));
      continue;
    }
    pnp_parms.set(row, "value", value.trim(str::lws), true);
  }
}

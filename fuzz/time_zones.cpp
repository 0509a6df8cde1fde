// "timezones.xml" as an administrator may upload it, then the conversions and the phone template
// variables over every zone it defines.
#include <cstddef>
#include <cstdint>

#include "store/web_session.h"
#include "system/time_zone.h"
#include "system/time_zone_variables.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 65536) return 0;
  clear_time_zones();
  load_time_zones_from_text(str(data, int(size)));
  static char const* const variables[] = {"gmt-hourminute", "gmt-string",     "dst-kestrel",
                                          "dst-spa",        "dst-start-dayp", "gmt-hour-m3",
                                          "dst-enable on",  "enum x a=%41+b", "extra"};
  int n = 0;
  for (auto& [name, zone] : time_zones) {
    if (++n > 8) break;
    for (char const* v : variables) (void)time_zone_variable(name, str(v), str());
    (void)local_time_fields(1735689600u, name);
    (void)local_time_to_utc(name, 2025, 3, 30, 2, 30, 0);
  }
  web_session session;
  (void)time_zone_select_html(session, str("nofield"), str("none"), str());
  return 0;
}

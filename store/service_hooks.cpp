#include "store/service_hooks.h"

void (*server_certificate_loader)(str const& pem, bool fallback) = nullptr;
void (*codec_preferences_loader)() = nullptr;
str (*web_file_reader)(str const& name) = nullptr;
void (*branding_text_source)(str& out, int setting) = nullptr;
void (*system_restart_hook)() = nullptr;

void branding_text(str& out, int setting) {
  if (branding_text_source != nullptr) {
    branding_text_source(out, setting);
    return;
  }
  switch (setting) {
    case 168: out = str("velmora"); break;
    case 169:
      out = str("Powered by <a href=\"https://www.velmora.org/\">velmora PBX</a>");
      break;
    case 170: out = str("https://www.velmora.org/"); break;
    case 171: out = str("https://www.velmora.org/help/"); break;
    case 172: out = str("velmora-PBX"); break;
    case 173: out = str("velmora PBX"); break;
    default: out = str(); break;
  }
}

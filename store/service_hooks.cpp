/*
 * Holds the function pointers through which the store calls upward, all null until their owners
 * register them, and supplies the built-in branding texts. Callers test a pointer before using it,
 * so a null one means the service is left out.
 */
#include "store/service_hooks.h"

void (*server_certificate_loader)(str const& pem, bool fallback) = nullptr;
void (*codec_preferences_loader)() = nullptr;
str (*web_file_reader)(str const& name) = nullptr;
void (*system_restart_hook)() = nullptr;

// Always assigns out, so no earlier text in it survives; a setting without a case here gets the
// empty text. load_settings calls it for each number from app_login_text to app_product before
// reading the settings file, so a value in the file replaces the text given here.
void branding_text(str& out, setting which) {
  switch (which) {
    case setting::app_login_text: out = str("velmora"); break;
    case setting::app_footer:
      out = str("Powered by <a href=\"https://www.velmora.org/\">velmora PBX</a>");
      break;
    case setting::app_link: out = str("https://www.velmora.org/"); break;
    case setting::app_help: out = str("https://www.velmora.org/help/"); break;
    case setting::app_user_agent: out = str("velmora-PBX"); break;
    case setting::app_product: out = str("velmora PBX"); break;
    default: out = str(); break;
  }
}

str (*number_globaliser)(str const& country_code, str const& area_code,
                         str const& number) = nullptr;
str (*number_display_formatter)(int domain_id, str const& number) = nullptr;
void (*bus_body_sender)(str const& body) = nullptr;
void (*timed_call_scheduler)(int64_t due_ms, int account, str const& purpose,
                             str const& destination, str const& extra) = nullptr;
void (*timed_call_canceller)(int account, str const& purpose) = nullptr;
void (*account_buttons_refresher)(int account) = nullptr;
void (*registration_password_pusher)(int account) = nullptr;
void (*extension_status_mailer)(int account) = nullptr;
void (*scheduled_conference_deleter)(int schedule_row) = nullptr;
str (*account_timezone_source)(int account) = nullptr;
str (*domain_timezone_source)(int domain) = nullptr;
int64_t (*zone_time_of_day_source)(str const& zone, int64_t now, int minute_of_day) = nullptr;

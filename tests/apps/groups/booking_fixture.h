// The services conference bookings use from the layers above, for tests: the group calls
// registered, the built-in time zones (bookings are typed in Berlin time), and the mail
// functions the test chooses.
#pragma once

#include "apps/groups/group_calls.h"
#include "callctl/call_applications.h"
#include "store/service_hooks.h"
#include "system/time_zone.h"
#include "tests/callctl/callctl_fixture.h"

namespace booking_test {

inline str zone_text(int64_t seconds, str const& zone) {
  return local_time_text(static_cast<uint32_t>(seconds), zone.is_empty() ? str("GMT") : zone);
}

class booking_fixture : public callctl_test::callctl_bus {
protected:
  using mailer = decltype(call_application_entries::mail_to_address);
  using loader = decltype(call_application_entries::load_mail_template);
  using expander = decltype(call_application_entries::expand_mail_template);

  void use_booking_services(mailer mail, loader load, expander expand) {
    call_apps = call_application_entries();
    register_group_calls();
    load_time_zones_from_text(str(built_in_time_zones_xml));
    call_apps.zone_time_to_utc = local_time_to_utc;
    call_apps.zone_local_time = zone_text;
    call_apps.mail_to_address = mail;
    call_apps.load_mail_template = load;
    call_apps.expand_mail_template = expand;
    account_timezone_source = [](int) { return str("Europe/Berlin"); };
  }
  void TearDown() override {
    call_apps = call_application_entries();
    account_timezone_source = nullptr;
    callctl_bus::TearDown();
  }
};

}  // namespace booking_test

/*
 * Runs the registrations of conferences, bookings, hunt groups and paging, which install their
 * handlers at start-up.
 */
#include "apps/groups/group_calls.h"

#include "apps/groups/conference_call.h"
#include "apps/groups/hoot_call.h"
#include "apps/groups/hunt_call.h"
#include "apps/groups/scheduled_conferences.h"

void register_group_calls() {
  register_conference_calls();
  register_scheduled_conferences();
  register_hunt_calls();
  register_hoot_calls();
}

// The group calls of subsystem 20 that call control starts by account type: conference rooms
// with their bookings, hunt groups and paging (conference_call.h, scheduled_conferences.h,
// hunt_call.h, hoot_call.h).
#pragma once

// Fills call control's conference, hunt-group and paging entries and the store's booking
// deleter. Called once at start-up.
void register_group_calls();

/*
 * Fills the call, registration, message and trunk tables with known rows and checks what
 * exchange_snmp_value reports for each object number. One counter hook and the media load global
 * supply the values that do not come from rows.
 */
#include "system/snmp_values.h"

#include <gtest/gtest.h>

#include "store/schema.h"
#include "store/settings.h"
#include "system/usage_statistics.h"

namespace {

int32_t five() { return 5; }

class snmp_values_test : public ::testing::Test {
protected:
  void SetUp() override {
    load_settings();
    load_database();
    // The tables are global, and rows left by another test would change the counts.
    for (table* t : {&calls, &registrations, &messages, &trunks}) t->clear();
  }
  void TearDown() override {
    for (auto& source : snmp_counter_sources) source = nullptr;
    media_load_last = 0;
  }
};

TEST_F(snmp_values_test, objects_from_tables_counters_and_media_load) {
  int gateway = trunks.new_row(false);
  trunks.set(gateway, str("type"), str("gateway"));
  int registering = trunks.new_row(false);
  trunks.set(registering, str("type"), str("register"));
  trunks.set(registering, str("status"), str("200"));
  int c1 = calls.new_row(false);
  calls.set(c1, str("trunk"), str(gateway, 0));
  calls.set(c1, str("reference"), str("7"));
  // This call has no trunk, so object 1 counts two calls while object 14 counts one for the
  // gateway.
  calls.new_row(false);
  registrations.new_row(false);
  messages.new_row(false);
  messages.new_row(false);
  messages.new_row(false);
  media_load_last = 42;
  snmp_counter_sources[7] = five;
  // Object 14 gives 0 for a trunk without calls but does not exist for the missing row 999. Object
  // 15 exists only for the trunk that has a status.
  struct {
    int n, t;
    bool exists;
    int32_t value;
  } const cases[] = {
      {1, 0, true, 2},
      {2, 0, true, 1},
      {3, 0, true, 3},
      {4, 0, true, 0},
      {6, 0, true, 42},
      {7, 0, true, 5},
      {13, 0, true, 1},
      {14, gateway, true, 1},
      {14, registering, true, 0},
      {14, 999, false, 0},
      {15, registering, true, 200},
      {15, gateway, false, 0},
      {15, 999, false, 0},
      {17, 0, false, 0},
      {0, 0, false, 0},
  };
  for (auto const& c : cases) {
    int32_t value = -1;
    EXPECT_EQ(exchange_snmp_value(c.n, c.t, &value), c.exists) << c.n << "." << c.t;
    if (c.exists) {
      EXPECT_EQ(value, c.value) << c.n << "." << c.t;
    }
  }
}

}  // namespace

// The built-in zones against glibc's localtime_r under the same tzdata zone, every hour from the
// year each zone's current rule took effect (the generator's "since", 2000 at the earliest) to
// 2037.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "core/xml_element.h"
#include "system/time_zone.h"

namespace {

struct built_in_zone {
  std::string name;
  int since;
};

std::vector<built_in_zone> built_in_zones() {
  std::vector<built_in_zone> out;
  xml_element root(str(built_in_time_zones_xml), 1);
  str rest = root.body();
  while (!rest.is_empty()) {
    xml_element zone(xml_next_element(rest), 0);
    if (zone.name() != "zone") continue;
    str name = zone.attribute("name");
    out.push_back(
        {std::string(name.data(), size_t(name.length())), zone.attribute("since").to_int()});
  }
  return out;
}

int64_t year_start(int year) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mday = 1;
  return timegm(&t);
}

}  // namespace

TEST(time_zone_tzdata, built_in_zones_agree_with_localtime_every_hour) {
  clear_time_zones();
  load_time_zones_from_text(str(built_in_time_zones_xml));
  std::vector<built_in_zone> zones = built_in_zones();
  ASSERT_GE(zones.size(), 60u);
  for (built_in_zone const& zone : zones) {
    ASSERT_GE(zone.since, 2000) << zone.name;
    setenv("TZ", (":" + zone.name).c_str(), 1);
    tzset();
    str name(zone.name.c_str());
    int failures = 0;
    for (int64_t t = year_start(zone.since); t < year_start(2038) && failures < 3; t += 3600) {
      time_t value = time_t(t);
      struct tm want;
      localtime_r(&value, &want);
      local_time got = local_time_fields(uint32_t(t), name);
      bool same = got.offset == want.tm_gmtoff && got.year == want.tm_year + 1900 &&
                  got.month == want.tm_mon + 1 && got.day == want.tm_mday &&
                  got.hour == want.tm_hour && got.minute == want.tm_min &&
                  got.weekday == want.tm_wday;
      if (!same) {
        failures++;
        ADD_FAILURE() << zone.name << " at " << t << ": offset " << got.offset << " vs "
                      << want.tm_gmtoff << ", hour " << got.hour << " vs " << want.tm_hour;
      }
    }
  }
  unsetenv("TZ");
  tzset();
}

TEST(time_zone_tzdata, built_in_zones_round_trip_local_times) {
  clear_time_zones();
  load_time_zones_from_text(str(built_in_time_zones_xml));
  // Every half hour of two years holds both changes of every zone; the repeated hour maps back
  // to its standard-time instance, so only values outside it must round-trip.
  for (built_in_zone const& zone : built_in_zones()) {
    str name(zone.name.c_str());
    for (int64_t t = year_start(2030); t < year_start(2032); t += 1800) {
      local_time f = local_time_fields(uint32_t(t), name);
      uint32_t back = local_time_to_utc(name, f.year, f.month, f.day, f.hour, f.minute, f.second);
      local_time again = local_time_fields(back, name);
      EXPECT_EQ(again.hour * 60 + again.minute, f.hour * 60 + f.minute) << zone.name << " " << t;
    }
  }
}

TEST(time_zone_tzdata, marks_cache_is_safe_from_several_threads) {
  clear_time_zones();
  load_time_zones_from_text(str(built_in_time_zones_xml));
  str name("Europe/Berlin");
  std::vector<std::thread> threads;
  std::vector<int> offsets(4, 0);
  // Locks are no-ops until start-up clears this flag before the first worker thread.
  single_threaded = 0;
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&, i] {
      for (int year = 2000; year < 2090; year++)
        offsets[i] += local_time_fields(uint32_t(year_start(year) + 200 * 86400), name).offset;
    });
  for (auto& t : threads) t.join();
  single_threaded = 1;
  for (int i = 1; i < 4; i++) EXPECT_EQ(offsets[i], offsets[0]);
  EXPECT_EQ(offsets[0], 90 * 7200);
}

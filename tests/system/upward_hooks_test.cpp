// The list of upward hooks that start-up checks.
#include "system/upward_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "sip/transport/transport_hooks.h"

namespace {

// Compares as strings, since comparing the char pointers would only compare addresses.
bool listed_unset(char const* name) {
  auto names = unset_upward_hooks();
  return std::any_of(names.begin(), names.end(),
                     [&](char const* n) { return std::string(n) == name; });
}

// The hook is global, so its old value is kept and restored for later tests.
TEST(upward_hooks, a_null_hook_is_reported_and_a_set_one_is_not) {
  auto const saved = travel_forward_hook;
  travel_forward_hook = nullptr;
  EXPECT_TRUE(listed_unset("travel_forward_hook"));
  travel_forward_hook = [](sip_message&, str const&) {};
  EXPECT_FALSE(listed_unset("travel_forward_hook"));
  travel_forward_hook = saved;
}

// insert reports false for a name already present, which catches duplicates.
TEST(upward_hooks, every_hook_is_listed_once) {
  std::set<std::string> names;
  for (upward_hook const& hook : all_upward_hooks())
    EXPECT_TRUE(names.insert(hook.name).second) << hook.name;
  // A floor, so that an empty or badly shortened list cannot pass.
  EXPECT_GT(names.size(), 100u);
}

}  // namespace

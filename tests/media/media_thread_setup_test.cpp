// The media thread's set-up: its CPU binding from setting `affinity_mask` and the log lines an
// operator reads to see whether the priority and binding took.
#include "media/media_thread.h"

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <string>

#include "core/log.h"
#include "core/setting_values.h"

namespace {

std::string text(str const& s) { return std::string(s.data(), size_t(s.length())); }

bool logged(std::string const& line) {
  mutex_guard lock(log_mutex);
  for (log_entry const& e : log_entries)
    if (text(e.text) == line) return true;
  return false;
}

// Runs `body` on a thread of its own (the binding changes the calling thread only) and returns
// the CPU set that thread was left with.
cpu_set_t affinity_after(void* (*body)(void*)) {
  struct run {
    void* (*body)(void*);
    cpu_set_t set;
  } r{body, {}};
  pthread_t thread;
  auto entry = [](void* p) -> void* {
    run* r = static_cast<run*>(p);
    r->body(nullptr);
    CPU_ZERO(&r->set);
    (void)sched_getaffinity(0, sizeof r->set, &r->set);
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&thread, nullptr, entry, &r), 0);
  pthread_join(thread, nullptr);
  return r.set;
}

void* bind_only(void*) {
  apply_cpu_affinity();
  return nullptr;
}

void* setup_only(void*) {
  media_thread_setup();
  return nullptr;
}

class media_thread_setup_test : public ::testing::Test {
protected:
  void SetUp() override {
    set_log_up(true);
    set_log_level(9);
    for (int c = 0; c < log_category_count; c++) set_log_category(c, true);
  }
  void TearDown() override { store_setting(setting::affinity_mask, ""); }
};

TEST_F(media_thread_setup_test, affinity_mask_reads_setting_31) {
  struct {
    char const* setting;
    unsigned mask;
  } const cases[] = {{"", 1}, {"abc", 1}, {"3", 3}, {" 2\t", 2}, {"-3", 0}, {"0x3", 1}};
  for (auto const& c : cases) EXPECT_EQ(affinity_mask_of(c.setting), c.mask) << c.setting;
}

TEST_F(media_thread_setup_test, apply_cpu_affinity_binds_the_calling_thread) {
  store_setting(setting::affinity_mask, "1");
  cpu_set_t const set = affinity_after(bind_only);
  EXPECT_EQ(CPU_COUNT(&set), 1);
  EXPECT_TRUE(CPU_ISSET(0, &set));
  EXPECT_TRUE(logged("Set process affinity to 1"));
}

// A mask naming no CPU cannot be applied: the failure is logged and the thread keeps running
// where it could before.
TEST_F(media_thread_setup_test, mask_without_cpus_is_logged_and_changes_nothing) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  store_setting(setting::affinity_mask, "0");
  cpu_set_t const set = affinity_after(bind_only);
  EXPECT_TRUE(CPU_EQUAL(&set, &before));
  EXPECT_TRUE(logged("Set process affinity to 0 failed"));
}

TEST_F(media_thread_setup_test, media_thread_sets_its_priority_and_binding) {
  store_setting(setting::affinity_mask, "");
  cpu_set_t const set = affinity_after(setup_only);
  EXPECT_EQ(CPU_COUNT(&set), 1);
  EXPECT_TRUE(CPU_ISSET(0, &set));
  EXPECT_TRUE(logged("Set process affinity to 1"));
  // Without the right to real-time scheduling the refusal is logged and the thread goes on.
  std::string const granted =
      "Set scheduling priority to " + std::to_string(sched_get_priority_min(SCHED_RR));
  EXPECT_TRUE(logged(granted) || logged("Could not set scheduling priority"));
}

}  // namespace

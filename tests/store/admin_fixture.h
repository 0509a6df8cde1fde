// A fresh store in a scratch working directory for the administration tests, with the bus
// bodies and hook calls captured.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/web_session.h"
#include "tests/store/store_files.h"

namespace store_test {

// Gives administration tests a store loaded from a scratch directory named after the running test.
// SetUp changes into that directory before load_database, because the store works with relative
// paths. Bus bodies go through capture_body into one list shared by the whole process, so SetUp
// empties it and TearDown detaches the sender.
inline std::vector<std::string>& sent_bodies() {
  static std::vector<std::string> bodies;
  return bodies;
}

inline void capture_body(str const& body) { sent_bodies().push_back(text_of(body)); }

class admin_store : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(chdir(test_support::scratch_dir(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .c_str()),
              0);
    // Cleared before loading, so that a callback registered by an earlier test does not run for
    // this test's trunks.
    trunks.set_change_callback(nullptr);
    load_database();
    sent_bodies().clear();
    bus_body_sender = capture_body;
  }
  void TearDown() override {
    trunks.set_change_callback(nullptr);
    bus_body_sender = nullptr;
  }

  static web_session admin_in(int domain) {
    web_session session;
    session.access = web_session::access_admin;
    session.set_var("domain", str(domain, 0));
    return session;
  }
  static std::string var(web_session const& session, char const* name) {
    return text_of(session.var(name));
  }
  static std::string cell(table& t, int row, char const* column) {
    return text_of(t.get(row, s(column)));
  }
};

}  // namespace store_test

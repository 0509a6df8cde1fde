// The start of every records test that reads tables: a fresh scratch folder named after the
// test as working directory, and the tables loaded (empty) from it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "store/schema.h"
#include "support/test_support.h"

namespace records_test {

// The folder, or empty when it could not be entered (the test then fails).
inline std::string enter_fresh_store() {
  std::string dir =
      test_support::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  if (chdir(dir.c_str()) != 0) {
    ADD_FAILURE() << "cannot enter " << dir;
    return std::string();
  }
  load_database();
  return dir;
}

}  // namespace records_test

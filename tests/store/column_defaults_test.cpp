#include "store/column_defaults.h"

#include <gtest/gtest.h>

namespace {

TEST(column_defaults, an_untouched_form_keeps_empty_cells_empty) {
  struct {
    char const* table_name;
    char const* column;
    char const* stored;
    char const* posted;
    char const* shown;
    bool kept;
  } const cases[] = {
      // The mailbox switch: empty is on, so an unchanged form posts "true" and keeps it empty.
      {"extensions", "mb_enable", "", "true", "true", true},
      {"extensions", "mb_enable", "", "false", "true", false},
      {"extensions", "mb_enable", "false", "false", "false", false},
      {"extensions", "dnd", "", "false", "false", true},
      {"attendants", "verify", "", "true", "true", true},
      {"acds", "algorithm", "", "random", "random", true},
      // Columns not listed show what is stored and write whatever is posted.
      {"extensions", "mb_timeout", "", "20", "", false},
      {"hunts", "mb_enable", "", "true", "", false},
  };
  for (auto const& c : cases) {
    str shown = column_value_in_effect(str(c.table_name), str(c.column), str(c.stored));
    EXPECT_TRUE(shown == c.shown) << c.table_name << " " << c.column;
    EXPECT_EQ(posted_value_keeps_cell(str(c.table_name), str(c.column), str(c.stored),
                                      str(c.posted)),
              c.kept)
        << c.table_name << " " << c.column << " " << c.posted;
  }
}

}  // namespace

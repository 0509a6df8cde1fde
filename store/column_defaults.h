// What an empty cell of an account's settings row means, for the columns that the forms show as
// check boxes and selects.
//
// Many columns are stored empty until someone changes them, and an empty cell acts as one of
// the column's values ("mb_enable" empty is a mailbox switched on). A form must show that value,
// and a form saved untouched must leave the cell empty, so that the row file stays as it was and
// a later change of what empty means still reaches the account.
//
// Pure functions over a fixed table; callable from any thread.
#pragma once

#include "core/str.h"

// The value an empty `column` of `table_name` acts as, for the columns listed; empty otherwise.
[[nodiscard]] str empty_column_meaning(str const& table_name, str const& column);
// The value a form shows for the cell: `stored` unless it is empty and the column is listed.
[[nodiscard]] str column_value_in_effect(str const& table_name, str const& column,
                                         str const& stored);
// True when a form posting `posted` for a cell holding `stored` changes nothing: the cell is
// empty and the posted value is what empty means.
[[nodiscard]] bool posted_value_keeps_cell(str const& table_name, str const& column,
                                           str const& stored, str const& posted);

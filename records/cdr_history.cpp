/*
 * Passes a request for call history rows on to the builder in the hook, or answers with an empty
 * history while the hook is null.
 */
#include "records/cdr_history.h"

str (*cdr_history_rows_source)(bool scoped, int domain, int account, bool one_day, int limit,
                               str& count, str& total, bool queue_columns) = nullptr;

str cdr_history_rows(bool scoped, int domain, int account, bool one_day, int limit, str& count,
                     str& total, bool queue_columns) {
  if (cdr_history_rows_source != nullptr)
    return cdr_history_rows_source(scoped, domain, account, one_day, limit, count, total,
                                   queue_columns);
  // Both results are set here too, so the caller never shows leftover values.
  count = "0";
  total = "0:00:00";
  return str();
}

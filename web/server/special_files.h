// Helpers of the special-file stages (the stages themselves are operations of http_request).
#pragma once

#include "core/file.h"
#include "core/str.h"

// The PEM text of the server certificate as "cert.txt" serves it (72-character lines).
str certificate_text();
// Columns of an extension that a one-shot link may write for its own account.
bool link_may_write_column(str const& column);

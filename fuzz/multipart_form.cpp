// Multipart form bodies: any body with the boundary "B" splits without a crash, and every
// field it yields comes from inside the body.
#include <cstdint>
#include <cstdlib>

#include "web/forms/multipart_form.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 100000) return 0;
  str body(data, int32_t(size));
  parameter_map fields;
  if (!parse_multipart_fields(body, "B", fields) && !fields.empty()) std::abort();
  for (auto const& [name, value] : fields)
    if (name.length() > int32_t(size) || value.length() > int32_t(size)) std::abort();
  return 0;
}

// The template processor: any template text, with a session and without, is processed without a
// crash; the include depth comes back where it started for files that the text includes (the
// text itself is every file, so it may include itself), and the only status a text can set is
// 403 (a "permission" command that the session's access does not pass, which ends the page).
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include "fuzz/scratch_folder.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/settings.h"
#include "web/templates/dictionary.h"
#include "web/templates/template_processor.h"

namespace {

str current_text;  // every file name reads the text being fuzzed
str read_current(str const&) { return current_text; }

bool prepare() {
  fuzz_support::make_scratch_folder("velmora-fuzz-templates");
  load_settings();
  load_database();
  web_file_reader = read_current;
  load_dictionary_text(str("S\tI\ten\tde\n\tgreet\tHello\tHallo\nx.htm\ttitle\tTitle\t{}\n"));
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = prepare();
  (void)ready;
  if (size > 20000) return 0;
  current_text = str(data, static_cast<int32_t>(size));
  web_session session;
  session.access = size % 3;
  session.vars[str("langsel")] = str(size % 2 ? "de" : "en");
  for (int with_session = 0; with_session < 2; with_session++) {
    template_request request;
    request.page_session = with_session ? &session : nullptr;
    process_template(request, current_text, str("x.htm"));
    if (request.include_depth != 0 || (request.status != 200 && request.status != 403))
      std::abort();
  }
  current_text = str();
  return 0;
}

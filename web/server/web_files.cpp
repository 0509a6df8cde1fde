#include "web/server/web_files.h"

#include "apps/extcall/phone_dial_plans.h"
#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "web/server/special_files.h"

str web_file_directory = "html/";
std::map<str, web_file_entry> web_files;

namespace {

// Generated texts of other subsystems that stand as built-in files. Kept for the process
// lifetime, since the registry points into them.
str generated_dial_plans;

}  // namespace

void register_web_file(str const& name, char const* content, int32_t length) {
  web_files[name] = web_file_entry{content, length};
}

void register_web_files() {
  for (int i = 0; i < embedded_web_file_count; i++) {
    embedded_web_file const& f = embedded_web_files[i];
    register_web_file(str(f.name), reinterpret_cast<char const*>(f.content), f.length);
  }
  if (web_files.count(str("dialplans.xml")) == 0) {
    generated_dial_plans = builtin_phone_dial_plans();
    register_web_file(str("dialplans.xml"), generated_dial_plans.data(),
                      generated_dial_plans.length());
  }
}

str builtin_web_file(str const& name) {
  auto it = web_files.find(name);
  if (it == web_files.end()) return str();
  return str(it->second.content, it->second.length);
}

str read_web_file(str const& name) {
  if (is_safe_path(name)) {
    str content = read_file(web_file_directory + name, true);
    if (!content.is_empty()) return content;
  }
  str content = builtin_web_file(name);
  if (content.is_empty() && log_enabled(log_web, 5))
    log_message(log_web, 5, str_format("Web Server: File %s not found", name));
  return content;
}

str builtin_logo() {
  static str const logo = builtin_web_file(str("img/l11.gif"));
  return logo;
}

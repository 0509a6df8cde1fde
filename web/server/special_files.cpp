// The stages that serve files without page processing: the certificate, "robots.txt", the
// "tftp", "images" and "performance" folders, built-in files of subdirectories, provisioning
// files, phone uploads, voicemail messages and the administrator's downloads.
#include "web/server/special_files.h"

#include "core/encoding.h"
#include "core/file.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "crypto/tls.h"
#include "store/config_archive.h"
#include "store/domain_archive.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "core/setting_values.h"
#include "web/server/file_serving.h"
#include "web/server/http_request.h"
#include "web/server/web_files.h"

namespace {

constexpr int32_t tftp_memory_limit = 239999;

bool is_picture(str const& name) {
  str type = mime_type_of(name);
  return type.starts_with("image/") || name.right(4) == ".png" || name.right(5) == ".jpeg";
}

}  // namespace

str certificate_text() {
  auto identity = tls_server_identity();
  str der;
  if (identity && identity->chain_length > 0) der = identity->chain[0];
  return "-----BEGIN CERTIFICATE-----\n" + base64_encode(der, 18) +
         "\r\n-----END CERTIFICATE-----\n";
}

bool link_may_write_column(str const& column) {
  // What a user changes from a phone's or a mail's link: call forwarding, do not disturb,
  // presence and wake-up. Never passwords, PINs, the administrator flag or the dial plan.
  static char const* const allowed[] = {"dnd",   "cfa",      "cfb",       "cfn",    "cfn_timeout",
                                        "cfd",   "avail",    "presence",  "wakeup", "agent_login",
                                        "pbody", "lang_web", "lang_audio"};
  for (char const* a : allowed)
    if (column == a) return true;
  return false;
}

bool http_request::serve_direct_file(request_view& v) {
  if (v.path == "cert.txt") {
    send_ok(certificate_text(), "text/plain", true);
    return true;
  }
  if (v.path == "robots.txt") {
    serve_file("robots.txt", str());
    return true;
  }
  bool safe = is_safe_path(v.path);
  if (v.first_segment == "tftp" && safe) {
    if (file_size(v.path) > tftp_memory_limit) return false;
    str content = read_file(v.path, true);
    if (content.is_empty()) return false;
    send_ok(content, mime_type_of(v.path), true);
    return true;
  }
  if (v.first_segment == "images" && safe) {
    str name = v.path.field(1, '/');
    // Pictures are public (phones fetch them as Call-Info icons); a call recording is not:
    // only an administrator's or a domain administrator's session may fetch one.
    if (!is_picture(name)) {
      auto it = web_sessions.find(session_id_of_message(v.message));
      if (it == web_sessions.end() || it->second.access > web_session::access_domain_admin)
        return false;
    }
    str content = read_file("recordings/" + name, true);
    if (content.is_empty()) return false;
    send_ok(content, mime_type_of(v.path), true);
    return true;
  }
  if (v.first_segment == "performance" && safe) {
    send_ok(bar_graph_bmp(v.path.field(1, '/').field(0, '.')), "image/bmp", true);
    return true;
  }
  if (v.path == v.target && v.first_segment != "img" && v.first_segment != "provisioning" &&
      !v.path.field(1, '/').is_empty() && safe) {
    str content = read_web_file(v.path);
    if (content.is_empty()) return false;
    send_ok(content, mime_type_of(v.path), true);
    return true;
  }
  if (v.first_segment == "x.cgi") {
    send_error_page("500 Loop Detected", "Request would create a loop");
    return true;
  }
  return false;
}

bool http_request::serve_provisioning_path(request_view& v) {
  send_provisioning_file(v.path.field_rest(1, '/'), v.message, v.parameters);
  return true;
}

bool http_request::serve_phone_file(request_view& v) {
  str name = v.first_segment == "tftp" ? v.path.field_rest(1, '/') : v.path.trim_char('/');
  bool safe = is_safe_path(name);
  if (v.method == "PUT") {
    str body = message_body(v.message);
    if (log_enabled(log_tftp, 6))
      log_message(log_tftp, 6, str_format("PnP: Receive %s:", name), body);
    // The phone learns whether its upload was kept: 403 when uploads are off or the name
    // would leave the folder, 500 when the file could not be written.
    if (get_setting(setting::tftp_write) != "true" || !safe) {
      send_error_page("403 Forbidden", "Uploads are not allowed");
      return true;
    }
    if (!write_file(body, "tftp/" + name, 0644)) {
      send_error_page("500 Internal Server Error", "The file could not be written");
      return true;
    }
    send_ok(str(), str(), false);
    return true;
  }
  if (safe && send_file("tftp/" + name, "application/octet-stream")) return true;
  send_provisioning_file(name, v.message, v.parameters);
  return true;
}

bool http_request::serve_session_download(request_view& v) {
  if (v.page == "message.wav") {
    auto it = v.parameters.find("msg");
    int id = it == v.parameters.end() ? 0 : it->second.to_int();
    if (id == 0) return false;
    str file = messages.get(id, "filename");
    int owner = messages.get(id, "user").to_int();
    if (owner == 0 || owner != bound_session().var("id").to_int() || file.is_empty()) return false;
    str content = read_file(file, true);
    if (content.is_empty()) return false;
    send_ok(content, "audio/wav", true);
    clear_session();
    if (messages.get(id, "new") == "true") {
      messages.set(id, "new", "false", true, true);
      if (message_waiting_updater != nullptr) message_waiting_updater(owner);
    }
    return true;
  }
  if (!is_admin()) return false;
  str body, type = "image/bmp";
  if (v.page == "pbx.tar") {
    body = configuration_backup_tar();
    type = "application/x-tar";
  } else if (v.page == "domain.tar") {
    auto it = v.parameters.find("domain");
    str d = it == v.parameters.end() ? str() : it->second;
    int domain = d.is_number() ? d.to_int() : find_domain(d);
    if (domain == 0 || !domains.has_row(domain)) return false;
    body = export_domain(domain);
    type = "application/x-tar";
  } else if (v.page == "performance.bmp" || v.page == "calls.bmp" ||
             v.page == "registrations.bmp") {
    body = usage_graph_source != nullptr ? usage_graph_source(v.page) : str();
  } else {
    return false;
  }
  send_ok(body, type, true);
  clear_session();
  return true;
}

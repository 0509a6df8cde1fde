// One web connection and the request being handled on it, with every answer writer, the web
// sessions, the request dispatcher and its stages.
//
// A web connection thread of the system services (system/web_connection.h) owns the
// connection; `register_web_server` makes it create one `http_request` per connection and
// hand it each complete HTTP message. Everything here runs on that thread with pbx_mutex held,
// except three windows in which it is released: the TLS work of `send`, the pauses of
// `slowdown`, and the thread's wait for its socket. Across them sessions may expire, so code
// that needs its session afterwards looks it up again by id.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "core/str.h"
#include "store/web_session.h"
#include "web/server/connection.h"
#include "web/server/web_services.h"
#include "web/templates/template_request.h"

// Logged-in browsers by their 20-character session id (the cookie "session"). Guarded by
// pbx_mutex; expiry callbacks run on the control timer thread, also under pbx_mutex.
using web_session_map = std::map<str, web_session>;
extern web_session_map web_sessions;

// The pieces of one request that every dispatcher stage reads; they share the message's block.
struct request_view {
  str message, head, content_type, media_type, method, raw_target, target, path, first_segment,
      query, user_agent, cookie_value, session_id, page;
  parameter_map parameters;
};

// The fixed server identification of every answer that carries one.
extern char const* const web_server_header;
// Milliseconds per second of `http_request::slowdown` (1000; tests lower it).
extern int web_pause_unit_ms;
// Pauses taken so far (statistics; tests read it to see that a refusal paused).
extern std::atomic<int> web_pauses_taken;
// Pauses under way now, and how many may be (128, half the connection threads): past it a
// redirect is refused with 503 at once instead of pausing, so that requests without a session
// cannot hold every thread that a logged-in browser's request needs.
extern std::atomic<int> web_pauses_running;
extern int web_pause_limit;

// The request is a template_request: its output, status, output switch and session pointer are
// those the page templates fill (web/templates/template_request.h).
class http_request : public template_request {
public:
  explicit http_request(web_connection& connection);
  http_request(http_request const&) = delete;
  http_request& operator=(http_request const&) = delete;

  web_connection& connection;
  web_session_map::iterator session;  // web_sessions.end(): no session bound
  str version = "HTTP/1.1";           // written at the start of every status line
  str session_key;                    // id of the bound session (valid while `session` is)
  // Set by the page stage: the request carries the session's form token. Form handlers carry
  // out actions of GET links only when it is set.
  bool form_token_ok = false;

  // ---- Answers (http_answers.cpp). Nothing is written synchronously beyond one
  // non-blocking send; the connection thread flushes the rest.
  void send(str const& bytes);
  void send_reply(int code, str const& reason, str const& type, str const& body);
  void send_error_page(str const& status_text, str const& message);
  void send_unauthorized(str const& realm);
  // Pauses 2 s first (pbx_mutex released), then the 302 answer; 503 at once (closing the
  // connection) while web_pause_limit pauses are under way.
  void send_redirect(str const& location, str const& cookie);
  void send_page(str const& type);
  [[nodiscard]] bool send_file(str const& path, str const& type);
  void send_ok(str const& body, str const& type, bool keep_alive);
  // 501 for a method this server does not serve; a HEAD request gets the head alone.
  void send_not_implemented(str const& method);
  // Releases pbx_mutex for the given seconds (web_pause_unit_ms each).
  void slowdown(int seconds);
  // Tells the IP access list that the peer's request succeeded.
  void report_success();
  str peer_address_bytes() const;
  str peer_address_text() const;

  // ---- Sessions (web_sessions.cpp).
  bool has_session() const;
  web_session& bound_session() const { return session->second; }
  void bind_session(str const& id);
  void clear_session();
  void store_session(web_session& record, str const& id);
  void refresh_session_timeout(str const& id);
  [[nodiscard]] bool check_input_limit(str const& input);
  bool is_admin() const;
  bool is_admin_session() const { return is_admin(); }
  bool is_admin_or_domain_admin() const;
  bool may_edit_dial_plans() const;
  bool may_edit_trunks() const;
  // The bound session's form token; empty without a session.
  str form_token() const;
  // True when the request carries the bound session's form token (parameter "form_token" or
  // header "X-Form-Token"): the proof that a page of this site sent it.
  bool has_form_token(request_view const& v) const;

  // ---- Files (file_serving.cpp).
  void serve_file(str const& name, str const& tag);
  void send_not_modified(str const& etag);
  // Runs the page template (web/templates/template_processor.h).
  void process_template(str const& text, str const& page);

  // ---- Provisioning downloads (provisioning_download.cpp).
  void send_provisioning_file(str const& name, str const& message, parameter_map& parameters);
  [[nodiscard]] bool check_provisioning_password(str const& head, str const& authorization,
                                                 int& account, int& domain,
                                                 bool& by_domain_password);

  // ---- The dispatcher (dispatcher.cpp) and its stages.
  void dispatch(str const& message);
  bool dispatch_soap(request_view& v);
  void collect_parameters(request_view& v);
  bool dispatch_page(request_view& v);
  // special_files.cpp
  bool serve_direct_file(request_view& v);
  bool serve_provisioning_path(request_view& v);
  bool serve_phone_file(request_view& v);
  bool serve_session_download(request_view& v);
  // login_stages.cpp
  void choose_default_page(request_view& v);
  bool logout(request_view& v);
  bool login_trusted_address(request_view& v);
  void restore_session(request_view& v);
  bool login_console(request_view& v);
  bool login_with_link(request_view& v);
  bool start_anonymous_session(request_view& v);
  void reset_login_page(request_view& v);
  bool dispatch_unauthenticated(request_view& v);
  // remote_call.cpp
  bool dispatch_remote_call(request_view& v);
  // ajax_dispatch.cpp: requests for "ajax.htm" of a bound session; always answers.
  bool dispatch_ajax(request_view& v);
  void run_ajax_action(request_view& v, str const& action, std::map<str, str> const& p,
                       str const& id, str const& domain, int account);
  void run_csta(request_view& v, str const& command, str const& domain, int account);
};

// Long polls that may wait at once for one session (6) and in all (256); a request beyond
// either gets "503 Service Unavailable". Written at start-up or by tests; read with pbx_mutex.
extern int long_poll_session_limit;
extern int long_poll_total_limit;

// The date text of now plus `offset` seconds: offset 0 or less gives the IMF-fixdate of a
// "Date" header (RFC 9110 5.6.7), such as "Thu, 05 Feb 2009 17:03:09 GMT"; a positive offset
// the cookie form "Thu, 05-Feb-2009 17:03:09 GMT".
str http_date_text(int offset);
// The same for a given time in seconds since 1970.
str http_date_text_at(int64_t seconds, bool cookie_form);

// The web server's request behind a template request (every template_request of a page is one).
inline http_request& request_of(template_request& r) { return static_cast<http_request&>(r); }

// Makes the connection threads hand their requests to the dispatcher, and the store read web
// files through read_web_file. Called once at start-up, before the web port accepts anything.
void register_web_server();

// The expiry callback of a session: logs "Remove http session %s" and erases it.
void remove_web_session(str const& id);
int http_session_count();
// The page language: the first word of `languages` equal to `wanted`, else its first word.
str pick_language(str const& languages, str const& wanted);
// The account address to log in with: the name when empty or holding "@", the address of the
// account whose telephone number it is, else name "@" domain.
str resolve_login_name(str const& name, str const& domain_name);
// The session id named by a message's "Cookie" header (its "session" parameter's first word).
str session_id_of_message(str const& message);

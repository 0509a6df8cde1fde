// The control half's side of registrations: which credentials the server half challenges a new
// binding for (GetRegisterPolicy -> SetRegisterPolicy), whether a new or changed REGISTER or
// SUBSCRIBE is admitted (RegisterRequest -> RegisterResponse, one `registrations` row per
// binding), the expiry of plain refreshes (RRU) and the removal of bindings (RegisterExpires),
// and the password of a PUBLISH (RequestPassword -> SendPassword).
//
// Admission looks up both accounts (a To of the park code and a name watches that account),
// checks domains, types and who may bind what for whom (a contact of another extension only
// when its `register_permit` names the registering one; dialog and presence by
// `dialog_subscribe`; message-summary for the owner and its `mailbox_access`), the contact
// limit, wildcard and removal requests and the clamped expiry; a new subscription gets its first
// NOTIFY, a new contact that names "buttons" its key records, and the account's `log_register`
// reports the changes.
//
// Control half only: the entries run on the control timer thread inside the bus drain, with
// pbx_mutex held.
#pragma once

#include <cstdint>

#include "core/str.h"

// The fields of one GetRegisterPolicy that the answer depends on: not Transport, since neither
// the policy nor admission depends on where a request came from.
struct register_policy_request {
  str call_id, from, to;
};

// The fields of one RegisterRequest that admission reads (not Transport, as above).
struct register_request {
  str call_id;
  uint32_t cseq = 0;
  str from, to, expires, contact, event, instance, www, user_agent, supported, proxy_require;
};

// Answers with SetRegisterPolicy: found when To names an account; the From extension's trusted
// list, realm (host of the From URI), user name (user of the From URI) and password when From
// and To are accounts of one domain and From is an extension.
void register_policy(register_policy_request const& request);
// Most subscriptions one account's phones may hold; a further SUBSCRIBE gets 403.
constexpr int max_subscriptions = 500;
// Most subscriptions that may watch one account, whoever holds them: a lamp watched by every
// phone of a large domain fits, a flood from many accounts does not. Tests lower it.
inline int max_watching_subscriptions = 1000;

// Admits or refuses; answers exactly once with RegisterResponse. A contact that is no URI gets
// 400; an http(s) contact is accepted only from an extension that has a password and no
// trusted addresses.
void handle_register_request(register_request const& request);
// Whether a comma-separated header value holds `word` as an option tag (cut at ";", blanks
// trimmed, letter case ignored).
bool header_list_contains(str const& list, str const& word);
// Reports `text` about an extension's registrations as its `log_register` asks: a number logs at
// that level (empty: level 5), "email_admin" mails the administrator, "email_user" the account its status page,
// "email_both" both.
void registration_status_mail(int account, str const& text);

// A plain refresh the server half answered: moves the row's expiry.
void set_min_expires(str const& call_id, uint32_t cseq, str const& expires);
// The server half removed a binding: removes its row.
void expire_registration(str const& call_id);
// "Action" lines and other TAPI bodies are carried out by call control; until it exists they
// are only logged.

// The bus handlers of the registration and PUBLISH events (they read the fields and call the
// entries above), entered in ctrl_handlers at start-up.
void ctrl_on_rru(str const& body);
void ctrl_on_register_request(str const& body);
void ctrl_on_get_register_policy(str const& body);
void ctrl_on_register_expires(str const& body);
void ctrl_on_request_password(str const& body);
void ctrl_on_publish_presence(str const& body);

// Fills the handler slots above and the Message handler of presence/received_messages.h
// (start-up, before the worker threads run).
void presence_register();

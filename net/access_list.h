// The IP access list and the automatic blacklisting of addresses that fail to authenticate.
//
// Entries are address prefixes marked allow or deny; the longest matching prefix decides and an
// address that no entry covers is allowed. Only these prefix lengths can hold an entry:
//   IPv4: 32, 30, 29, 28, 27, 26, 25, 24, 16, 8, 0        IPv6: 128, 64, 0
// Addresses are raw bytes (4 or 16); an IPv6 source is never matched against an IPv4 entry.
//
// Every function may be called from any thread; all state is guarded by `bw_mutex`, a leaf
// lock apart from the settings and string mutexes taken inside it.
#pragma once

#include "core/str.h"
#include "core/time_value.h"

// True when traffic from the raw address is accepted. Any length other than 4 or 16 is refused.
[[nodiscard]] bool access_list_check(str const& address);

// Enters or replaces the entry for the address's prefix of `prefix_length` (allow or deny).
// A length the family cannot hold, or an address of another length, changes nothing and
// returns false.
bool access_list_set(str const& address, int prefix_length, bool allow);
// Deletes that entry; false when there was none.
bool access_list_remove(str const& address, int prefix_length);
// Removes every entry and failure record (a configuration restore reloads them).
void access_list_clear();
// Number of entries and of failure records, for the statistics page.
int access_list_size();
int authentication_failures_size();
// Number of counted failures still within the period (one entry each).
int authentication_failure_times_size();

// Accounts one authentication attempt of `address`. A failure passes the current time and a
// reason ("sip", "http"); a success passes a zero time and an empty reason. When an address
// reaches setting `blacklist_attempts` failures within setting `blacklist_period`
// milliseconds of its first one, its full-length prefix is denied here and the control half
// is told (state true); a success after failures tells it state false. Addresses with an allow
// entry at any prefix length are never counted.
void report_authentication_result(rtimestamp time, str const& address, bool success,
                                  str const& reason);
// Accounts one request of `address` that carried no credentials where it could have (every
// phone's first REGISTER or INVITE, which is challenged). These count apart from failed
// credentials, against ten times `blacklist_attempts` in the same window, so an office of
// phones behind one address survives its start-up while a scanner that never answers a
// challenge is still blocked. A success clears both counts. Every block is logged.
void report_unauthenticated_request(rtimestamp time, str const& address, str const& reason);
// Accounts one request whose credentials are not yet known to be right: `credentials` is the
// text of its Authorization (or Proxy-Authorization) value. It counts like a failure of
// report_authentication_result, with these exceptions, so that one misconfigured phone never
// takes down the office behind its address:
// - A value the address already sent while its record lasts counts once: a phone that resends
//   the same user, nonce and response (baresip does, on every retry) is one wrong attempt.
// - The failures of an account that is refused at this address (below) are not counted.
// - When the count is reached at an address from which a phone holds a live, authenticated
//   registration (the registered-address check says so), the address is not blocked: the
//   account named by the value's username is refused from that address for setting
//   `blacklist_expires` seconds instead, which is logged. Once `blacklist_attempts` accounts
//   are refused at one address, its next count blocks it as usual (a guesser going through
//   the accounts).
// Loopback addresses are never blacklisted and no account is refused at them (their failures
// are counted all the same, and a success clears them).
void report_failed_credentials(rtimestamp time, str const& address, str const& reason,
                               str const& credentials);
// True while `user` is refused from `address` after its failures (see above); the digest check
// answers its requests 403 without looking at the password.
[[nodiscard]] bool account_refused(rtimestamp time, str const& address, str const& user);
// Number of accounts refused at some address, for the statistics page.
int refused_accounts_size();
// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8 (raw address bytes).
[[nodiscard]] bool is_loopback_address(str const& address);
// The user name of a Digest credentials value (unquoted); empty when it has none.
[[nodiscard]] str digest_credentials_user(str const& credentials);

// Whether a phone holds a live, authenticated registration from the raw address (any port).
// Filled by the registrar at start-up; called without bw_mutex, on the thread that reported
// the failure (the SIP threads, which hold srv_run_mutex). Null: no address has any.
using registered_address_check = bool (*)(str const& address);
void set_registered_address_check(registered_address_check check);

// The control half's receiver of blacklisting reports (the BlackListAdr bus message): the
// address as text (IPv6 in brackets), the state and the reason. Registered at start-up; it is
// called after `bw_mutex` has been released.
using black_list_reporter = void (*)(str const& address_text, bool state, str const& reason);
void set_black_list_reporter(black_list_reporter reporter);

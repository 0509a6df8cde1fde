// The three long-poll registries.
#include "web/server/long_poll.h"

#include <unistd.h>

#include <list>
#include <set>

#include "core/text.h"
#include "store/account_admin.h"

int long_poll_timeout_ms = 120000;
int long_poll_delay_ms = 1000;
int long_poll_delay_spread_ms = 500;

namespace {

// One parked request. The semaphore, the account set and the message live in the waiting
// thread's frame; the entry points at them and is removed under the registry mutex before they
// go, so no wake reaches a destroyed semaphore.
struct waiter {
  semaphore* wake;
  std::set<int> const* accounts;  // null: every wake matches (call states)
  str* message;                   // instant messages only
};

// A registry: its waiters and the counter behind its version text (changes - 1), which is
// written out only when a poll reads it: every state change of a call advances it, and few
// are ever read.
struct registry {
  mutex lock;
  std::list<waiter> waiters GUARDED_BY(lock);
  int changes GUARDED_BY(lock) = 1;
};

registry call_states, account_states, ims;

int draw_delay() {
  int spread = long_poll_delay_spread_ms;
  return long_poll_delay_ms + (spread > 0 ? random_number() % spread : 0);
}

void sleep_ms(int ms) {
  if (ms > 0) usleep(useconds_t(ms) * 1000);
}

str version_of(registry& r) REQUIRES(r.lock) { return str(r.changes - 1, 0); }

// Runs with pbx_mutex released; see wait_for_call_state_change.
str wait_versioned(registry& r, int timeout_ms, str const& client_version,
                   std::set<int> const* accounts) {
  semaphore wake;
  r.lock.lock();
  int delay = draw_delay();
  if (client_version == version_of(r)) {
    auto own = r.waiters.insert(r.waiters.begin(), waiter{&wake, accounts, nullptr});
    r.lock.unlock();
    (void)wake.wait_ms(timeout_ms);
    sleep_ms(delay);
    r.lock.lock();
    r.waiters.erase(own);
  } else {
    r.lock.unlock();
    sleep_ms(delay);
    r.lock.lock();
  }
  str result = version_of(r);
  r.lock.unlock();
  return result;
}

void advance(registry& r) REQUIRES(r.lock) { r.changes++; }

}  // namespace

str wait_for_call_state_change(int timeout_ms, str const& client_version) {
  assert_locked(pbx_mutex, "wait_for_call_state_change");
  pbx_mutex.unlock();
  str result = wait_versioned(call_states, timeout_ms, client_version, nullptr);
  pbx_mutex.lock();
  return result;
}

str wait_for_state_change(int timeout_ms, int domain, str const& names,
                          str const& client_version) {
  assert_locked(pbx_mutex, "wait_for_state_change");
  std::set<int> accounts;
  for (int i = 0;; i++) {
    str name = names.word(i, " ");
    if (name.is_empty()) break;
    int account = find_user(domain, name.trim(" \t\r\n"), false);
    if (account != 0) accounts.insert(account);
  }
  pbx_mutex.unlock();
  str result = wait_versioned(account_states, timeout_ms, client_version, &accounts);
  pbx_mutex.lock();
  return result;
}

str wait_for_im(int timeout_ms, int account) {
  assert_locked(pbx_mutex, "wait_for_im");
  pbx_mutex.unlock();
  semaphore wake;
  std::set<int> accounts{account};
  str message;
  ims.lock.lock();
  int delay = draw_delay();
  auto own = ims.waiters.insert(ims.waiters.begin(), waiter{&wake, &accounts, &message});
  ims.lock.unlock();
  (void)wake.wait_ms(timeout_ms);
  sleep_ms(delay);
  ims.lock.lock();
  str result = message;
  ims.waiters.erase(own);
  ims.lock.unlock();
  pbx_mutex.lock();
  return result;
}

void wake_call_state_waiters() {
  assert_locked(pbx_mutex, "wake_call_state_waiters");
  mutex_guard hold(call_states.lock);
  for (waiter& w : call_states.waiters) w.wake->post();
  advance(call_states);
}

void wake_account_state_waiters(int account) {
  assert_locked(pbx_mutex, "wake_account_state_waiters");
  mutex_guard hold(account_states.lock);
  for (waiter& w : account_states.waiters)
    if (w.accounts != nullptr && w.accounts->count(account) != 0) w.wake->post();
  advance(account_states);
}

void wake_im_waiters(int account, str const& message) {
  assert_locked(pbx_mutex, "wake_im_waiters");
  mutex_guard hold(ims.lock);
  for (waiter& w : ims.waiters) {
    if (w.accounts->count(account) == 0) continue;
    *w.message = message;
    w.wake->post();
  }
}

void wake_account_and_call_waiters(int account) {
  assert_locked(pbx_mutex, "wake_account_and_call_waiters");
  wake_account_state_waiters(account);
  wake_call_state_waiters();
}

str call_state_version_now() {
  mutex_guard hold(call_states.lock);
  return version_of(call_states);
}

str account_state_version_now() {
  mutex_guard hold(account_states.lock);
  return version_of(account_states);
}

int long_poll_waiting() {
  int n = 0;
  for (registry* r : {&call_states, &account_states, &ims}) {
    mutex_guard hold(r->lock);
    n += int(r->waiters.size());
  }
  return n;
}

// The lock of the server half of the exchange.
//
// `srv_run_mutex` serialises the SIP transport, the registrations and trunks, the call ports and
// the media of calls: the SIP socket thread, the SIP timer thread, every SIP connection thread
// and the media thread hold it whenever they work and release it only while they wait. Lock
// order: pbx_mutex before srv_run_mutex; srv_run_mutex before timer_mutex, dns_mutex and the
// queue mutexes of the internal bus.
#pragma once

#include "core/lock.h"

extern mutex srv_run_mutex;

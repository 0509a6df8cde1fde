// The media thread: the third event loop of the server half. It waits with epoll on every
// media socket of the call ports in use (RTP and RTCP of the active family, the extra media
// streams), on the music-on-hold receivers and on the multicast send sockets, runs at most
// one due timer of rtp_thread_queue per pass (the 10 ms send batch first of all), and hands
// each datagram to its receive routine: one datagram per readable socket per pass. What a pass
// sends is queued in the thread's send batch (net/udp_batch.h) and leaves together, in order,
// at the pass's end, before the thread waits again.
//
// epoll has no descriptor limit, so 512 ports with four sockets each (2,048 descriptors and
// more) all get served; select would have stopped at 1,024.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/time_value.h"

// The media thread's own set-up, run first on it: the lowest round-robin real-time priority
// (logged either way) and the CPU binding of apply_cpu_affinity.
void media_thread_setup();
// Binds the calling thread to the CPUs of setting `affinity_mask` (empty or not a number: CPU 0)
// and logs the outcome.
void apply_cpu_affinity();
// The affinity mask of a setting-31 text: its value when it is a number, else 1.
unsigned affinity_mask_of(char const* text);

// Starts the media thread (real-time round-robin at the lowest priority when allowed, bound to
// the CPUs of setting `affinity_mask`). Called once by the thread starter after locking is on.
// False when the thread could not be created (logged).
[[nodiscard]] bool start_media_thread();
// The loop; takes srv_run_mutex itself and never returns.
[[noreturn]] void run_rtp_thread();
// One pass of the loop with srv_run_mutex held on entry and exit (released while waiting).
void rtp_thread_pass();

// The media thread's load in percent since the previous call (busy time against busy and
// wait time); resets the sums. Any thread, no lock.
[[nodiscard]] int rtp_thread_load();
// Adds one wait to the sums: busy = before_wait - previous_after_wait, wait = after_wait -
// before_wait. Skipped when a time is 0, a span is negative or the busy span exceeds 50 ms.
void rtp_load_sample(rtimestamp previous_after_wait, rtimestamp before_wait,
                     rtimestamp after_wait);

// Bumped (under srv_run_mutex) whenever a media socket opens or closes or a port changes the
// family it uses, so the media thread collects its descriptors again only then.
extern uint64_t media_socket_generation;
// The same for a change of one call port's sockets only: bumps the generation and notes the
// port, so that the next collection looks at that port alone instead of every port.
void media_port_sockets_changed(int index);

// Datagrams read by the media thread (statistics and tests; relaxed).
extern std::atomic<uint64_t> media_datagrams_read;

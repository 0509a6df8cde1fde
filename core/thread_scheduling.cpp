/*
 * Switches the calling thread to batch scheduling and counts the processors it may use, reporting
 * a failed system call as false.
 */
#include "core/thread_scheduling.h"

#include <pthread.h>
#include <sched.h>

bool serve_after_waker() {
  sched_param parameters = {};
  parameters.sched_priority = 0;  // the only priority of SCHED_BATCH
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters) == 0;
}

bool runs_on_one_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) == 1;
}

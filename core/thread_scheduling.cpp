#include "core/thread_scheduling.h"

#include <pthread.h>
#include <sched.h>

bool serve_after_waker() {
  sched_param parameters = {};
  parameters.sched_priority = 0;  // the only priority of SCHED_BATCH
  return pthread_setschedparam(pthread_self(), SCHED_BATCH, &parameters) == 0;
}

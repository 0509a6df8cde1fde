/*
 * Defines the one srv_run_mutex object that the header's extern declaration refers to.
 */
#include "sip/transport/server_lock.h"

mutex srv_run_mutex;

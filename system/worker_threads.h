// The long-lived worker threads and the control timer thread.
//
// `start_threads` is called once by main, single-threaded, with no lock held. It switches the
// mutex wrappers to real locking (clears `single_threaded`) just before the first thread is
// created. Threads of subsystems that do not exist yet are simply not started.
#pragma once

#include <pthread.h>

// Creates a detached thread running `body(argument)`. A failed creation is logged with `name`
// and reported by the result; callers never wait for a thread that was not created.
[[nodiscard]] bool start_detached_thread(char const* name, void* (*body)(void*), void* argument);

// Logs "Starting threads", clears single_threaded and starts the worker threads in their fixed
// order. Returns the number of threads that could not be created (logged each).
int start_threads();

// Body of the control timer thread: runs due entries of http_thread_queue under pbx_mutex.
void* ctrl_timer_thread(void*);


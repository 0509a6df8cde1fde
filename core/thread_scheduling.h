// How the serving threads ask the scheduler to run them.
#pragma once

// Lets the calling thread, a serving thread that others wake by handing it work (a post, an entry
// armed at the front of its queue), run once its waker waits or its time slice ends, instead of
// taking the processor from the waker at the wake-up (the scheduler's SCHED_BATCH). A waker hands
// its work on at the end of its turn and waits right after, so a woken thread that took the
// processor there would make the waker switch twice: away while it still holds its half's lock
// or is on its way to its wait, and back to finish that. The thread keeps its fair share of the
// processor. Call on the thread itself, before its loop; false when the system refuses (the
// thread then runs as before; the caller logs it). Takes no lock.
[[nodiscard]] bool serve_after_waker();

// True when the calling thread may run on one processor only (its affinity, inherited from the
// process at start-up): a hand-over to another thread then buys no parallel work, only task
// switches. False when the system does not tell.
[[nodiscard]] bool runs_on_one_processor();

// Privilege dropping: once the service's listeners are open it needs none of
// the rights of the account it runs under, so it gives them up for good.
#pragma once

#include "base/error.h"

namespace gavo::elevate {

// Removes every privilege from the process for the rest of its life.
//
// Windows: every privilege of the process token is removed (not merely
// disabled), except "SeLoadDriverPrivilege" when keepDriverLoading is set,
// which keeps its attributes. A failed Windows call is returned as a bare
// Windows error number; the two token-size inconsistencies as text errors.
//
// Linux: when the process holds capabilities, every capability is dropped from
// the effective, permitted, inheritable, ambient and bounding sets, whatever
// keepDriverLoading says (a Linux relay loads no kernel module, so
// CAP_SYS_MODULE is dropped too), and no-new-privileges is set. A process without capabilities is left alone.
// The bounding set can only shrink while CAP_SETPCAP is held; without it the
// bounding set stays as it is (no-new-privileges keeps exec from using it).
// Capabilities belong to each thread, so every other thread of the process
// is made to drop its own from a handler of signal SIGRTMIN+3, which stays
// installed afterwards, until /proc shows every thread dropped; a thread that
// ends meanwhile counts as done. A thread that keeps that signal blocked for
// a second (not just the moment the C library blocks every signal while it
// creates or ends a thread) cannot drop, and the call fails with a text error
// naming it: threads must leave the signal unblocked. Fewest surprises come
// from calling it while no thread is being created or ended: threads created
// afterwards copy the dropped sets of their creator.
Error DropAllPrivileges(bool keepDriverLoading);

}  // namespace gavo::elevate

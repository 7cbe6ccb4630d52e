// SPDX-License-Identifier: MIT
// A word that one process of openlock's sleeps on until another changes it:
// futex(2), on memory that both share.
#ifndef OPENLOCK_TOOLS_FUTEX_WORD_H
#define OPENLOCK_TOOLS_FUTEX_WORD_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

static_assert(std::atomic<int>::is_always_lock_free, "futex(2) waits on a plain int");

// A 32-bit system with a 64-bit time_t has its own futex call for it.
#if !defined(SYS_futex)
constexpr long futex_call = SYS_futex_time64;
#elif defined(SYS_futex_time64)
constexpr long futex_call = sizeof(time_t) > sizeof(long) ? SYS_futex_time64 : SYS_futex;
#else
constexpr long futex_call = SYS_futex;
#endif

// Sleeps while *WORD holds VALUE, for at most TIMEOUT (none: no end), or
// until woken; the caller looks at the word again.  The shared form, which
// the kernel's own wake of a CLONE_CHILD_CLEARTID word is, and which a
// forked process on a shared mapping needs.
inline long futex_wait(std::atomic<int> *word, int value, const timespec *timeout) {
  return ::syscall(futex_call, word, FUTEX_WAIT, value, timeout, nullptr, 0);
}
inline long futex_wake(std::atomic<int> *word) {
  return ::syscall(futex_call, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// Whether both are allowed (a seccomp filter may refuse them): a wait on a
// word that holds another value fails with EAGAIN at once, and a wake of
// nobody wakes nobody.  Where they are not, nothing waits on a futex, rather
// than spin on a wait that returns at once.  Tried once, when the probe or
// the command's child first asks (this process alone asks, never a child):
// 1 allowed, -1 refused, 0 not yet tried.
inline int futex_known = 0;
inline bool futex_allowed() {
  if (futex_known == 0) {
    std::atomic<int> word{0};
    const bool wakes = futex_wake(&word) >= 0;
    futex_known = wakes && (futex_wait(&word, 1, nullptr) == 0 || errno == EAGAIN) ? 1 : -1;
  }
  return futex_known > 0;
}

#endif

/* SPDX-License-Identifier: MIT */
/* openlock: open a file and hold a POSIX record lock over all of it. */
#ifndef OPENLOCK_H
#define OPENLOCK_H

/* The O_* flags that openlock takes are open(2)'s own.  Like the C
 * library's headers, this one defines no feature-test macro: which flags
 * <fcntl.h> declares is the program's choice, so a strict -std=c99 caller
 * defines _POSIX_C_SOURCE 200809L (for O_CLOEXEC) or _GNU_SOURCE (for
 * O_TMPFILE) before its first #include. */
#include <fcntl.h>

/* The version of this header, for code that must tell releases apart. */
#define OPENLOCK_VERSION_MAJOR 1
#define OPENLOCK_VERSION_MINOR 0
#define OPENLOCK_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Opens PATH as open(2) would and, before returning, locks the whole file:
 * shared (F_RDLCK) when FLAGS ask for O_RDONLY, exclusive (F_WRLCK) for
 * O_WRONLY and O_RDWR.  O_NONBLOCK in FLAGS means "fail at once if the lock
 * is held" and is not passed on to open(2).  Nor is O_TRUNC: a regular file
 * is truncated once the lock is held, never before (O_RDONLY | O_TRUNC is
 * refused with EINVAL).  With O_CREAT or O_TMPFILE the
 * third argument is the creation mode, as for open(2).
 *
 * Returns the new descriptor, which holds the lock until the process closes
 * it (or any other descriptor for the same file), or -1 with errno set and
 * nothing left open.
 *
 * Not marked noexcept: it is a cancellation point on entry and while it
 * waits, and a thread cancelled there unwinds through it.  A thread cancelled
 * inside it leaves no descriptor open and no lock held.
 */
int openlock(const char *path, int flags, ...);

#ifdef __cplusplus
}
#endif

#endif /* OPENLOCK_H */

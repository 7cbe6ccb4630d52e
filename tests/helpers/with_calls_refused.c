// SPDX-License-Identifier: MIT
// argv: CALLS ERRNO COMMAND [ARG...].  Runs COMMAND under a seccomp filter
// that refuses some system calls with ERRNO (EPERM, EINVAL or ENOSYS), as a
// container runtime's profile may:
//   shared-memory  every child that would share its parent's memory: clone
//                  with CLONE_VM, vfork, and clone3 (whose flags a filter
//                  cannot see); a plain fork still works
//   shared-futex   futex(2) on a word that processes share (without
//                  FUTEX_PRIVATE_FLAG); the C library's own private futexes,
//                  which it cannot do without, still work
// Only the calls of this program's own architecture are refused: a program
// of another that COMMAND runs makes calls of other numbers.
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define OWN_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define OWN_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__)
#define OWN_ARCH AUDIT_ARCH_AARCH64
#endif

#define LOAD(field) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, field))
#define REFUSE BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ((unsigned)error & SECCOMP_RET_DATA))
#define ALLOW BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)
// Refuses call NR, else goes on to the next statement.
#define REFUSE_CALL(nr) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), REFUSE

int main(int argc, char **argv) {
  if (argc < 4) {
    fputs("usage: with_calls_refused shared-memory|shared-futex EPERM|EINVAL|ENOSYS COMMAND "
          "[ARG...]\n",
          stderr);
    return 2;
  }
  const int error = strcmp(argv[2], "EPERM") == 0    ? EPERM
                    : strcmp(argv[2], "EINVAL") == 0 ? EINVAL
                    : strcmp(argv[2], "ENOSYS") == 0 ? ENOSYS
                                                     : -1;
  if (error < 0) {
    fprintf(stderr, "with_calls_refused: unknown errno %s\n", argv[2]);
    return 2;
  }
#ifdef OWN_ARCH
  struct sock_filter shared_memory[] = {
      LOAD(arch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_ARCH, 1, 0),
      ALLOW,
      LOAD(nr),
#ifdef SYS_vfork
      REFUSE_CALL(SYS_vfork),
#endif
#ifdef SYS_clone3
      REFUSE_CALL(SYS_clone3),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 1, 0),
      ALLOW,
      LOAD(args[0]), // the flags, on these architectures
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_VM, 0, 1),
      REFUSE,
      ALLOW,
  };
  struct sock_filter futex[] = {
      LOAD(arch),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_ARCH, 1, 0),
      ALLOW,
      LOAD(nr),
#ifdef SYS_futex_time64
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex_time64, 2, 0),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_futex, 1, 0),
      ALLOW,
      LOAD(args[1]), // the operation
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, FUTEX_PRIVATE_FLAG, 0, 1),
      ALLOW,
      REFUSE,
  };
  struct sock_fprog program;
  if (strcmp(argv[1], "shared-memory") == 0) {
    program.len = (unsigned short)(sizeof shared_memory / sizeof shared_memory[0]);
    program.filter = shared_memory;
  } else if (strcmp(argv[1], "shared-futex") == 0) {
    program.len = (unsigned short)(sizeof futex / sizeof futex[0]);
    program.filter = futex;
  } else {
    fprintf(stderr, "with_calls_refused: unknown calls %s\n", argv[1]);
    return 2;
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("with_calls_refused: seccomp");
    return 125;
  }
  execvp(argv[3], argv + 3);
  perror(argv[3]);
  return 127;
#else
  fputs("with_calls_refused: no filter for this architecture\n", stderr);
  return 125;
#endif
}

/* SPDX-License-Identifier: MIT */
/* A strict C99 caller of the installed library: locks FILE and checks that
   another process sees the lock. */
#define _POSIX_C_SOURCE 200809L

#include <openlock.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fputs("usage: consumer FILE\n", stderr);
    return 2;
  }
  int fd = openlock(argv[1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "consumer: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int again = openlock(argv[1], O_RDONLY | O_NONBLOCK);
    _exit(again == -1 && (errno == EAGAIN || errno == EACCES) ? 0 : 1);
  }
  int status;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status)) {
    fputs("consumer: the lock did not keep another process out\n", stderr);
    return 1;
  }
  close(fd);
  puts("consumer: ok");
  return 0;
}

// SPDX-License-Identifier: MIT
// What this host's /proc tells of locks: the lock table, the processes, their
// descriptors and threads, and the lock lines of each descriptor.
#ifndef OPENLOCK_TOOLS_PROC_SOURCES_H
#define OPENLOCK_TOOLS_PROC_SOURCES_H

#include "lock_sources.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// The numbered entries of a directory of /proc, read with getdents64: a
// process or descriptor each, in as few system calls as there can be.
class NumberedEntries {
public:
  NumberedEntries() = default;
  NumberedEntries(const NumberedEntries &) = delete;
  NumberedEntries &operator=(const NumberedEntries &) = delete;
  ~NumberedEntries();

  // Takes over the directory's descriptor; false with errno set, and
  // nothing open, where its buffer cannot be had.
  bool open(int fd);
  // The next entry's number, or -1 after the last.
  long next();
  int fd() const { return fd_; }
  void close();

private:
  // On the heap, as every large buffer of the command's: a query runs
  // within a stack as small as lslocks needs.
  static constexpr size_t buffer_size = 16384;
  int fd_ = -1;
  size_t at_ = 0, length_ = 0;
  char *buffer_ = nullptr;
};

class ProcSources final : public LockSources {
public:
  ProcSources() = default;
  // FILE by its name, for table_device.
  explicit ProcSources(const char *file) : file_(file) {}
  ProcSources(const ProcSources &) = delete;
  ProcSources &operator=(const ProcSources &) = delete;
  ~ProcSources();

  bool open_processes() override;
  long next_process() override;
  Access open_descriptors(long pid) override;
  int next_descriptor() override;
  bool refers_to(int fd, const struct stat &file) override;
  bool open_table() override;
  bool open_fdinfo(long pid, int fd) override;
  ssize_t read(char *buffer, size_t size) override;
  void close_text() override;
  bool read_table_from(size_t offset) override;
  size_t page_size() const override;
  int add_markers(int count) override;
  bool is_marker(const LockEntry &entry) const override;
  void drop_markers() override;
  bool open_threads(long pid) override;
  long next_thread() override;
  bool waiting_call(long tid, WaitingCall &call) override;
  long descriptor_count(long pid) override;
  int compare_descriptions(long pid_a, int fd_a, long pid_b, int fd_b) override;
  bool command(long pid, char *name, size_t size) override;
  bool table_device(unsigned &major, unsigned &minor) override;

  // The errno of a descriptor or buffer that could not be had (EMFILE,
  // ENFILE, ENOMEM), or 0: where it is not, a process or a text may have
  // been passed over, and the listing may lack what it would have shown.
  int shortage() const { return shortage_; }

private:
  int opened(int fd);
  bool open_entries(NumberedEntries &entries, const char *path);
  bool without_descriptors(const char *fd_dir);
  bool counts_descriptors();

  int proc_ = -1;
  NumberedEntries processes_;
  NumberedEntries descriptors_;
  NumberedEntries threads_;
  long threads_pid_ = -1;
  int text_ = -1;
  // The files that the markers lock, each with a few: the kernel checks a
  // new lock against every other on its file.
  static constexpr int marker_files = 256, markers_per_file = 64;
  int marker_fds_[marker_files] = {};
  int marker_file_count_ = 0;
  bool markers_refused_ = false; // no file for them could be had
  int markers_ = 0;              // on the last file
  unsigned markers_major_ = 0, markers_minor_ = 0;
  long own_pid_ = -1;
  bool pinned_ = false;
  cpu_set_t allowed_cpus_{};    // where this process may run, as it was before pinning
  int counts_descriptors_ = -1; // whether /proc/PID/fd's size counts them
  long command_pid_ = -1;       // the command name read last, and its process
  char command_[16] = {};
  int shortage_ = 0;
  const char *file_ = nullptr;
};

#endif

// SPDX-License-Identifier: MIT
// The kernel's lock table read a page at a time, with the seams between two
// reads proven met where they can be: which lines a read handed out again,
// and whether a record may have been skipped.  doc/lock-listing.md gives
// the kernel's side and the guarantee.
#ifndef OPENLOCK_TOOLS_TABLE_SEAMS_H
#define OPENLOCK_TOOLS_TABLE_SEAMS_H

#include "common/array.h"
#include "common/line_reader.h"
#include "lock_sources.h"

#include <cstddef>

// A line of the table on a file with the inode number asked for.
struct TableLine {
  LockEntry entry;
  int read;    // the read of its pass that handed it out, from 1
  size_t at;   // how far into what the pass's reads handed out it starts
  bool repeat; // handed out again, by a read that met the one before
};

// One pass over the table, front to back.
struct Table {
  Array<TableLine> lines;
  size_t entries = 0;  // the lines on every file
  int reads = 0;       // the reads that handed out lines
  bool joined = false; // whether no record can have been skipped between two reads
};

// One pass over the table: front to back, read again from further back
// where a seam did not meet (twice at most), keeping the lines on files with
// the inode number.  The lines that a read handed out again are marked, and
// those of a read taken back are dropped, so that where the pass is joined
// each record held throughout the pass is one line not marked.  False with
// errno set where the table cannot be read or memory runs out.
bool read_table(LockSources &sources, LineReader &lines, unsigned long long inode, Table &table);

#endif

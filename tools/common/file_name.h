// SPDX-License-Identifier: MIT
// A file's name as the command's messages and lines write it.
#ifndef OPENLOCK_TOOLS_FILE_NAME_H
#define OPENLOCK_TOOLS_FILE_NAME_H

#include <cstddef>
#include <cstdio>

// Writes NAME to TO as it is, unless TO is a terminal and NAME holds a byte
// that a terminal would act on or cannot show: a control character, DEL, a
// C1 control, or a byte that is not part of UTF-8.  Such a name is written
// as ls(1) writes it, quoted the shell's way, $'...': each such byte as \xHH
// (a newline as \n, a tab as \t), a backslash as \\ and a quote as \'.  A
// name can then neither change the terminal nor fake a line of its own.
// Written to a pipe or a file, every name is as it is, for scripts.
void write_file_name(FILE *to, const char *name);

// NAME as write_file_name writes it to a terminal, when TERMINAL, or else to
// a pipe, handed to PUT in pieces, with CONTEXT: for a writer that must not
// use stdio (a child that shares this process's memory until its exec).
using FileNamePut = void (*)(const char *piece, size_t length, void *context);
void put_file_name(const char *name, bool terminal, FileNamePut put, void *context);

#endif

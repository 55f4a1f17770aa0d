// Files written whole or not at all: the data goes to a temporary file
// beside the file it is meant for, which is renamed over that file only
// once everything has been written, flushed and synced. A failed write
// leaves the earlier file as it was and no temporary behind.
#pragma once
#include <cstddef>
#include <cstdio>

// One file on its way, from tw_safe_open to tw_safe_close.
struct tw_safe_file_t {
  FILE* f;          // where the data goes; null when closed
  char* temp;       // owned: the temporary file; null when writing directly
  char* target;     // owned: the file the temporary replaces (links followed)
  bool no_replace;  // the rename never replaces a file that took the name meanwhile
};

// Temporary files are named "." + file name + this + the process id, in
// the target's folder, so that one left by a killed run is recognisable
// (a name too long for that has a hash of itself in its place).
inline constexpr char TW_SAFE_TEMP_MARK[] = ".tw-tmp-";

// Opens `name` for writing. A regular file, or a name not taken yet, is
// written through a temporary beside the file the name finally denotes
// (symbolic links are followed, so a link keeps pointing at the new
// file); anything else (a device, a FIFO) is opened directly (a FIFO
// that nobody reads yet is waited for, with a note on a terminal). A file
// is never written in place: where its folder takes no new files the name
// is refused. Without `allow_overwrite` the final rename never replaces a
// file that appeared after the checks. Returns 0, TW_E_CREATE (the name
// cannot be written; errno tells why) or TW_E_OOM (after its message).
// Prints nothing else.
int tw_safe_open(const char* name, bool allow_overwrite, tw_safe_file_t* out);

// Ends a write. With `keep`, flushes, syncs, closes and renames the
// temporary over the target; without it, or when a step fails, the
// temporary is removed. 0, or TW_E_WRITE when `keep` could not be
// honoured, TW_E_EXISTS (errno EEXIST) when the name was taken meanwhile
// and the record may not replace it. Prints nothing; the record is
// cleared.
int tw_safe_close(tw_safe_file_t* sf, bool keep);

// The two halves of a keeping close, for files replaced together (see
// files/output_set.h): finish flushes, syncs and closes, leaving the
// temporary in place (0 or TW_E_WRITE); commit renames it over the target
// (0, TW_E_EXISTS or TW_E_WRITE, the temporary removed on failure) and
// clears the record; discard removes the temporary and clears the record.
int tw_safe_finish(tw_safe_file_t* sf);
int tw_safe_commit(tw_safe_file_t* sf);
void tw_safe_discard(tw_safe_file_t* sf);

// A whole file through a writer: `write` gets the open stream and returns
// 0 or a code (after its own message). Returns 0, the writer's code, 10
// after "E: Refusing to overwrite file" (the name was taken during the
// write and `allow_overwrite` is off; `overwrite_switch` is named), 11
// after "E: Could not open file for writing", 12 after "E: Error writing
// file", or 24.
typedef int (*tw_safe_writer_fn)(FILE* f, const char* name, void* user);
int tw_safe_write_with(const char* name, bool allow_overwrite, const char* overwrite_switch,
                       tw_safe_writer_fn write, void* user);
// The same for a block of bytes.
int tw_safe_write_bytes(const char* name, const void* data, size_t len, bool allow_overwrite,
                        const char* overwrite_switch);

// Would opening `name` for writing succeed? Checks, without creating
// anything, that the folder of the file takes new files or that the file
// itself may be written. 0, or TW_E_CREATE with errno set.
int tw_safe_check_writable(const char* name);

// Failure injection (tests only): the n-th write step from now on (1 =
// the next; every tw_fwrite_fully call and every completing close counts)
// fails as a device error would; 0 switches it off.
void tw_write_fail_at(long long n);
long long tw_write_calls();
// Counts one write step; true when it must fail.
bool tw_write_should_fail();

// Test seams for the final rename (null switches them off):
// `before_rename` runs right before each one, so that a file can be made
// to take the name there; `no_rename_flag` acts as a filesystem that
// refuses the no-replace flag of the rename, so the fallback is taken.
struct tw_safe_seams_t {
  void (*before_rename)(const char* target, void* user);
  void* user;
  bool no_rename_flag;
};
void tw_safe_set_seams(const tw_safe_seams_t* seams);

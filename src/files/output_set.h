// The outputs of one run as a set: checked against the inputs and each
// other before any work, and replaced together at the end, so that a run
// that fails leaves every earlier file as it was.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// True when both names are one string, or lead to one existing file (a
// symbolic or hard link), or to one name in one folder.
bool tw_same_file(const char* a, const char* b);

// What the pre-run check found, with the index of the output concerned
// (and of the input or other output): each program words it its own way.
enum class tw_output_problem {
  none,
  is_input,     // `other` is the input it names
  two_outputs,  // `other` is the later output of the pair
  is_dir,
  exists,       // and overwriting was not allowed
  cannot_write  // `err` says why
};
struct tw_output_check_t {
  tw_output_problem problem = tw_output_problem::none;
  size_t out = 0, other = 0;
  int err = 0;
};

// Outputs in the order given (null or empty entries are not written):
// for each, the inputs, then the outputs after it, then the file itself
// and its folder. The first problem found is returned.
tw_output_check_t tw_check_output_set(const std::vector<const char*>& outputs,
                                      const std::vector<const char*>& inputs, bool allow_overwrite);

// One file of a set: its name and its whole contents.
struct tw_output_file_t {
  std::string path;
  const uint8_t* data = nullptr;
  size_t len = 0;
};

// Writes each file to its temporary (flushed and synced), and only when
// all are complete renames them over their names, in order. A failure
// before the renames removes every temporary and leaves every file as it
// was. Without `allow_overwrite` a name taken meanwhile, even during the
// renames, is not replaced (EEXIST), and the files the call had already
// renamed into place are removed again. 0, or TW_E_CREATE / TW_E_WRITE / TW_E_OOM with *failed the
// index of the file and errno the reason. The failure hook of
// files/safe_write.h counts each write and each completing close.
int tw_write_output_set(const std::vector<tw_output_file_t>& files, bool allow_overwrite,
                        size_t* failed);

// One file written whole through the set: TW_OK, or TW_E_IS_DIR /
// TW_E_EXISTS (naming `force_option`) / TW_E_CREATE / TW_E_WRITE /
// TW_E_OOM with the reason in *why.
int tw_write_whole_file(const char* path, const void* data, size_t len, bool allow_overwrite,
                        const char* force_option, std::string* why);

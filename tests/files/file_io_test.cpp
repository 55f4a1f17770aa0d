/*
 * Exercises the file layer against real files in a temporary directory: validating names, loading
 * a whole file, querying its kind and size, guarding against overwriting and writing output. Most
 * tests capture the console around the calls and compare both the return code and the exact text,
 * so wording and order of messages are part of what is fixed here. Loads go through one helper
 * that can also inject an allocation failure. Outputs are often filled with wrong values first, so
 * that a call which forgets to set them is noticed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "common/aligned.h"
#include "common/codes.h"
#include "common/console.h"
#include "files/file_io.h"
#include "support/tmpdir.h"

namespace {

// The stream is flushed and closed when the function returns, so the caller can read the file at
// once. The string's length decides how much is written, so zero bytes are kept.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_back(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Extending with ftruncate writes no data, so a file of several gigabytes takes next to no disk
// space where sparse files are supported. A failed ASSERT leaves only this helper, not the calling
// test.
void make_sparse(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

// Holds the outcome of one load and frees the block at the end of its scope. It must pass through
// load() before that: data starts as the invalid pointer 1 and rc has no value yet.
struct load_result {
  int rc;
  std::string out;
  uint8_t* data = reinterpret_cast<uint8_t*>(1);  // must be reset first
  int64_t len = 99;
  ~load_result() { tw_free(data); }
};

// Runs one read with the console captured. A fail_at of 1 refuses the first allocation; 0 refuses
// none, and it is restored straight after the read so that later allocations are unaffected.
void load(const std::string& name, load_result* r, long long fail_at = 0) {
  tw_console_capture_begin();
  tw_alloc_fail_at(fail_at);
  r->rc = tw_read_file(name.c_str(), &r->data, &r->len);
  tw_alloc_fail_at(0);
  r->out = tw_console_capture_end();
}

// The accepted texts cover sequences of one to four bytes up to U+10FFFF, the last code point. The
// refused ones are stray or missing continuation bytes, overlong forms such as c0 af for a slash,
// the surrogate U+D800 (ed a0 80) and values from U+110000 (f4 90 80 80) up.
TEST(Utf8, StrictValidation) {
  for (const char* ok :
       {"", "abc", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf"})
    EXPECT_TRUE(tw_utf8_valid(ok)) << ok;
  for (const char* bad :
       {"\xff", "a\x80", "\xc3", "\xc3(", "\xc0\xaf", "\xc1\xbf", "\xe0\x80\xaf",
        "\xf0\x80\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xe2\x82"})
    EXPECT_FALSE(tw_utf8_valid(bad)) << bad;
}

TEST(ReadFile, LoadsBlockWithTrailingZero) {
  tw_test_tmpdir d;
  // The length is given because the literal holds a zero byte, at which the string would otherwise
  // end.
  write_file(d.file("in.bin"), std::string("ab\0c", 4));
  load_result r;
  load(d.file("in.bin"), &r);
  ASSERT_EQ(r.rc, TW_OK) << r.out;
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.len, 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.data), 4), std::string("ab\0c", 4));
  // One more byte than the file holds is allocated and set to zero; the length does not include
  // it.
  EXPECT_EQ(r.data[4], 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(r.data) % TW_ALIGN, 0u);
}

// An empty file is a success with a null pointer, so callers must judge failure by the return code
// and not by the pointer.
TEST(ReadFile, EmptyFileLoadsAsNoBlock) {
  tw_test_tmpdir d;
  write_file(d.file("empty"), "");
  load_result r;
  load(d.file("empty"), &r);
  EXPECT_EQ(r.rc, TW_OK);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.data, nullptr);
  EXPECT_EQ(r.len, 0);
}

TEST(ReadFile, MissingAndDirectoryAreRefused) {
  tw_test_tmpdir d;
  load_result missing;
  load(d.file("nope.wav"), &missing);
  EXPECT_EQ(missing.rc, TW_E_MISSING);
  EXPECT_EQ(missing.out, "E: File to be loaded is missing:\n   " + d.file("nope.wav") + "\n");
  EXPECT_EQ(missing.data, nullptr);
  EXPECT_EQ(missing.len, 0);

  load_result dir;
  load(d.path(), &dir);
  EXPECT_EQ(dir.rc, TW_E_IS_DIR);
  EXPECT_EQ(dir.out,
            "E: Could not load file, because it is actually a directory:\n  " + d.path() + "\n");
  EXPECT_EQ(dir.data, nullptr);
}

TEST(ReadFile, SizeLimitIsInclusive) {
  tw_test_tmpdir d;
  // Exactly at the limit the size check passes and the block is asked
  // for; the injected failure spares us allocating 5.5 GB.
  make_sparse(d.file("max"), TW_INPUT_MAX_BYTES);
  load_result at;
  load(d.file("max"), &at, 1);
  EXPECT_EQ(at.rc, TW_E_OOM);
  // The request is one byte above the limit of 5529600000 because of the trailing zero, which
  // shows that the size check let the file through.
  EXPECT_EQ(at.out,
            "E: Could not allocate 5529600001 bytes for input file \"" + d.file("max") + "\".\n");
  EXPECT_EQ(at.data, nullptr);
  EXPECT_EQ(at.len, 0);

  make_sparse(d.file("over"), TW_INPUT_MAX_BYTES + 1);
  load_result over;
  load(d.file("over"), &over);
  // One byte more is refused for its size; no failure is injected here, so the code can only come
  // from the limit.
  EXPECT_EQ(over.rc, TW_E_TOO_LARGE);
  EXPECT_EQ(over.out,
            "E: File \"" + d.file("over") +
                "\" was too large to open: maximum size 5529600000, file size 5529600001\n");
  EXPECT_EQ(over.data, nullptr);
}

// The byte ff cannot occur in UTF-8. Querying such a name works, but opening it fails without a
// message, and the loader passes that on as an open error, equally silent.
TEST(ReadFile, NameThatIsNotUtf8CanBeStatedButNotOpened) {
  tw_test_tmpdir d;
  const std::string name = d.file("bad\xff.wav");
  write_file(name, "xyz");
  tw_stat_t st{};
  EXPECT_EQ(tw_stat_file(name.c_str(), &st), TW_OK);
  EXPECT_EQ(st.size, 3u);

  tw_console_capture_begin();
  FILE* f = tw_fopen(name.c_str(), "rb");
  EXPECT_EQ(tw_console_capture_end(), "");
  EXPECT_EQ(f, nullptr);
  // Reached with an open stream only if the check above failed; closing it avoids a leak in that
  // case.
  if (f) fclose(f);

  load_result r;
  load(name, &r);
  EXPECT_EQ(r.rc, TW_E_OPEN);
  EXPECT_EQ(r.out, "");
}

TEST(Fopen, FailuresAndNullArguments) {
  tw_test_tmpdir d;
  tw_console_capture_begin();
  EXPECT_EQ(tw_fopen(d.file("none").c_str(), "rb"), nullptr);
  EXPECT_EQ(tw_fopen(nullptr, "rb"), nullptr);
  EXPECT_EQ(tw_fopen("x", nullptr), nullptr);
  // The capture spans all three calls, so the text also fixes the order: the missing file, then
  // the null name, then the null mode.
  EXPECT_EQ(tw_console_capture_end(),
            "E: Could not open file \"" + d.file("none") +
                "\".\nB: tw_fopen: filename==NULL\nB: tw_fopen: mode==NULL\n");
}

TEST(StatFile, ReportsKindAndSizeOrNine) {
  tw_test_tmpdir d;
  write_file(d.file("f"), "12345");
  tw_stat_t st{};
  ASSERT_EQ(tw_stat_file(d.file("f").c_str(), &st), TW_OK);
  EXPECT_EQ(st.is_dir, 0);
  EXPECT_EQ(st.size, 5u);
  ASSERT_EQ(tw_stat_file(d.path().c_str(), &st), TW_OK);
  EXPECT_EQ(st.is_dir, 1);

  tw_console_capture_begin();
  // Planted values: a missing file must reset them to 0, not leave the result of an earlier query
  // behind.
  st.is_dir = 1;
  st.size = 7;
  EXPECT_EQ(tw_stat_file(d.file("none").c_str(), &st), TW_E_MISSING);
  EXPECT_EQ(st.is_dir, 0);  // cleared even on failure
  EXPECT_EQ(st.size, 0u);
  EXPECT_EQ(tw_stat_file(nullptr, &st), TW_E_BUG);
  EXPECT_EQ(tw_stat_file("x", nullptr), TW_E_BUG);
  EXPECT_EQ(tw_console_capture_end(),
            "B: tw_stat_file: filename==NULL\nB: tw_stat_file: stat_out==NULL\n");
}

TEST(CheckCanWrite, OverwriteGuard) {
  tw_test_tmpdir d;
  write_file(d.file("old"), "x");
  // Kept in named strings because the table stores bare pointers into them; pointers into
  // temporaries would dangle by the time the loop runs.
  const std::string f = d.file("old"), dir = d.path(), none = d.file("none");
  const struct {
    const char* name;
    bool allow;
    int rc;
    std::string out;
  } cases[] = {
      {none.c_str(), false, TW_OK, ""},
      {f.c_str(), true, TW_OK, ""},
      {f.c_str(), false, TW_E_EXISTS, "E: Refusing to overwrite file \"" + f + "\" (try -!).\n"},
      // Without "-!" a directory is just an existing name.
      {dir.c_str(), false, TW_E_EXISTS,
       "E: Refusing to overwrite file \"" + dir + "\" (try -!).\n"},
      {dir.c_str(), true, TW_E_IS_DIR,
       "E: Could not overwrite existing file because it is not actually a file.\nE: It is a "
       "directory:\nE:   " +
           dir + "\n"},
      {nullptr, true, TW_E_BUG, "B: tw_check_can_write_file: filename is NULL!\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "null");
    tw_console_capture_begin();
    // The last argument is the option text quoted in the refusal, which is why the messages end in
    // "(try -!)".
    EXPECT_EQ(tw_check_can_write_file(c.name, c.allow, "-!"), c.rc);
    EXPECT_EQ(tw_console_capture_end(), c.out);
  }
}

TEST(WriteOutputFile, WritesReplacesOrRefuses) {
  tw_test_tmpdir d;
  const std::string f = d.file("out.frexo");
  // One capture covers all five writes, and the text at the end holds a single refusal, so the
  // successful writes must print nothing.
  tw_console_capture_begin();
  EXPECT_EQ(tw_write_output_file(f.c_str(), "first image", 11, false, "-!"), TW_OK);
  EXPECT_EQ(tw_write_output_file(f.c_str(), "second", 6, false, "-!"), TW_E_EXISTS);
  EXPECT_EQ(read_back(f), "first image");
  EXPECT_EQ(tw_write_output_file(f.c_str(), "third", 5, true, "-!"), TW_OK);
  EXPECT_EQ(read_back(f), "third");  // replaced, not overwritten in place
  // A zero length is a valid image: the old content goes and an empty file remains.
  EXPECT_EQ(tw_write_output_file(f.c_str(), "", 0, true, "-!"), TW_OK);
  EXPECT_EQ(read_back(f), "");
  EXPECT_EQ(tw_console_capture_end(), "E: Refusing to overwrite file \"" + f + "\" (try -!).\n");

  const std::string nodir = d.file("no/such/dir.csw");
  tw_console_capture_begin();
  // The parent directory does not exist. Two messages appear, first the one tw_fopen gives for any
  // failed open, then the writer's own.
  EXPECT_EQ(tw_write_output_file(nodir.c_str(), "x", 1, false, "-!"), TW_E_CREATE);
  EXPECT_EQ(tw_console_capture_end(), "E: Could not open file \"" + nodir +
                                          "\".\nE: Could not open file for writing: \"" + nodir +
                                          "\"\n");
}

TEST(WriteOutputFile, FullDeviceIsAWriteErrorWhateverTheSize) {
  // A small image fails only when the stream is flushed on closing; a
  // large one already in the write loop. Both must be reported.
  for (size_t len : {size_t{10}, size_t{1} << 20}) {
    SCOPED_TRACE(len);
    std::string data(len, 'x');
    tw_console_capture_begin();
    // On Linux /dev/full accepts being opened but fails writes for lack of space. Overwriting must
    // be allowed, because the device already exists as a name.
    EXPECT_EQ(tw_write_output_file("/dev/full", data.data(), len, true, "-!"), TW_E_WRITE);
    EXPECT_EQ(tw_console_capture_end(), "E: Error writing file: /dev/full\n");
  }
}

TEST(FwriteFully, WritesAllAndRejectsNullStream) {
  tw_test_tmpdir d;
  FILE* f = fopen(d.file("w").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Far larger than a usual stdio buffer, so the second use below reaches the full device during
  // the write itself; a few bytes would sit in the buffer and fail only on closing.
  std::string data(300000, 'q');
  EXPECT_EQ(tw_fwrite_fully(f, data.data(), data.size(), "w"), TW_OK);
  fclose(f);
  EXPECT_EQ(read_back(d.file("w")), data);

  tw_console_capture_begin();
  EXPECT_EQ(tw_fwrite_fully(nullptr, "x", 1, "w"), TW_E_BUG);
  EXPECT_EQ(tw_console_capture_end(), "B: tw_fwrite_fully: f is NULL\n");

  FILE* full = fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  tw_console_capture_begin();
  EXPECT_EQ(tw_fwrite_fully(full, data.data(), data.size(), "/dev/full"), TW_E_WRITE);
  EXPECT_EQ(tw_console_capture_end(), "E: Error writing file: /dev/full\n");
  fclose(full);
}

}  // namespace

// Inputs that are no plain file, or have a very long name: a pipe is read
// to its end, a device is refused by name (tarnwick reads it as before),
// and a name longer than libsndfile's own limit still opens.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "reliability/reliability.h"
#include "support/run_binary.h"
#include "support/tmpdir.h"
#include "tapegen/tapegen.h"

namespace fs = std::filesystem;

namespace {

bool has(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Writes `bytes` into the FIFO once a reader opens it; gives up after ten
// seconds without one (a program that never opens the pipe).
std::thread feed(const std::string& fifo, const std::string& bytes) {
  std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early ends the write, not the test
  return std::thread([fifo, bytes] {
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) usleep(10000);
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
}

TEST(SpecialInputs, APipeIsReadToItsEnd) {
  tw_test_tmpdir d;
  rel_write_cassette(d.file("tape.wav"));
  const std::string wav = tw_test_read(d.file("tape.wav"));
  ASSERT_EQ(mkfifo(d.file("pipe").c_str(), 0600), 0);
  ASSERT_EQ(rel_run(d.path(), {"-q", "-t", "file.frexo", "tape.wav"}).rc, 0);

  std::thread w = feed(d.file("pipe"), wav);
  const rel_run_result r = rel_run(d.path(), {"-q", "-t", "pipe.frexo", "pipe"});
  w.join();
  EXPECT_EQ(r.rc, 0) << r.out;
  auto body = [](std::string s) { return s.substr(s.find('\n')); };  // past the command line
  EXPECT_EQ(body(tw_test_read(d.file("pipe.frexo"))), body(tw_test_read(d.file("file.frexo"))));

  std::thread w2 = feed(d.file("pipe"), wav);
  const tw_run_result q = tw_run_program(
      rel_rescue_binary(), {"--quiet", "--passes", "freq", "-o", "piped", "pipe"}, d.path());
  w2.join();
  EXPECT_TRUE(q.exited && q.status == 0) << q.err;
  EXPECT_TRUE(tw_test_exists(d.file("piped.uef"))) << q.err;
}

TEST(SpecialInputs, TheRescueRefusesDevicesAndOpensLongNames) {
  tw_test_tmpdir d;
  for (const char* dev : {"/dev/zero", "/dev/urandom", "/dev/null"}) {
    const tw_run_result r =
        tw_run_program(rel_rescue_binary(), {"--passes", "freq", "-o", "x", dev}, d.path());
    EXPECT_TRUE(r.exited) << dev;
    EXPECT_EQ(r.status, 2) << dev;
    EXPECT_TRUE(has(r.err, "is a device, not a recording")) << dev << ": " << r.err;
  }
  // A path of some 1400 bytes: seven folders of 200 characters.
  std::string rel;
  for (int k = 0; k < 7; ++k) rel += (k ? "/" : "") + std::string(200, static_cast<char>('a' + k));
  fs::create_directories(d.file(rel));
  const std::string wav = d.file(rel + "/tape.wav");
  ASSERT_GT(wav.size(), 1024u);
  rel_write_cassette(d.file("short.wav"));
  fs::rename(d.file("short.wav"), wav);  // libsndfile could not write it there either
  const tw_run_result r = tw_run_program(
      rel_rescue_binary(), {"--quiet", "--passes", "freq", "-o", d.file("long"), wav}, d.path());
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_TRUE(tw_test_exists(d.file("long.uef"))) << r.err;
}

}  // namespace

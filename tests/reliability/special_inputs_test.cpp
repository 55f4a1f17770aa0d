// Inputs that are no plain file, or have a very long name: a pipe is read
// to its end, a device is refused by name (tarnwick reads it as before),
// and a name longer than libsndfile's own limit still opens. A FIFO whose
// other end is missing is waited for, visibly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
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

// A program whose standard error is a terminal (a pseudo-terminal read
// here); the rest of its streams are /dev/null.
struct on_terminal {
  pid_t pid = -1;
  int term = -1;
  std::string seen;

  on_terminal(const std::string& binary, std::vector<std::string> args, const std::string& dir) {
    term = posix_openpt(O_RDWR | O_NOCTTY);
    if (term < 0 || grantpt(term) != 0 || unlockpt(term) != 0) std::abort();
    const std::string side = ptsname(term);
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      const int tty = open(side.c_str(), O_RDWR | O_NOCTTY);
      if (null_fd < 0 || tty < 0 || dup2(null_fd, 0) < 0 || dup2(null_fd, 1) < 0 ||
          dup2(tty, 2) < 0 || chdir(dir.c_str()) != 0)
        _exit(127);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  // Reads the terminal until `text` has been seen, for at most `seconds`.
  bool shows(const std::string& text, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!has(seen, text) && std::chrono::steady_clock::now() < end) {
      pollfd p{term, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      const ssize_t n = read(term, buf, sizeof buf);
      if (n > 0) seen.append(buf, static_cast<size_t>(n));
    }
    return has(seen, text);
  }
  // The exit status, or -1 after killing a program still running at
  // `seconds`.
  int finish(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= end) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
      }
      usleep(10000);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  ~on_terminal() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (term >= 0) close(term);
  }
};

// A FIFO that nobody writes (as input) or reads (as output) is waited for
// and the wait is said on a terminal, so a run never sits silent; once
// the other end comes, the run goes on to its end as with a plain file.
TEST(SpecialInputs, AFifoWithoutItsOtherEndIsWaitedForVisibly) {
  tw_test_tmpdir d;
  rel_write_cassette(d.file("tape.wav"));
  ASSERT_EQ(rel_run(d.path(), {"-q", "-t", "img.frexo", "tape.wav"}).rc, 0);
  const std::string wav = tw_test_read(d.file("tape.wav"));
  const std::string img = tw_test_read(d.file("img.frexo"));
  std::signal(SIGPIPE, SIG_IGN);
  struct row {
    std::string binary;
    std::vector<std::string> args;
    const char* feed;  // what is written into the pipe; null: the pipe is an output
    const char* made;  // a file the run makes, or the start of what it writes into the pipe
  };
  const std::vector<row> rows = {
      {rel_tarnwick_binary(), {"-q", "-t", "p.frexo", "pipe"}, "wav", "p.frexo"},
      {rel_blocks_binary(), {"--uef", "p.uef", "pipe"}, "img", "p.uef"},
      {rel_rescue_binary(), {"--quiet", "--passes", "freq", "-o", "r", "pipe"}, "wav", "r.uef"},
      {rel_tarnwick_binary(), {"-q", "-!", "-t", "pipe", "tape.wav"}, nullptr, "#"},
      {rel_blocks_binary(),
       {"--force", "--uef", "pipe", "img.frexo"},
       nullptr,
       "\x1f\x8b"},  // gzip
      {rel_rescue_binary(),
       {"--quiet", "--passes", "freq", "--force", "-o", "q", "--html", "pipe", "tape.wav"},
       nullptr,
       "<!DOCTYPE html>"},
  };
  for (const row& c : rows) {
    const std::string what = c.binary + (c.feed ? " reading" : " writing");
    unlink(d.file("pipe").c_str());
    ASSERT_EQ(mkfifo(d.file("pipe").c_str(), 0600), 0);
    on_terminal run(c.binary, c.args, d.path());
    const std::string note = std::string("pipe: waiting for a program to ") +
                             (c.feed ? "write to" : "read") + " this named pipe";
    EXPECT_TRUE(run.shows(note, 10)) << what << " said: " << run.seen;
    std::string drained;
    if (c.feed != nullptr) {
      const std::string& bytes = std::string(c.feed) == "wav" ? wav : img;
      const int fd = open(d.file("pipe").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0) << what;
      for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(fd);
    } else {
      const int fd = open(d.file("pipe").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0) << what;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) drained.append(buf, static_cast<size_t>(n));
      close(fd);
    }
    EXPECT_EQ(run.finish(60), 0) << what << " said: " << run.seen;
    if (c.feed != nullptr)
      EXPECT_TRUE(tw_test_exists(d.file(c.made))) << what;
    else
      EXPECT_EQ(drained.rfind(c.made, 0), 0u) << what << ": " << drained.substr(0, 40);
  }
}

}  // namespace

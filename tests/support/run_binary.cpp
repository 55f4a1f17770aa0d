/*
 * Forks a child whose output goes into two pipes, reads both until they end, then waits for the
 * child and decodes its status. Failures before the fork succeeds return the default result; later
 * ones in the child show up as exit status 127.
 */
#include "run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Does a single read, after poll has reported the descriptor ready. End of stream or a real error
// closes the stream; an interrupted read is left for the next poll.
void drain(int fd, std::string* into, bool* open) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into->append(buf, static_cast<size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    *open = false;
  }
}

}  // namespace

tw_run_result tw_run_program(const std::string& binary, const std::vector<std::string>& args,
                             const std::string& dir) {
  tw_run_result r;
  int out_pipe[2], err_pipe[2];
  // The close-on-exec flag does not carry over to dup2 copies, so the new program keeps only its
  // standard streams.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  // Built before fork: the child only calls async-signal-safe functions.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    // Runs before execv, so a relative binary path is looked up from dir.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  // The parent's write ends must go, or the reads below would never see end of stream.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return r;
  }
  bool out_open = true, err_open = true;
  // Both pipes are served together; reading one to its end first could deadlock with a child
  // blocked on the other.
  while (out_open || err_open) {
    // A finished stream is left out (a negative descriptor is ignored).
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0},
                     {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)))
      drain(out_pipe[0], &r.out, &out_open);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
      drain(err_pipe[0], &r.err, &err_open);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {}
  if (WIFEXITED(ws)) {
    r.exited = true;
    r.status = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    r.signal = WTERMSIG(ws);
  }
  return r;
}

tw_run_result tw_run_binary(const std::vector<std::string>& args, const std::string& dir) {
  return tw_run_program(TW_BINARY_PATH, args, dir);
}

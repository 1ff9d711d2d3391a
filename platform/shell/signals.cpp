/*
 * Turns SIGTERM and SIGINT into a call of the latest quit callback on an ordinary thread. The
 * handler writes one byte to a pipe, and a detached thread blocked on the other end wakes and runs
 * the callback.
 */
#include "platform/shell/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "base/guard.h"

namespace corvanta::shell {

namespace {

int g_pipe[2] = {-1, -1};
std::mutex g_mu;
std::function<void()>* g_quit = nullptr;

void on_signal(int sig) {
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void quit_on_signals(std::function<void()> quit) {
  static std::once_flag once;
  {
    std::lock_guard lk(g_mu);
    delete g_quit;
    g_quit = new std::function<void()>(std::move(quit));
  }
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
      guard::run("shell", [] {
        for (;;) {
          unsigned char b;
          ssize_t n = ::read(g_pipe[0], &b, 1);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return;
          // Copied under the lock but called after its release, so the callback may itself call
          // quit_on_signals without deadlock.
          std::function<void()> fn;
          {
            std::lock_guard lk(g_mu);
            if (g_quit) fn = *g_quit;
          }
          if (fn) fn();
        }
      });
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  });
}

}  // namespace corvanta::shell

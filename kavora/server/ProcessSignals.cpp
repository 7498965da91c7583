/*
 * Turns process signals into callbacks on the io_context. Defer blocks them in the calling thread;
 * the constructor arms both waits, then unblocks. Each wait takes one signal and must be armed
 * again to catch another, and stopRequested_ tells the first stop signal from a later one.
 */
#include <kavora/server/ProcessSignals.h>

#include <kavora/base/Logger.h>

#include <pthread.h>
#include <signal.h>

#include <utility>

namespace kavora::server {

namespace {

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void ProcessSignals::Defer() {
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ProcessSignals::ProcessSignals(boost::asio::io_context& io, std::function<bool()> onStop,
                               std::function<void()> onStopNow, std::function<void()> onReload)
    : stop_(io, SIGTERM, SIGINT),
      reload_(io, SIGHUP),
      onStop_(std::move(onStop)),
      onStopNow_(std::move(onStopNow)),
      onReload_(std::move(onReload)) {
  AwaitStop();
  AwaitReload();
  // Unblocking comes last: a signal held since Defer is delivered here, and without the signal
  // sets already registered it would take its default action and end the process.
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void ProcessSignals::AwaitStop() {
  stop_.async_wait([this](const boost::system::error_code& error, int signal) {
    // Destroying the set ends the wait with an error, so this returns before touching members that
    // may be gone.
    if (error) return;
    const char* name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    const bool first = !stopRequested_;
    stopRequested_ = true;
    if (first) {
      base::LogInfo("Signal %s: stopping", name);
      if (onStop_()) {
        AwaitStop();
        return;
      }
    } else {
      base::LogInfo("Signal %s during the stop's grace: stopping at once", name);
    }
    // Back to the default action: a further signal while the server tears
    // down ends the process at once.
    boost::system::error_code ignored;
    stop_.clear(ignored);
    if (!first) onStopNow_();
  });
}

void ProcessSignals::AwaitReload() {
  reload_.async_wait([this](const boost::system::error_code& error, int) {
    if (error) return;
    onReload_();
    AwaitReload();
  });
}

}  // namespace kavora::server

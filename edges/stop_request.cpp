// Stop requests: a count raised by a signal handler and a pipe that wakes the
// machine's idle wait, turned into the program's stop key by a device the
// machine polls.
#include "edges/stop_request.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace pc::host {

namespace {

// Requests are counted; the device acts on each new one. The wake-up pipe is
// read only when a request came, so the polls of a busy door cost no system
// call.
volatile sig_atomic_t g_requests = 0;
volatile sig_atomic_t g_signal = 0;
int g_wakeRead = -1, g_wakeWrite = -1;

void OnStopSignal(int sig) {
  int saved = errno;  // the interrupted code may be about to read it
  RequestStop(sig);
  errno = saved;
}

class StopDevice final : public TimedDevice {
 public:
  StopDevice(Machine& m, BiosKey key) : machine_(m), key_(key) {}
  DeviceHandle listed;  // on the machine while the device lives

  void Advance(uint64_t) override {
    if (machine_.HostHeld()) return;  // the request came after the ticks being caught up
    sig_atomic_t requests = g_requests;
    if (requests == seen_) return;
    if (g_wakeRead >= 0) {
      char drain[64];
      while (read(g_wakeRead, drain, sizeof drain) > 0) {
      }
    }
    // A full keyboard buffer keeps the request for the next look: a stop is
    // never lost because the program stopped reading its keys.
    if (machine_.PushKey(key_.ascii, key_.scan)) seen_ = requests;
  }
  uint64_t NextEventNs() override { return UINT64_MAX; }
  void PollFds(std::vector<int>& fds) override {
    if (g_wakeRead >= 0) fds.push_back(g_wakeRead);
  }

 private:
  Machine& machine_;
  BiosKey key_;
  sig_atomic_t seen_ = g_requests;
};

}  // namespace

int StopSignal() { return g_signal; }

void RequestStop(int signal) {
  if (signal != 0) g_signal = signal;
  if (g_wakeWrite >= 0) {
    char byte = 1;
    ssize_t ignored = write(g_wakeWrite, &byte, 1);  // a full pipe already wakes the wait
    (void)ignored;
  }
  g_requests = sig_atomic_t(g_requests + 1);
}

std::unique_ptr<TimedDevice> InstallStopRequests(Machine& machine, BiosKey stopKey) {
  if (g_wakeRead < 0) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
      g_wakeRead = fds[0];
      g_wakeWrite = fds[1];
    }
  }
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) sigaction(sig, &sa, nullptr);
  auto device = std::make_unique<StopDevice>(machine, stopKey);
  device->listed = machine.AddTimed(device.get());
  return device;
}

}  // namespace pc::host

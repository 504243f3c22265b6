// Stop requests: a count raised by a signal handler and a pipe that wakes the
// machine's idle wait, turned into the program's stop key by a device the
// machine polls.
#include "edges/stop_request.h"

#include "edges/signal_wake.h"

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
SignalWake g_wake;
int g_wakeWrite = -1;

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
    g_wake.Drain();
    // A full keyboard buffer keeps the request for the next look: a stop is
    // never lost because the program stopped reading its keys.
    if (machine_.PushKey(key_.ascii, key_.scan)) seen_ = requests;
  }
  uint64_t NextEventNs() override { return UINT64_MAX; }
  void PollFds(std::vector<int>& fds) override {
    if (g_wake.IsOpen()) fds.push_back(g_wake.ReadFd());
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
  SignalWake::Notify(g_wakeWrite);
  g_requests = sig_atomic_t(g_requests + 1);
}

std::unique_ptr<TimedDevice> InstallStopRequests(Machine& machine, BiosKey stopKey) {
  if (!g_wake.IsOpen() && g_wake.Open()) g_wakeWrite = g_wake.WriteFd();
  // The device takes the count as it stands before the handlers are in:
  // a signal that comes the moment they are is a new request, not one the
  // device counts as already seen (and the program would never be asked).
  auto device = std::make_unique<StopDevice>(machine, stopKey);
  device->listed = machine.AddTimed(device.get());
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) CatchSignal(sig, OnStopSignal, true);
  return device;
}

}  // namespace pc::host

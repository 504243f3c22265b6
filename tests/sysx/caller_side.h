// A caller's process in a test of a way in: the way in's Open and then the
// process's waits, in which the stream's pump takes its steps, on a thread
// of their own, while the test plays the caller and the door.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "bbs/ways_in/transport.h"
#include "bbs/ways_in/transport_pump.h"

namespace sysx_test {

class CallerSide {
 public:
  using Opener = std::function<std::unique_ptr<sysx::CallerStream>()>;
  explicit CallerSide(Opener open) : letGo_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::thread([this, open = std::move(open)] { Run(open); });
  }
  ~CallerSide() {
    LetGo();
    Join();
    ::close(letGo_);
  }
  CallerSide(const CallerSide&) = delete;
  CallerSide& operator=(const CallerSide&) = delete;

  // The stream Open gave (nullptr for none), once Open has returned; it is
  // the thread's until LetGo.
  sysx::CallerStream* Stream() {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
    return stream_.get();
  }
  // As the caller's process does at the end of the call: the stream's
  // descriptor closed and the stream gone (the pump's grace), on the
  // thread; Join waits for it.
  void LetGo() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(letGo_, &one, sizeof one);
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(const Opener& open) {
    std::unique_ptr<sysx::CallerStream> stream = open();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stream_ = std::move(stream);
      open_ = true;
    }
    opened_.notify_all();
    for (pollfd p{letGo_, POLLIN, 0}; sysx::PollWithPump(&p, 1, -1) <= 0;) {
    }
    if (stream_) stream_->Hangup();
    stream_.reset();
  }

  int letGo_;
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  std::unique_ptr<sysx::CallerStream> stream_;
  std::thread thread_;
};

}  // namespace sysx_test

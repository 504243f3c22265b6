// A caller's line on a terminal device: a serial port with a modem, or a
// pseudo-terminal. The UART's divisor and line control set the device's
// speed and format; DTR and RTS drive its modem lines, and DCD, CTS and DSR
// come from them. A device without modem lines (a pseudo-terminal) has
// carrier until it hangs up.
#pragma once

#include <termios.h>

#include <memory>
#include <string>

#include "edges/line_stream.h"

namespace pc::host {

class TtyLine : public StreamLine {
 public:
  // Opens a device by path and makes it raw.
  static std::unique_ptr<TtyLine> Open(const std::string& path, std::string& error);
  // Takes over an inherited terminal descriptor; its settings are put back
  // when the line is destroyed.
  static std::unique_ptr<TtyLine> Adopt(int fd, std::string& error);
  ~TtyLine() override;

  bool Dcd() override;
  bool Cts() override;
  bool Dsr() override;
  bool Ri() override;
  void SetModemControl(bool dtr, bool rts) override;
  void SetLineFormat(uint32_t baud, uint8_t lcr) override;
  void SendBreak() override;
  void Pump(uint64_t nowNs) override;

  bool HasModemLines() const { return modemLines_; }
  // The termios speed closest to a line speed in bits per second.
  static speed_t NearestSpeed(uint32_t baud, uint32_t* chosenBaud = nullptr);
  // Data bits, parity, stop bits and speed of a UART line control value
  // (baud 0 keeps the speed). Pseudo-terminals keep only the speed.
  static void ApplyLineFormat(termios& t, uint32_t baud, uint8_t lcr);

  // Bytes the device still holds to send (TIOCOUTQ); 0 when it cannot tell.
  using QueuedOutput = int (*)(int fd);
  static int DeviceQueuedOutput(int fd);
  // Waits while the device sends what it holds, as a drain would, but never
  // for ever: output that stands still for stallNs (a far end that holds
  // flow control or stopped reading) or is not all gone after mostNs is
  // thrown away. True when it all went.
  static bool DrainOutput(int fd, uint64_t stallNs, uint64_t mostNs, QueuedOutput queued = DeviceQueuedOutput);
  // What the line's end waits for its last bytes at most.
  static constexpr uint64_t kDrainStallNs = 1000000000;
  static constexpr uint64_t kDrainMostNs = 5000000000;

 private:
  explicit TtyLine(UniqueFd fd);
  bool MakeRaw(std::string& error);
  void ReadModemStatus();

  termios saved_{};
  bool restoreOnClose_ = false;
  int savedFlags_ = 0;
  bool modemLines_ = false;
  int modemBits_ = 0;
  uint64_t statusReadNs_ = 0;
  bool haveFormat_ = false;
  uint32_t baud_ = 0;
  uint8_t format_ = 0;  // line control without the divisor-latch and break bits
  bool breakOn_ = false;
  bool controlSeen_ = false;  // DTR and RTS as last reported by the UART
  bool dtr_ = false, rts_ = false;
  uint64_t breakEndNs_ = 0;
  uint64_t lastPumpNs_ = 0;
};

}  // namespace pc::host

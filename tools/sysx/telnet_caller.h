// One telnet caller at the BBS's front door: the option negotiation, the
// terminal type, reading a line with simple editing, and writing text. Built
// on libtelnet; the socket stays blocking, every wait is a poll with a
// deadline.
#pragma once

#include <cstddef>  // libtelnet.h uses size_t without including it
#include <libtelnet.h>

#include <csignal>
#include <string>

#include "platform/host/cp437_utf8.h"
#include "tools/sysx/charset.h"

namespace sysx {

class TelnetCaller {
 public:
  // stop: set by a signal handler when the board is closing; every wait
  // returns early when it is set. wakeFd (or -1): the read end of a pipe
  // that the same handler writes to, so no wait can miss the signal.
  TelnetCaller(int fd, volatile std::sig_atomic_t* stop, int wakeFd = -1);
  ~TelnetCaller();
  TelnetCaller(const TelnetCaller&) = delete;
  TelnetCaller& operator=(const TelnetCaller&) = delete;

  // A plain byte stream from now on: no telnet commands either way (a way
  // in that speaks a protocol of its own has done the opening).
  void UsePlainStream() { plain_ = true; }

  // Offers to echo and to suppress go-ahead, asks for binary both ways and
  // for the terminal type. Returns at once.
  void Negotiate();
  // Waits up to timeoutMs for the terminal type (or a refusal of it).
  // Returns the name the client gave, "" when it gave none.
  std::string WaitTerminalType(int timeoutMs);

  // Waits up to timeoutMs for the environment the client offered to tell
  // (NEW-ENVIRON); returns at once when it offered none or has told it.
  ClientEnvironment WaitEnvironment(int timeoutMs);

  // The characters of the caller's terminal from now on: what ReadLine
  // takes and echoes, and what SendCp437 sends. Code page 437 until told.
  void UseCharset(Charset charset);
  Charset charset() const { return charset_; }

  // Sends text as is (a 0xFF is doubled, as telnet needs).
  void Send(const std::string& text);
  // Sends a code page 437 text in the caller's characters.
  void SendCp437(const std::string& text);
  // Reads a line in code page 437: printable ASCII and the letters and
  // signs of 80h-FEh (bytes in `refused` not taken; a UTF-8 caller's
  // characters are turned into code page 437 as they come in),
  // at most maxLength characters, Backspace/Delete erase, Ctrl-U and Ctrl-X
  // erase the line, Enter ends it. Echoes unless the client said it echoes
  // itself. False when the caller hung up, went idleMs without a key, or
  // the board is closing.
  bool ReadLine(std::string& line, size_t maxLength, int idleMs, const std::string& refused);
  // Takes what the client still sends for up to ms (an LF after a CR, late
  // replies to the negotiation) so none of it reaches the next reader.
  void Settle(int ms);

  // A time after which every wait ends and the caller counts as gone, in
  // CLOCK_MONOTONIC milliseconds (0: none): the login time-out, counted from
  // the connection however often the caller sends a byte.
  void SetDeadline(long long atMs) { deadline_ = atMs; }
  bool PastDeadline() const;
  // A caller who takes nothing for this long while text waits to go out is
  // let go, so no send can hold the process.
  static constexpr int kSendLimitMs = 10000;
  // Input kept before it is read; what a caller sends beyond it is dropped.
  static constexpr size_t kInputLimit = 4096;

  bool Connected() const { return connected_; }
  // Sends what is left and closes gently: no reset that could throw away
  // the last text before the caller read it.
  void Hangup();

 private:
  static void OnEvent(telnet_t* t, telnet_event_t* ev, void* self);
  // One poll and read; false on timeout, hang-up or stop.
  bool Pump(int timeoutMs);
  void SendRaw(const char* data, size_t size);
  // What the caller typed, into input_ in code page 437.
  void TakeInput(const char* data, size_t size);
  // One character of a line as the caller's terminal shows it.
  void AppendEcho(std::string& echo, unsigned char c) const;
  // Asks for every variable the client will tell.
  void RequestEnvironment();
  void TakeEnvironment(const telnet_environ_t* values, size_t count);

  int fd_;
  int wakeFd_;
  volatile std::sig_atomic_t* stop_;
  telnet_t* telnet_ = nullptr;
  bool connected_ = true;
  bool plain_ = false;
  std::string input_;
  std::string terminalType_;
  bool terminalTypeDone_ = false;
  bool clientEchoes_ = false;
  bool skipLineFeed_ = false;
  long long deadline_ = 0;
  Charset charset_ = Charset::Cp437;
  pc::host::Utf8Decoder decoder_;
  ClientEnvironment environment_;
  bool environmentAsked_ = false, environmentDone_ = false;
};

// True for terminal types that show ANSI colour and cursor sequences.
bool IsAnsiTerminal(const std::string& terminalType);

}  // namespace sysx

// One caller at the BBS's front door: the option negotiation, the terminal
// type, reading a line with simple editing, and writing text. Over telnet it
// speaks through the door's own telnet codec; over a plain byte stream (a
// way in that has done its own opening) it reads and writes bytes as they
// are. The socket stays blocking, every wait is a poll with a deadline.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "edges/cp437_utf8.h"
#include "edges/line_telnet.h"
#include "bbs/serve/charset.h"
#include "edges/unique_fd.h"

namespace sysx {

class TelnetCaller {
 public:
  // Telnet: commands taken out and answered, a 255 doubled. Raw: a plain
  // byte stream, nothing negotiated, every byte the caller's.
  enum class Framing { Telnet, Raw };

  // fd: the caller's socket, the telnet caller's own from now on (Hangup
  // closes it, gently). stop: set by a signal handler when the board is
  // closing; every wait returns early when it is set. wakeFd (or -1): the
  // read end of a pipe that the same handler writes to, so no wait can
  // miss the signal.
  TelnetCaller(pc::host::UniqueFd fd, volatile std::sig_atomic_t* stop, int wakeFd = -1,
               Framing framing = Framing::Telnet);
  ~TelnetCaller() = default;
  TelnetCaller(const TelnetCaller&) = delete;
  TelnetCaller& operator=(const TelnetCaller&) = delete;

  // A plain byte stream from now on, as the Raw framing: no telnet commands
  // either way (a way in that speaks a protocol of its own has done the
  // opening), nothing to wait for.
  void UsePlainStream() { telnet_ = false; }

  // Offers to echo and to suppress go-ahead, asks for binary both ways, for
  // the terminal type, the client's environment and its window, and with
  // askCharset for its character set. Returns at once. A raw caller is not
  // negotiated with.
  void Negotiate(bool askCharset = true);
  // Waits up to timeoutMs for the client's list of terminal types to end
  // (or a refusal of it). Returns its terminal among them (PickTerminalType),
  // "" when it gave none (at once for a raw caller).
  std::string WaitTerminalType(int timeoutMs);
  // All the names it gave, and the bits of its "MTTS n" (-1: none).
  const std::vector<std::string>& TerminalTypes() const { return query_.TerminalTypes(); }
  int MttsFlags() const { return query_.MttsFlags(); }
  // The window the client told (NAWS), 0x0 while it told none.
  int WindowColumns() const { return query_.Columns(); }
  int WindowRows() const { return query_.Rows(); }
  // Waits for the answer to the CHARSET request, as WaitEnvironment waits,
  // where the client agreed to one; the character set it agreed to, if any.
  std::optional<Charset> WaitCharset(int timeoutMs);

  // Waits for the environment the client offered to tell (NEW-ENVIRON):
  // until the deadline once it said it will (timeoutMs when there is no
  // deadline); returns at once when it offered none or has told it.
  ClientEnvironment WaitEnvironment(int timeoutMs);

  // The characters of the caller's terminal from now on: what ReadLine
  // takes and echoes, and what SendCp437 sends. Code page 437 until told.
  void UseCharset(Charset charset);
  Charset charset() const { return charset_; }
  // For a caller in code page 437 only for want of a word from its client:
  // a line it types that is well-formed UTF-8 with a character beyond ASCII
  // is read as UTF-8, and the caller's characters are UTF-8 from then on. A
  // line typed in code page 437 seldom reads so: it takes a box or Greek
  // letter followed by the right accented ones.
  void DetectUtf8() { detectUtf8_ = true; }

  // Sends text as is (over telnet a 0xFF is doubled, as telnet needs).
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
  // The bytes the caller sent for the characters of the last line read,
  // its edits applied: UTF-8 from a UTF-8 caller, whatever its characters
  // were, even those code page 437 lacks.
  const std::string& LineTyped() const { return typed_; }
  // Takes what the client still owes (the LF or NUL a telnet client sends
  // after the Enter that ended the last line, its answers to the
  // negotiation), waiting for those alone and for up to ms, and what else it
  // has sent by then, so none of it reaches the next reader.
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
  // The editing of the line ReadLine reads.
  class LineEdit;
  // One poll and read; false on timeout, hang-up or stop.
  bool Pump(int timeoutMs);
  void SendRaw(const char* data, size_t size);
  void SendRaw(const std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) SendRaw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // What the caller typed, into input_ as it came.
  void TakeInput(const char* data, size_t size);
  // One character of a line as the caller's terminal shows it.
  void AppendEcho(std::string& echo, unsigned char c) const;
  // Pumps until done() or timeoutMs, the deadline, a hang-up or the stop.
  template <typename Done>
  void WaitUntil(int timeoutMs, Done done);
  // timeoutMs, or what is left of the login once the client said it will
  // tell.
  int UntilDeadlineOnceSaid(bool said, int timeoutMs) const;

  pc::host::UniqueFd fd_;
  int wakeFd_;
  volatile std::sig_atomic_t* stop_;
  bool telnet_;
  pc::host::TelnetCodec codec_;
  pc::host::TerminalQuery query_{codec_};
  bool connected_ = true;
  std::string input_;
  bool skipLineFeed_ = false;
  long long deadline_ = 0;
  Charset charset_ = Charset::Cp437;
  bool detectUtf8_ = false;
  pc::host::Utf8Decoder decoder_;
  std::string typed_;
};

// True for terminal types that show ANSI colour and cursor sequences.
bool IsAnsiTerminal(const std::string& terminalType);
// The caller's terminal among the names its client gave: the first that
// shows ANSI (a client that names itself first, "TINTIN++", names its
// terminal next), else the first that is not an "MTTS n"; "" for none.
std::string PickTerminalType(const std::vector<std::string>& names);

}  // namespace sysx

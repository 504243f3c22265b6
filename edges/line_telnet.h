// The one telnet codec of the system: the door's ",telnet" lines and sysx
// serve's front door both speak through it.
//
// It takes the commands out of what the peer sends, doubles a 255 we send,
// reads CR NUL as CR, and keeps an option table by the Q method of RFC 1143:
// each option has a state for our side (we WILL) and one for the peer's (it
// WILL, we DO), an option is on only when both parties said so, and no
// exchange of requests can loop. An option is switched on only where the
// party using the codec agreed to it (Accept or Request): whatever else the
// peer asks for or offers is refused, each refusal once, so a flood of
// requests is never answered in kind. A subnegotiation is passed on only for
// an option that is on, and only up to kSubnegotiationLimit bytes; the rest
// of a longer one is dropped up to its IAC SE.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace pc::host {

namespace telnet {
constexpr uint8_t kIac = 255;  // interpret as command
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;  // subnegotiation begins
constexpr uint8_t kSe = 240;  // subnegotiation ends

// The options we speak of.
constexpr uint8_t kBinary = 0;
constexpr uint8_t kEcho = 1;
constexpr uint8_t kSuppressGoAhead = 3;
constexpr uint8_t kTerminalType = 24;
constexpr uint8_t kWindowSize = 31;
constexpr uint8_t kNewEnviron = 39;
constexpr uint8_t kCharset = 42;
constexpr uint8_t kCompress2 = 86;

// The first byte of a TERMINAL-TYPE or NEW-ENVIRON subnegotiation.
constexpr uint8_t kSubIs = 0;
constexpr uint8_t kSubSend = 1;
constexpr uint8_t kSubInfo = 2;
// The separators of NEW-ENVIRON's list.
constexpr uint8_t kEnvVar = 0;
constexpr uint8_t kEnvValue = 1;
constexpr uint8_t kEnvEsc = 2;
constexpr uint8_t kEnvUserVar = 3;
// The first byte of a CHARSET subnegotiation.
constexpr uint8_t kCharsetRequest = 1;
constexpr uint8_t kCharsetAccepted = 2;
constexpr uint8_t kCharsetRejected = 3;
constexpr uint8_t kCharsetTtableIs = 4;
constexpr uint8_t kCharsetTtableRejected = 5;
// The bits of the "MTTS n" a MUD client gives as its last terminal type.
constexpr int kMttsAnsi = 1;
constexpr int kMttsUtf8 = 4;
}  // namespace telnet

class TelnetCodec {
 public:
  // Whose side of an option: ours (we WILL or WONT it) or the peer's (we
  // DO or DONT it).
  enum class Side : uint8_t { Ours, Theirs };

  // Told what the peer's bytes changed. Each call may add bytes for the
  // peer to wire (through the codec's Encode and Subnegotiate).
  class Listener {
   public:
    virtual ~Listener() = default;
    // An option came on (both said so) or went off (either refused).
    virtual void OptionChanged(Side side, uint8_t option, bool on, std::vector<uint8_t>& wire) = 0;
    // A subnegotiation for an option that is on: its bytes after the
    // option, unescaped; cut when it was longer than the limit.
    virtual void Subnegotiation(uint8_t option, const std::vector<uint8_t>& data, bool cut,
                                std::vector<uint8_t>& wire) = 0;
  };

  static constexpr size_t kSubnegotiationLimit = 1024;

  // A codec that agrees to nothing: every request of the peer is refused.
  TelnetCodec() = default;

  void SetListener(Listener* listener) { listener_ = listener; }
  // Agrees to the option on that side when the peer asks (DO for ours,
  // WILL for theirs), without asking for it.
  void Accept(Side side, uint8_t option);
  // Asks for the option on that side (WILL or DO), agreeing to it. Asking
  // again, or for an option already on, sends nothing.
  void Request(Side side, uint8_t option, std::vector<uint8_t>& wire);
  // Asks for the option to go off on that side (WONT or DONT) and agrees to
  // it no longer.
  void Disable(Side side, uint8_t option, std::vector<uint8_t>& wire);
  // True when both parties said so.
  bool On(Side side, uint8_t option) const;
  // True while a request of ours (either side, any option) has had no answer.
  bool AwaitingAnswer() const;

  // Bytes from the peer, in pieces of any size: its data goes to keys, our
  // answers to wire. A command split between two calls is kept.
  void Decode(const uint8_t* data, size_t size, std::deque<uint8_t>& keys, std::vector<uint8_t>& wire);
  // One byte for the peer, escaped as the protocol wants, onto wire.
  static void Encode(uint8_t byte, std::vector<uint8_t>& wire);
  static void Encode(const uint8_t* data, size_t size, std::vector<uint8_t>& wire);
  // IAC SB option data IAC SE, the data escaped.
  static void Subnegotiate(uint8_t option, const std::vector<uint8_t>& data, std::vector<uint8_t>& wire);

 private:
  // RFC 1143's states of one side of one option; the queue bit says that
  // the opposite of a pending request was asked for meanwhile.
  enum class Q : uint8_t { No, Yes, WantNo, WantYes };
  struct OptionState {
    Q q = Q::No;
    bool opposite = false;  // the queue bit
    bool agreed = false;    // we agree to it on this side
    bool refused = false;   // a refusal of the peer's request was sent already
  };

  void Key(uint8_t byte, std::deque<uint8_t>& keys);
  // WILL, WONT, DO or DONT from the peer.
  void Received(uint8_t verb, uint8_t option, std::vector<uint8_t>& wire);
  void Changed(Side side, uint8_t option, bool on, std::vector<uint8_t>& wire);
  void EndSubnegotiation(std::vector<uint8_t>& wire);
  OptionState& State(Side side, uint8_t option) { return options_[side == Side::Ours ? 0 : 1][option]; }
  const OptionState& State(Side side, uint8_t option) const { return options_[side == Side::Ours ? 0 : 1][option]; }

  enum class Read : uint8_t {
    Data,       // plain bytes
    Iac,        // after IAC: a command follows
    Option,     // the option byte after WILL, WONT, DO or DONT
    SubOption,  // the option byte after IAC SB
    Sub,        // inside IAC SB ... IAC SE
    SubIac,     // IAC inside a subnegotiation
  };
  Read read_ = Read::Data;
  uint8_t verb_ = 0;         // WILL, WONT, DO or DONT, while in Option
  bool afterCr_ = false;     // CR NUL is the peer's CR
  uint8_t subOption_ = 0;    // the option of the open subnegotiation
  bool subKnown_ = false;    // its option byte was read
  bool subCut_ = false;      // it went past the limit
  std::vector<uint8_t> sub_;  // its bytes so far, at most the limit
  std::array<std::array<OptionState, 256>, 2> options_{};
  Listener* listener_ = nullptr;
};

// What a BBS asks a caller's telnet client about its terminal, on the codec
// given (and its listener from then on): the terminal type, asked again and
// again until the list repeats, since today's clients name themselves first
// ("TINTIN++"), then their terminal, then the MUD clients' "MTTS n"; the
// client's environment (NEW-ENVIRON); its window (NAWS), as often as it
// tells; and the character set (CHARSET), UTF-8 or code page 437. Each by
// the codec's Q method, so an option comes on only where the client agreed.
class TerminalQuery : private TelnetCodec::Listener {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;
  enum class Characters : uint8_t { NotTold, Utf8, Cp437 };

  // The most terminal types asked for, and environment variables kept.
  static constexpr size_t kTerminalTypeLimit = 8;
  static constexpr size_t kEnvironmentLimit = 64;
  // The client's CHARSET subnegotiations answered at most: a flood of
  // requests is not answered in kind.
  static constexpr int kCharsetAnswerLimit = 4;

  explicit TerminalQuery(TelnetCodec& codec);

  // Offers to echo and to suppress go-ahead, asks for binary both ways, for
  // the terminal type, the environment and the window; and, with
  // askCharset, offers CHARSET both ways.
  void Open(bool askCharset, std::vector<uint8_t>& wire);

  // The client said it echoes what it sends (it refused our echo).
  bool ClientEchoes() const { return clientEchoes_; }

  // The names the client gave, in its order, each once; done when it
  // repeated one, refused, or gave one no terminal has (too long, empty).
  const std::vector<std::string>& TerminalTypes() const { return types_; }
  bool TerminalTypesDone() const { return typesDone_; }
  // The bits of its "MTTS n", or -1 when it gave none.
  int MttsFlags() const { return mtts_; }

  // The variables the client told; coming while it agreed to tell and
  // has not yet.
  const Environment& environment() const { return environment_; }
  bool EnvironmentComing() const { return environmentAsked_ && !environmentDone_; }

  // The window as last told, 0x0 until then.
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }

  // The character set the client accepted or asked for; coming while our
  // request waits for its answer.
  Characters CharsetAgreed() const { return charset_; }
  bool CharsetComing() const { return charsetRequested_; }

 private:
  void OptionChanged(TelnetCodec::Side side, uint8_t option, bool on, std::vector<uint8_t>& wire) override;
  void Subnegotiation(uint8_t option, const std::vector<uint8_t>& data, bool cut,
                      std::vector<uint8_t>& wire) override;
  void TakeTerminalType(const std::vector<uint8_t>& data, bool cut, std::vector<uint8_t>& wire);
  void TakeEnvironment(const uint8_t* data, size_t size, bool cut);
  void TakeCharset(const std::vector<uint8_t>& data, std::vector<uint8_t>& wire);

  TelnetCodec& codec_;
  bool clientEchoes_ = false;
  std::vector<std::string> types_;
  bool typesDone_ = false;
  int mtts_ = -1;
  Environment environment_;
  bool environmentAsked_ = false, environmentDone_ = false;
  int columns_ = 0, rows_ = 0;
  Characters charset_ = Characters::NotTold;
  bool charsetRequested_ = false;  // our REQUEST awaits its answer
  int charsetAnswers_ = 0;
};

// Which character set a CHARSET list names, preferring UTF-8: the list as
// RFC 2066 writes it, its separator first ("[TTABLE]" and its version
// byte, when there, left out).
TerminalQuery::Characters PickCharset(const std::vector<uint8_t>& list, std::string& named);

}  // namespace pc::host

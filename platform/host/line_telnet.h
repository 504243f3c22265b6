// The telnet layer of a line that ends in ",telnet". The door is a plain
// serial program: it negotiates nothing. What the caller's telnet client
// sends besides keys is taken out of the stream; where the client asks us to
// enable an option, or offers one, we refuse once, as a telnet party must.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace pc::host {

class TelnetCodec {
 public:
  // Bytes from the caller, in pieces of any size: the keys are appended to
  // keys, our answers to wire. A command split between two calls is kept.
  void Decode(const uint8_t* data, size_t size, std::deque<uint8_t>& keys, std::vector<uint8_t>& wire);
  // One byte for the caller, escaped as the protocol wants, onto wire.
  void Encode(uint8_t byte, std::vector<uint8_t>& wire);

 private:
  void Key(uint8_t byte, std::deque<uint8_t>& keys);
  void Answer(uint8_t verb, uint8_t option, std::vector<uint8_t>& wire);

  enum class State : uint8_t {
    Data,    // plain bytes
    Iac,     // after IAC: a command follows
    Option,  // the option byte after WILL, WONT, DO or DONT
    Sub,     // inside IAC SB ... IAC SE: dropped whole
    SubIac,  // IAC inside a subnegotiation
  };
  State state_ = State::Data;
  uint8_t verb_ = 0;                      // WILL, WONT, DO or DONT, while in Option
  bool afterCr_ = false;                  // CR NUL is the caller's CR
  std::bitset<256> saidWont_, saidDont_;  // refusals already sent
};

}  // namespace pc::host

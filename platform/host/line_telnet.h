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

struct telnet_t;
union telnet_event_t;

namespace pc::host {

class TelnetCodec {
 public:
  TelnetCodec();
  ~TelnetCodec();
  TelnetCodec(const TelnetCodec&) = delete;
  TelnetCodec& operator=(const TelnetCodec&) = delete;

  // Bytes from the caller: keys are appended to keys, our answers to wire.
  void Decode(const uint8_t* data, size_t size, std::deque<uint8_t>& keys, std::vector<uint8_t>& wire);
  // One byte for the caller, escaped as the protocol wants, onto wire.
  void Encode(uint8_t byte, std::vector<uint8_t>& wire);

 private:
  static void OnEvent(telnet_t* telnet, telnet_event_t* event, void* self);
  void Pass(const uint8_t* data, size_t size);
  void Data(const char* data, size_t size);
  void Refuse(unsigned char answer, unsigned char option);

  // Subnegotiations are dropped here, before the protocol library sees them:
  // the library would act on some of them (a compression marker would make
  // it inflate the caller's keys), and we support no option they could be for.
  enum class Frame : uint8_t {
    Data,     // plain bytes
    Iac,      // IAC held back until we know whether SB follows
    Option,   // the option byte of WILL/WONT/DO/DONT
    Sub,      // inside IAC SB ... (dropped)
    SubIac,   // IAC inside a subnegotiation
  };
  Frame frame_ = Frame::Data;

  telnet_t* telnet_ = nullptr;
  std::deque<uint8_t>* keys_ = nullptr;
  std::vector<uint8_t>* wire_ = nullptr;
  bool afterCr_ = false;              // CR NUL is the caller's CR
  std::bitset<256> saidWont_, saidDont_;  // refusals already sent
};

}  // namespace pc::host

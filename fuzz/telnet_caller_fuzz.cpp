// sysx serve's caller at the front door: any bytes from the client, through
// the negotiation, the terminal type and the name prompt. The name taken is
// at most the field, printable in code page 437, without "@"; the input
// kept stays bounded.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "bbs/serve/charset.h"
#include "bbs/basics.h"
#include "bbs/ways_in/telnet_caller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int big = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  // The client's bytes, then the end of what it sends; its side stays open
  // to take the answers.
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(sv[1], data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  ::shutdown(sv[1], SHUT_WR);
  ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
  volatile std::sig_atomic_t stop = 0;
  {
    sysx::TelnetCaller caller(pc::host::UniqueFd(sv[0]), &stop, -1);
    caller.SetDeadline(sysx::MonotonicNowMs() + 2000);
    caller.Negotiate();
    caller.WaitTerminalType(20);
    caller.WaitEnvironment(20);
    // The caller's characters: UTF-8 when the input's last byte is odd,
    // else code page 437 until a line reads as UTF-8.
    if (size > 0 && (data[size - 1] & 1)) caller.UseCharset(sysx::Charset::Utf8);
    else caller.DetectUtf8();
    caller.SendCp437("\xb0\xb1\xb2 Name: ");
    std::string line;
    for (int tries = 0; tries < 3; ++tries) {
      if (!caller.ReadLine(line, 30, 50, "@")) break;
      if (line.size() > 30 || line.find('@') != std::string::npos) __builtin_trap();
      // Code page 437's printable bytes: no control byte, DEL or FFh.
      for (unsigned char c : line)
        if (c < 0x20 || c == 0x7F || c == 0xFF) __builtin_trap();
      char drain[4096];
      while (::recv(sv[1], drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
    }
    caller.Settle(0);
    caller.Send("\r\nGoodbye.\r\n\xff");
    caller.Hangup();  // closes sv[0]
  }
  ::close(sv[1]);
  return 0;
}

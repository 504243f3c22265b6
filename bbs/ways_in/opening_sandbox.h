// The sandbox a caller's opening runs in, as sshd runs what a stranger
// reaches before login: the process can gain no privilege, and a
// system-call filter lets it do no more than an opening and its pump need
// (read and write the descriptors it has, poll, keep time, take memory,
// start threads, open files to read). It cannot write, rename or remove a
// file, run a program, start a process, open a network connection or send
// a signal to another process. Nothing lifts it; the process that enters
// it is the opening's alone.
#pragma once

#include <string>

namespace sysx {

// Enters the sandbox for the rest of this process's life. False with why
// when the kernel would not take it (the opening is then not made).
bool EnterOpeningSandbox(std::string& why);

}  // namespace sysx

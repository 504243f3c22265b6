// sysx: a stand-in for the System/X BBS. It writes and reads the BBS's three
// files (node configuration, drop file, last-call log) byte for byte as the
// door expects them, and hosts callers on every way in, running the door for
// each.
//
// Every command is a function of its arguments and two streams, so tests run
// them in-process; main() only passes argv through.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sysx {

// Exit codes of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // bad file, bad value, I/O failure
constexpr int kExitUsage = 2;   // bad command line

// A command that cannot go on throws this; RunSysx prints "sysx: <what>".
struct Failure : std::runtime_error {
  int code;
  Failure(const std::string& what, int exitCode = kExitFailed) : std::runtime_error(what), code(exitCode) {}
};
struct UsageFailure : Failure {
  explicit UsageFailure(const std::string& what) : Failure(what, kExitUsage) {}
};

// The whole program: args without argv[0].
int RunSysx(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

int CmdInit(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdShow(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdSet(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdAddCall(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdServe(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdAttach(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdConsole(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdNodes(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdBans(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// sysx nodes add DIR N and sysx init DIR --add-nodes N: N nodes more after
// the tree's highest, everything else in the tree kept as it is.
int AddNodes(const std::string& dir, int count, std::ostream& out);
int CmdDoor(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int CmdBoard(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sysx

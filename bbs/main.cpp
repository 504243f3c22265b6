// sysx: the stand-in for the System/X BBS (see sysx.h).
#include <iostream>
#include <string>
#include <vector>

#include "bbs/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "sysx " VISTORG_VERSION "\n";
    return 0;
  }
  return sysx::RunSysx(args, std::cout, std::cerr);
}

// sysx: the stand-in for the System/X BBS (see sysx.h).
#include <iostream>
#include <string>
#include <vector>

#include "tools/sysx/sysx.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return sysx::RunSysx(args, std::cout, std::cerr);
}

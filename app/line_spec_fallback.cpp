// Stand-in for the factory of the caller's line back-ends, so the program
// links while they are built; the real factory replaces it.
#include <memory>
#include <string>

#include "platform/line.h"

namespace pc::host {

__attribute__((weak)) std::unique_ptr<pc::LineEdge> OpenLineFromSpec(const std::string& spec,
                                                                     std::string& error) {
  (void)spec;
  error = "line back-ends are not built";
  return nullptr;
}

}  // namespace pc::host

// What sysx init writes into a new tree: each node's configuration and drop
// file, and the sample calls of the log.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bbs/tree/call_log.h"
#include "bbs/tree/tree_settings.h"
#include "records/bbs_records.h"

namespace sysx {

struct DropSample {
  std::string name, info;
  int32_t secondsLeft;
  int32_t baudRate;
  std::string termType;
  uint8_t localLogin;
};
std::array<uint8_t, door::kConfigSize> SampleConfig(int node);
std::array<uint8_t, door::kDropFileSize> SampleDropFile(int node);
std::vector<CallEntry> SampleCalls();
// A new tree's settings: a name and a welcome for the sysop to make their own.
TreeSettings SampleTreeSettings();

}  // namespace sysx

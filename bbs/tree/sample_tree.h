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
// A new node's configuration made like an existing one's (its colours and
// macros), with the new node's own drop-file directory and port; the
// sample's when like is no configuration.
std::array<uint8_t, door::kConfigSize> ConfigLike(const std::vector<uint8_t>& like, int node);
std::vector<CallEntry> SampleCalls();
// A new tree's settings: a name and a welcome for the sysop to make their own.
TreeSettings SampleTreeSettings();

}  // namespace sysx

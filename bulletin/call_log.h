// The BBS's last-call log as the bulletin reads it: opened once and read
// through, then one record per row, counted back from the end.
#pragma once

#include <cstdint>

#include "records/bbs_records.h"

namespace bulletin {

// The record buffer that OpenCallLog and ReadCallRow fill.
extern door::LastCallRecord callRecord;

// The number of whole records in the log opened by OpenCallLog.
int32_t CallCount();

// Reads the n-th most recent call (n from 1) into callRecord. A call the log
// does not hold stops the program with the run-time I/O error 100.
void ReadCallRow(int n);

}  // namespace bulletin

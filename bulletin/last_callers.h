// The door's own main flow: the last-callers bulletin.
#pragma once

#include <string>

namespace bulletin {

void ShowHeader();
void OpenCallLog();
void ShowCallerRow(int n);
// The rows of the ten most recent calls, or of as many as the log holds.
void ShowCallerRows();
void CutToWidth(const std::string& text, int width, void (*backspaceWriter)(const std::string&));
void ShowLegend();
// The whole program as DOS would run it: platform start, video, serial
// driver, door session, bulletin, shutdown.
void DoorProgram();

}  // namespace bulletin

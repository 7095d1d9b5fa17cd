// The life of the unit-wide trace file, driven by TComm32's OpenPort and
// ClosePort. Both raise EInOutError (with the errno) on failure.
#pragma once

#include <string>

// Creates the trace file anew under Name, emptying an existing file; a trace
// file still open from an earlier open is closed first.
void OpenTraceFile(const std::string& Name);
// Closes the trace file. Raises when no trace file is open, or when a line
// could not be written since it was opened.
void CloseTraceFile();

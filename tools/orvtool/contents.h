// File contents from and to files, or the standard streams for "-".
#pragma once

#include <string>

#include "base/secure.h"

namespace orv::tool {

// The whole of a file, or of standard input for "-".
Bytes ReadInput(const std::string& path);
// Writes to a file, or to standard output for "-".
void WriteOutput(const std::string& path, ByteView data);

}  // namespace orv::tool

// Files named on the desktop program's command line.
#pragma once

#include <string>
#include <vector>

namespace zorva::desktop {

// argv[1..argc) in order, each made absolute against the current directory and converted from
// UTF-8. Throws ConversionError for an argument that is empty or not valid UTF-8.
std::vector<std::wstring> CommandLineFiles(int argc, char** argv);

}  // namespace zorva::desktop

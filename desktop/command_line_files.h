// Files named on the desktop program's command line.
#pragma once

#include <string>
#include <vector>

namespace zorva::desktop {

// argv[1..argc) in order, as the bytes they are: no encoding is assumed and nothing is refused
// here. The selection makes them absolute and keeps each file once.
std::vector<std::string> CommandLineFiles(int argc, char** argv);

}  // namespace zorva::desktop

/*
 * Copies every argument after the program name into a list of byte strings.
 */
#include "desktop/command_line_files.h"

namespace zorva::desktop {

std::vector<std::string> CommandLineFiles(int argc, char** argv) {
  if (argc < 2) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace zorva::desktop

#include "desktop/command_line_files.h"

#include "storage/paths.h"
#include "text/wide_text.h"

namespace zorva::desktop {

std::vector<std::wstring> CommandLineFiles(int argc, char** argv) {
  std::vector<std::wstring> files;
  for (int i = 1; i < argc; ++i) files.push_back(BytesToWidePath(MakeAbsolutePath(argv[i])));
  return files;
}

}  // namespace zorva::desktop

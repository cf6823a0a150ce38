#include "desktop/command_line_files.h"

#include "storage/paths.h"

namespace zorva::desktop {

std::vector<std::wstring> CommandLineFiles(int argc, char** argv) {
  std::vector<std::wstring> files;
  for (int i = 1; i < argc; ++i) files.push_back(Utf8ToPath(MakeAbsolutePath(Utf8ToPath(argv[i]))));
  return files;
}

}  // namespace zorva::desktop

// Parsing of zorva-nsz-convert's arguments. Pure: no file-system access, no output.
#pragma once

#include <string>
#include <vector>

namespace zorva::cli {

struct CommandLine {
  std::string output_dir;           // empty: beside each source
  bool delete_sources = false;
  bool recursive = false;           // folders: their subfolders too
  bool verify = false;              // check each NSZ, write nothing
  bool quiet = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> files;   // files and folders as given, in order
};

// Empty error: parsed. Otherwise a one-line English usage error (the usage text follows it).
struct ParseResult {
  CommandLine command_line;
  std::string error;
};

ParseResult ParseCommandLine(const std::vector<std::string>& arguments);

}  // namespace zorva::cli

/*
 * Turns the argument list into a CommandLine in a single pass, returning as soon as an error text
 * is set. Any argument that does not start with '-', a bare "-", an empty string, or anything
 * after "--" is taken as a file. After the loop, combinations of options are checked.
 */
#include "cli/command_line.h"

namespace zorva::cli {

ParseResult ParseCommandLine(const std::vector<std::string>& arguments) {
  ParseResult result;
  CommandLine& line = result.command_line;
  bool options_ended = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (options_ended || argument.empty() || argument[0] != '-' || argument == "-") {
      line.files.push_back(argument);
    } else if (argument == "--") {
      options_ended = true;
    } else if (argument == "-o" || argument == "--output-dir") {
      // The next argument is taken as the folder even if it starts with '-'; only an empty one is
      // rejected.
      if (i + 1 >= arguments.size() || arguments[i + 1].empty()) {
        result.error = "option " + argument + " needs a folder";
        return result;
      }
      line.output_dir = arguments[++i];
    } else if (argument.rfind("--output-dir=", 0) == 0 || argument.rfind("-o", 0) == 0) {
      // --output-dir=DIR, and -oDIR as getopt accepts it.
      line.output_dir = argument.substr(argument[1] == 'o' ? 2 : 13);
      // For example, "-oout" gives "out" (offset 2), while "--output-dir=" gives an empty string
      // (offset 13) and is an error.
      if (line.output_dir.empty()) {
        result.error = "option --output-dir needs a folder";
        return result;
      }
    } else if (argument == "--delete-sources") {
      line.delete_sources = true;
    } else if (argument == "-r" || argument == "--recursive") {
      line.recursive = true;
    } else if (argument == "--verify") {
      line.verify = true;
    } else if (argument == "-q" || argument == "--quiet") {
      line.quiet = true;
    } else if (argument == "-v" || argument == "--verbose") {
      line.verbose = true;
    } else if (argument == "-h" || argument == "--help") {
      line.help = true;
    } else if (argument == "--version") {
      line.version = true;
    } else {
      result.error = "unknown option " + argument;
      return result;
    }
  }
  // Help and version skip the remaining checks, so they work without any file.
  if (line.help || line.version) return result;
  if (line.files.empty()) {
    result.error = "no NSZ file given";
  } else if (line.verify && !line.output_dir.empty()) {
    // Verifying writes nothing, so an output folder would be silently ignored.
    result.error = "--verify writes nothing and takes no output folder";
  } else if (line.verify && line.delete_sources) {
    // Verifying produces no output, so deleting the sources would leave nothing behind.
    result.error = "--verify cannot be combined with --delete-sources";
  }
  return result;
}

}  // namespace zorva::cli

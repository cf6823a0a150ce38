/*
 * Tests the command-line parser, the output-path helper and the progress-line formatter. The
 * ParseCommandLine and RequestedOutputPath tests are tables of inputs and expected results. The
 * FormatProgressLine test changes one snapshot step by step, so each expectation depends on the
 * fields set before it.
 */
#include "cli/command_line.h"
#include "conversion/output_path.h"

#include <gtest/gtest.h>

namespace zorva::cli {
namespace {

// Options may come before or after files. The -o value may be a separate argument or joined to the
// flag, and the --output-dir= form keeps spaces in the folder name. A lone "-" counts as a file.
TEST(ParseCommandLine, AcceptsEveryOptionForm) {
  struct Case {
    std::vector<std::string> arguments;
    std::string output_dir;
    bool delete_sources, quiet, verbose;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {{"a.nsz"}, "", false, false, false, {"a.nsz"}},
      {{"-o", "/out", "a.nsz", "b.nsz"}, "/out", false, false, false, {"a.nsz", "b.nsz"}},
      {{"--output-dir", "/out", "a.nsz"}, "/out", false, false, false, {"a.nsz"}},
      {{"--output-dir=/o u t", "a.nsz"}, "/o u t", false, false, false, {"a.nsz"}},
      {{"-o/out", "a.nsz"}, "/out", false, false, false, {"a.nsz"}},
      {{"--delete-sources", "-q", "a.nsz", "-v"}, "", true, true, true, {"a.nsz"}},
      {{"--quiet", "--verbose", "a.nsz"}, "", false, true, true, {"a.nsz"}},
      // After "--" everything is a file, even what looks like an option.
      {{"--", "-q", "--help"}, "", false, false, false, {"-q", "--help"}},
      {{"-", "x"}, "", false, false, false, {"-", "x"}},
  };
  for (const Case& c : cases) {
    const ParseResult result = ParseCommandLine(c.arguments);
    // The trace is set after the parse, so it labels only the expectations that follow. It names
    // the first argument, and that argument differs in every case here.
    SCOPED_TRACE(c.arguments.front());
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.command_line.output_dir, c.output_dir);
    EXPECT_EQ(result.command_line.delete_sources, c.delete_sources);
    EXPECT_EQ(result.command_line.quiet, c.quiet);
    EXPECT_EQ(result.command_line.verbose, c.verbose);
    EXPECT_EQ(result.command_line.files, c.files);
  }
}

TEST(ParseCommandLine, RecursiveAndVerifyAreFlags) {
  // Each tuple holds the arguments, the expected recursive flag, the expected verify flag and the
  // expected file list.
  const std::tuple<std::vector<std::string>, bool, bool, std::vector<std::string>> cases[] = {
      {{"lib"}, false, false, {"lib"}},
      {{"-r", "lib", "a.nsz"}, true, false, {"lib", "a.nsz"}},
      {{"lib", "--recursive"}, true, false, {"lib"}},
      {{"--verify", "-r", "-q", "lib"}, true, true, {"lib"}},
      {{"--", "-r", "--verify"}, false, false, {"-r", "--verify"}},
  };
  for (const auto& [arguments, recursive, verify, files] : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const ParseResult result = ParseCommandLine(arguments);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.command_line.recursive, recursive);
    EXPECT_EQ(result.command_line.verify, verify);
    EXPECT_EQ(result.command_line.files, files);
  }
}

// Only the version case checks that the error is empty; the help cases check just the flag.
TEST(ParseCommandLine, HelpAndVersionNeedNoFile) {
  EXPECT_TRUE(ParseCommandLine({"-h"}).command_line.help);
  EXPECT_TRUE(ParseCommandLine({"--help"}).command_line.help);
  EXPECT_TRUE(ParseCommandLine({"--version"}).command_line.version);
  EXPECT_EQ(ParseCommandLine({"--version"}).error, "");
}

// An empty folder is rejected in both the separate and the joined form. A --verify with an output
// folder is rejected whichever comes first. Flags with no file at all give "no NSZ file given".
TEST(ParseCommandLine, RejectsUsageErrors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no NSZ file given"},
      {{"-q"}, "no NSZ file given"},
      {{"-x", "a.nsz"}, "unknown option -x"},
      {{"--delete", "a.nsz"}, "unknown option --delete"},
      {{"a.nsz", "-o"}, "option -o needs a folder"},
      {{"--output-dir", "", "a.nsz"}, "option --output-dir needs a folder"},
      {{"--output-dir=", "a.nsz"}, "option --output-dir needs a folder"},
      {{"--verify"}, "no NSZ file given"},
      {{"--verify", "-o", "/out", "a.nsz"}, "--verify writes nothing and takes no output folder"},
      {{"a.nsz", "--output-dir=/out", "--verify"}, "--verify writes nothing and takes no output folder"},
      {{"--verify", "--delete-sources", "a.nsz"}, "--verify cannot be combined with --delete-sources"},
  };
  // Only the error string is compared for these cases, not the parsed flags.
  for (const auto& [arguments, error] : cases) EXPECT_EQ(ParseCommandLine(arguments).error, error);
}

// The table expects a case-insensitive extension match ("NSZ") and ".nsp" appended when there is
// no extension. A folder, when given, replaces the source's directory but keeps its file name.
TEST(RequestedOutputPath, ReplacesOnlyTheLastExtension) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"/games/Game.nsz", "", "/games/Game.nsp"},
      {"/games/Game.Update.NSZ", "", "/games/Game.Update.nsp"},
      {"/games/Game", "", "/games/Game.nsp"},
      {"/games/Game [v0].nsz", "/out", "/out/Game [v0].nsp"},
      {"/Game.nsz", "", "/Game.nsp"},
  };
  for (const auto& [source, folder, expected] : cases) {
    EXPECT_EQ(zorva::RequestedOutputPath(source, folder), expected) << source;
  }
}

}  // namespace
}  // namespace zorva::cli

#include "cli/progress_line.h"

namespace zorva::cli {
namespace {

TEST(FormatProgressLine, ShowsShareSizesRateAndTimeLeft) {
  ProgressSnapshot snapshot;
  snapshot.file_number = 2;
  snapshot.file_count = 5;
  snapshot.source = "/games/Game.nsz";
  // 512 MiB of 2048 MiB gives 25%. Sizes are counted in powers of two but labelled MB and GB.
  snapshot.progress = {.done = 512ull << 20, .total = 2048ull << 20, .stage = Converting};
  // Too early to measure a rate: no rate and no time left yet.
  snapshot.elapsed_seconds = 0.2;
  EXPECT_EQ(FormatProgressLine(snapshot, Language::English), L"File 2 / 5  Game.nsz  25%  512.0 MB / 2.0 GB");
  // 512 MiB in 4 s: 128 MiB/s, and 1.5 GiB left take 12 s.
  snapshot.elapsed_seconds = 4;
  EXPECT_EQ(FormatProgressLine(snapshot, Language::English),
            L"File 2 / 5  Game.nsz  25%  512.0 MB / 2.0 GB  128.0 MB/s  0:12");
  // Russian uses a decimal comma and its own unit names, but keeps "/s" after the rate.
  EXPECT_EQ(FormatProgressLine(snapshot, Language::Russian),
            L"Файл 2 / 5  Game.nsz  25%  512,0 МБ / 2,0 ГБ  128,0 МБ/s  0:12");
  // Right to left: names and sizes keep their own order.
  EXPECT_NE(FormatProgressLine(snapshot, Language::Arabic).find(L"  \u200EGame.nsz\u200E  "), std::wstring::npos);

  // At the Finishing stage, the stage text replaces the percentage, sizes, rate and time left.
  snapshot.progress.stage = Finishing;
  EXPECT_EQ(FormatProgressLine(snapshot, Language::English), L"File 2 / 5  Game.nsz  Finishing save…");

  // Long names are shortened so the line fits a terminal; long runs show hours.
  snapshot.progress.stage = Converting;
  snapshot.source = std::string(60, 'x');
  // 1 MiB in 1 s is 1 MiB/s, so the remaining 8191 MiB take 8191 s, shown as 2:16:31. 1 of 8192
  // rounds down to 0%. The 60-character name is cut to 39 characters plus an ellipsis.
  snapshot.progress = {.done = 1ull << 20, .total = 8192ull << 20, .stage = Converting};
  snapshot.elapsed_seconds = 1;
  EXPECT_EQ(FormatProgressLine(snapshot, Language::English),
            L"File 2 / 5  " + std::wstring(39, L'x') + L"…  0%  1.0 MB / 8.0 GB  1.0 MB/s  2:16:31");

  // The name is shown from the path's bytes, readably and on the one line.
  snapshot.source = "/games/two\nlines\xE9.nsz";
  snapshot.progress.stage = Finishing;
  // The newline is shown as the two characters \n. The byte that is not valid UTF-8 becomes
  // U+FFFD.
  EXPECT_EQ(FormatProgressLine(snapshot, Language::English), L"File 2 / 5  two\\nlines\uFFFD.nsz  Finishing save…");
}

}  // namespace
}  // namespace zorva::cli

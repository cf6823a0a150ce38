// zorva-nsz-convert: converts NSZ files to NSP files from a terminal, with the same driver and
// the same safety rules as the desktop window.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/conversion_error.h"
#include "cli/command_line.h"
#include "cli/input_list.h"
#include "cli/progress_line.h"
#include "conversion/conversion_driver.h"
#include "conversion/output_path.h"
#include "conversion/verify.h"
#include "storage/paths.h"
#include "storage/recovery_sweep.h"
#include "text/conversion_outcome.h"
#include "text/display_text.h"
#include "text/localization.h"
#include "text/terminal_texts.h"
#include "text/wide_text.h"

namespace {

// Prefixes usage errors, the help text, the version line and uncaught exception messages.
constexpr const char* kProgramName = "zorva-nsz-convert";

// Set from the signal handler; a lock-free atomic store is async-signal-safe.
zorva::CancelFlag cancel_requested{false};
// Stays 0 until a termination signal arrives. It then holds the signal number, which sets the exit
// status.
volatile sig_atomic_t received_signal = 0;

// Makes only two stores; the running conversion or listing sees the flag and stops on its own.
void OnTerminationSignal(int signal_number) {
  received_signal = signal_number;
  cancel_requested.store(true);
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  // A second Ctrl-C ends the process at once; the next start sweeps what it leaves.
  action.sa_flags = SA_RESETHAND;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// stdout for --help; the stream is a parameter so the text can go to either output.
void PrintUsage(std::FILE* stream) {
  std::fprintf(stream,
               "Usage: %s [OPTIONS] FILE.nsz|FOLDER...\n"
               "Converts NSZ packages to NSP packages, byte for byte, one after the other.\n"
               "Each NSP is written beside its source under a free name; nothing is overwritten.\n"
               "A folder stands for the *.nsz files directly inside it (any letter case), in byte\n"
               "order of their names; hidden names and links to folders are skipped. A file named\n"
               "twice, or reached through a link or a folder as well, is done once.\n"
               "\n"
               "  -r, --recursive        also the NSZ files in a folder's subfolders, each\n"
               "                         subfolder at its place in the name order\n"
               "      --verify           check each NSZ completely (decompress, re-encrypt, every\n"
               "                         announced SHA-256) and write nothing at all\n"
               "  -o, --output-dir DIR   write every NSP into DIR instead of beside its source\n"
               "      --delete-sources   remove each source once its NSP is safely saved\n"
               "  -q, --quiet            no progress display\n"
               "  -v, --verbose          add each error's technical message\n"
               "  -h, --help             show this help\n"
               "      --version          show the version\n"
               "      --                 end of options\n"
               "\n"
               "Exit status: 0 all converted (or, with --verify, all sound), 1 a file failed,\n"
               "a source was kept, or a folder held no NSZ file or could not be read,\n"
               "2 usage error, 130/143 stopped by SIGINT/SIGTERM.\n",
               kProgramName);
}

// Returns exit status 2, so callers can write "return UsageError(...)".
int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgramName, message.c_str(),
               kProgramName);
  return 2;
}

// Draws the progress line on stderr and result lines on stdout. Each result line first erases the
// progress line, so the two never share a row on the terminal.
class Terminal {
 public:
  Terminal(zorva::Language language, bool show_progress) : language_(language), show_progress_(show_progress) {}

  zorva::Language GetLanguage() const { return language_; }

  // Redrawn at most ten times a second, and always for the finishing stage.
  void Progress(const zorva::cli::ProgressSnapshot& snapshot) {
    if (!show_progress_) return;
    const auto now = std::chrono::steady_clock::now();
    // Example: snapshots at 0, 40 and 120 ms draw at 0 (nothing drawn yet), skip 40 and draw at
    // 120. A Finishing snapshot is drawn regardless of time.
    if (snapshot.progress.stage != zorva::Finishing && drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) {
      return;
    }
    last_draw_ = now;
    drawn_ = true;
    // \r returns to the start of the row and \033[K clears it. No newline is written, so the next
    // draw overwrites the same row.
    std::fprintf(stderr, "\r\033[K%s", zorva::WideToUtf8(zorva::cli::FormatProgressLine(snapshot, language_)).c_str());
    std::fflush(stderr);
  }

  void ClearProgress() {
    // Writes nothing when no line was drawn, so quiet or redirected output never receives escape
    // codes.
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }

  void Line(const std::wstring& text) {
    ClearProgress();
    std::fputs((zorva::WideToUtf8(text) + "\n").c_str(), stdout);
    // Flushed so each result appears before the next file's progress line.
    std::fflush(stdout);
  }

 private:
  zorva::Language language_;
  bool show_progress_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

// One file of the run, converted or verified: what the user asked of the whole run.
struct FileTask {
  bool verify = false;
  std::string output_dir;  // conversion only; empty: beside the source
  bool delete_sources = false;
  bool verbose = false;
};

// `source` is absolute, or as given when it cannot be made absolute: the conversion then says why.
zorva::OutcomeStatus RunOne(Terminal& terminal, const FileTask& task, const std::string& source, std::size_t number,
                            std::size_t count) {
  // Captured by reference by on_progress, so each callback updates the same snapshot with the
  // latest progress and elapsed time.
  zorva::cli::ProgressSnapshot snapshot;
  snapshot.file_number = number;
  snapshot.file_count = count;
  snapshot.source = source;
  const auto started = std::chrono::steady_clock::now();
  auto on_progress = [&](zorva::Progress progress) {
    snapshot.progress = progress;
    // Measured from the start of RunOne, so it includes the time spent before the first callback.
    snapshot.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    terminal.Progress(snapshot);
  };
  const zorva::Language language = terminal.GetLanguage();
  if (task.verify) {
    // Verification runs through RunConversion with a lambda returning an empty result, so its
    // errors are classified like a conversion's. false: no source removal is involved.
    const zorva::ConversionOutcome outcome = zorva::RunConversion(
        [&] {
          zorva::VerifyNsz(source, on_progress, &cancel_requested);
          return zorva::ConversionResult{};
        },
        false, language);
    terminal.Line(zorva::TerminalVerifyLine(source, outcome, language, task.verbose));
    return outcome.status;
  }
  const zorva::ConversionOutcome outcome = zorva::RunConversion(
      [&] {
        // Numbering is always allowed here, so an existing output name gets a numbered name
        // instead of failing the file.
        return zorva::ConvertNszToNsp(source, zorva::RequestedOutputPath(source, task.output_dir), on_progress,
                                      &cancel_requested, true, task.delete_sources);
      },
      task.delete_sources, language);
  terminal.Line(zorva::TerminalLine(source, outcome, language, task.verbose));
  return outcome.status;
}

int Run(int argc, char** argv) {
  // argv[0], the program's own name, is left out of parsing.
  const zorva::cli::ParseResult parsed = zorva::cli::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) return UsageError(parsed.error);
  const zorva::cli::CommandLine& options = parsed.command_line;
  // Help is checked before version, so a command line with both prints the help. A parse error is
  // reported before either.
  if (options.help) {
    PrintUsage(stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s (ZORVA NSZ Converter) %s\n", kProgramName, ZORVA_VERSION);
    return 0;
  }

  std::string output_dir;
  // The output folder is checked before any listing or conversion, so a bad -o ends the run with
  // status 2 and nothing done.
  if (!options.output_dir.empty()) {
    const std::string shown = zorva::DisplayText(options.output_dir);
    struct stat status {};
    // stat follows links, so a link to a folder is accepted as the output folder.
    if (::stat(options.output_dir.c_str(), &status) != 0) {
      return UsageError("output folder '" + shown + "' does not exist or cannot be reached");
    }
    if (!S_ISDIR(status.st_mode)) return UsageError("'" + shown + "' is not a folder");
    try {
      // Made absolute once here, so every RequestedOutputPath joins onto the same absolute folder.
      output_dir = zorva::MakeAbsolutePath(options.output_dir);
    } catch (const zorva::ConversionError& error) {
      return UsageError("output folder '" + shown + "' cannot be used: " + error.what());
    }
  }

  const zorva::Language language = zorva::DetectLanguage();
  // Progress is shown only when stderr is a terminal and --quiet is not given, so redirected
  // stderr receives no carriage returns.
  Terminal terminal(language, !options.quiet && ::isatty(STDERR_FILENO) == 1);
  // Installed before the listing, so a signal during a long folder walk already stops it through
  // the flag.
  InstallSignalHandlers();

  // Leftovers of an interrupted earlier run are removed first; bounded in time and work. A check
  // touches no storage at all, so it leaves them for the next conversion.
  if (!options.verify) zorva::SweepRecoveryLeftovers();

  const std::vector<zorva::cli::InputItem> items =
      zorva::cli::ListInputs(options.files, options.recursive, &cancel_requested);
  // Counts only files, so the "File n / m" counter leaves out folder markers.
  const std::size_t file_count = static_cast<std::size_t>(std::count_if(
      items.begin(), items.end(), [](const auto& item) { return item.kind == zorva::cli::InputItem::Kind::File; }));
  const zorva::TerminalTexts& texts = zorva::TerminalTextsFor(language);
  const FileTask task{options.verify, output_dir, options.delete_sources, options.verbose};
  bool any_failed = false;
  std::size_t file_number = 0;
  for (const zorva::cli::InputItem& item : items) {
    // Checked before each item; a signal during one file is handled by the Cancelled status below.
    if (cancel_requested.load()) break;
    if (item.kind != zorva::cli::InputItem::Kind::File) {
      // A folder that gave nothing to work on fails the run, as a file that failed does.
      const bool unreadable = item.kind == zorva::cli::InputItem::Kind::UnreadableFolder;
      terminal.Line(zorva::TerminalFolderLine(item.path, unreadable ? texts.folder_unreadable : texts.folder_without_nsz,
                                              item.technical, language, options.verbose));
      any_failed = true;
      continue;
    }
    ++file_number;
    const zorva::OutcomeStatus status = RunOne(terminal, task, item.path, file_number, file_count);
    // A cancelled file ends the loop without marking a failure; the exit status then comes from
    // received_signal.
    if (status == zorva::OutcomeStatus::Cancelled) break;
    // A kept source fails the run too: the user asked for it to go.
    if (status != zorva::OutcomeStatus::Converted) any_failed = true;
  }
  terminal.ClearProgress();
  // For example SIGINT (2) gives 130 and SIGTERM (15) gives 143, taking precedence over any
  // failure.
  if (received_signal != 0) return 128 + received_signal;
  return any_failed ? 1 : 0;
}

}  // namespace

// An exception that escapes Run, such as std::bad_alloc, is printed with the program name and ends
// the run with status 1.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", kProgramName, error.what());
    return 1;
  }
}

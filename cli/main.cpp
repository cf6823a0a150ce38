// zorva-nsz-convert: converts NSZ files to NSP files from a terminal, with the same driver and
// the same safety rules as the desktop window.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "base/conversion_error.h"
#include "cli/command_line.h"
#include "cli/progress_line.h"
#include "conversion/conversion_driver.h"
#include "conversion/output_path.h"
#include "storage/paths.h"
#include "storage/recovery_sweep.h"
#include "text/localization.h"
#include "text/text_format.h"
#include "text/wide_text.h"

namespace {

constexpr const char* kProgramName = "zorva-nsz-convert";

// Set from the signal handler; a lock-free atomic store is async-signal-safe.
zorva::CancelFlag cancel_requested{false};
volatile sig_atomic_t received_signal = 0;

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

void PrintUsage(std::FILE* stream) {
  std::fprintf(stream,
               "Usage: %s [OPTIONS] FILE.nsz...\n"
               "Converts NSZ packages to NSP packages, byte for byte, one after the other.\n"
               "Each NSP is written beside its source under a free name; nothing is overwritten.\n"
               "\n"
               "  -o, --output-dir DIR   write every NSP into DIR instead of beside its source\n"
               "      --delete-sources   remove each source once its NSP is safely saved\n"
               "  -q, --quiet            no progress display\n"
               "  -v, --verbose          add each error's technical message\n"
               "  -h, --help             show this help\n"
               "      --version          show the version\n"
               "      --                 end of options\n"
               "\n"
               "Exit status: 0 all converted, 1 a file failed or a source was kept,\n"
               "2 usage error, 130/143 stopped by SIGINT/SIGTERM.\n",
               kProgramName);
}

int UsageError(const std::string& message) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", kProgramName, message.c_str(),
               kProgramName);
  return 2;
}

class Terminal {
 public:
  Terminal(zorva::Language language, bool show_progress)
      : language_(language), texts_(zorva::TextsFor(language)), show_progress_(show_progress) {}

  const zorva::UiTexts& Texts() const { return texts_; }
  zorva::Language GetLanguage() const { return language_; }

  // Redrawn at most ten times a second, and always for the finishing stage.
  void Progress(const zorva::cli::ProgressSnapshot& snapshot) {
    if (!show_progress_) return;
    const auto now = std::chrono::steady_clock::now();
    if (snapshot.progress.stage != zorva::Finishing && drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) {
      return;
    }
    last_draw_ = now;
    drawn_ = true;
    std::fprintf(stderr, "\r\033[K%s", zorva::WideToUtf8(zorva::cli::FormatProgressLine(snapshot, language_)).c_str());
    std::fflush(stderr);
  }

  void ClearProgress() {
    if (!drawn_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }

  void Line(const std::wstring& text) { RawLine(zorva::WideToUtf8(text)); }

  void RawLine(const std::string& utf8) {
    ClearProgress();
    std::fputs((utf8 + "\n").c_str(), stdout);
    std::fflush(stdout);
  }

 private:
  zorva::Language language_;
  const zorva::UiTexts& texts_;
  bool show_progress_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

std::wstring OneLine(std::wstring text) {
  for (wchar_t& c : text) {
    if (c == L'\n') c = L' ';
  }
  return text;
}

struct Item {
  std::string argument;  // as given, for messages about paths that cannot be converted
  std::wstring source;   // absolute
};

enum class Outcome { Converted, Failed, Kept, Cancelled };

Outcome ConvertOne(Terminal& terminal, const Item& item, std::size_t number, std::size_t count,
                   const std::string& output_dir, bool delete_sources, bool verbose) {
  const zorva::UiTexts& texts = terminal.Texts();
  const bool rtl = zorva::IsRightToLeft(terminal.GetLanguage());
  const std::wstring shown_source = zorva::IsolateForRtl(item.source, rtl);
  zorva::cli::ProgressSnapshot snapshot;
  snapshot.file_number = number;
  snapshot.file_count = count;
  const auto started = std::chrono::steady_clock::now();
  try {
    snapshot.name = zorva::DisplayNameOf(item.source);
    const std::string output = zorva::RequestedOutputPath(zorva::PathToUtf8(item.source), output_dir);
    auto on_progress = [&](zorva::Progress progress) {
      snapshot.progress = progress;
      snapshot.elapsed_seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      terminal.Progress(snapshot);
    };
    const zorva::ConversionResult result = zorva::ConvertNszToNsp(
        item.source, zorva::Utf8ToPath(output), on_progress, &cancel_requested, true, delete_sources);
    std::wstring line = shown_source + L": " + texts.saved_to + L" " + zorva::IsolateForRtl(result.published_path, rtl);
    if (result.source_removed) line += std::wstring(L" \u00B7 ") + texts.source_deleted;
    const bool kept = delete_sources && !result.source_removed;
    if (kept) {
      line += L" \u00B7 " + zorva::SourceKeptText(result.source_removal_code, texts);
      if (verbose) line += L" [system code " + std::to_wstring(result.source_removal_code) + L"]";
    }
    terminal.Line(line);
    return kept ? Outcome::Kept : Outcome::Converted;
  } catch (const zorva::Cancelled&) {
    terminal.Line(shown_source + L": " + texts.cancelled);
    return Outcome::Cancelled;
  } catch (const zorva::ConversionError& error) {
    std::wstring line = shown_source + L": " + OneLine(zorva::ErrorLine(error, terminal.GetLanguage()));
    if (verbose) line += L" [" + zorva::Utf8ToPath(error.what()) + L"]";
    terminal.Line(line);
  } catch (const std::bad_alloc&) {
    terminal.Line(shown_source + L": " + texts.err_memory);
  } catch (const std::exception& error) {
    std::wstring line = shown_source + L": " + texts.err_unexpected;
    if (verbose) line += L" [" + zorva::Utf8ToPath(error.what()) + L"]";
    terminal.Line(line);
  }
  return Outcome::Failed;
}

// Arguments become absolute wide paths in the order given; a path named twice is converted once.
std::vector<Item> CollectItems(Terminal& terminal, const std::vector<std::string>& files, bool verbose,
                               bool& any_failed) {
  std::vector<Item> items;
  std::set<std::wstring> seen;
  for (const std::string& file : files) {
    try {
      const std::wstring absolute = zorva::Utf8ToPath(zorva::MakeAbsolutePath(zorva::Utf8ToPath(file)));
      if (seen.insert(absolute).second) items.push_back({file, absolute});
    } catch (const zorva::ConversionError& error) {
      // A name that is not UTF-8 cannot travel through the converter's wide paths.
      std::string line = file + ": " + zorva::WideToUtf8(OneLine(zorva::ErrorLine(error, terminal.GetLanguage())));
      if (verbose) line += std::string(" [") + error.what() + "]";
      terminal.RawLine(line);
      any_failed = true;
    }
  }
  return items;
}

int Run(int argc, char** argv) {
  const zorva::cli::ParseResult parsed = zorva::cli::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) return UsageError(parsed.error);
  const zorva::cli::CommandLine& options = parsed.command_line;
  if (options.help) {
    PrintUsage(stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s (ZORVA NSZ Converter) %s\n", kProgramName, ZORVA_VERSION);
    return 0;
  }

  std::string output_dir;
  if (!options.output_dir.empty()) {
    struct stat status {};
    if (::stat(options.output_dir.c_str(), &status) != 0) {
      return UsageError("output folder '" + options.output_dir + "' does not exist or cannot be reached");
    }
    if (!S_ISDIR(status.st_mode)) return UsageError("'" + options.output_dir + "' is not a folder");
    try {
      output_dir = zorva::MakeAbsolutePath(zorva::Utf8ToPath(options.output_dir));
    } catch (const zorva::ConversionError& error) {
      return UsageError("output folder '" + options.output_dir + "' cannot be used: " + error.what());
    }
  }

  const zorva::Language language = zorva::DetectLanguage();
  Terminal terminal(language, !options.quiet && ::isatty(STDERR_FILENO) == 1);
  InstallSignalHandlers();

  // Leftovers of an interrupted earlier run are removed first; bounded in time and work.
  zorva::SweepRecoveryLeftovers();

  bool any_failed = false;
  const std::vector<Item> items = CollectItems(terminal, options.files, options.verbose, any_failed);
  for (std::size_t i = 0; i < items.size() && !cancel_requested.load(); ++i) {
    const Outcome outcome = ConvertOne(terminal, items[i], i + 1, items.size(), output_dir,
                                       options.delete_sources, options.verbose);
    if (outcome == Outcome::Failed || outcome == Outcome::Kept) any_failed = true;
    if (outcome == Outcome::Cancelled) break;
  }
  terminal.ClearProgress();
  if (received_signal != 0) return 128 + received_signal;
  return any_failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", kProgramName, error.what());
    return 1;
  }
}

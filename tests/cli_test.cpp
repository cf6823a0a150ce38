// The zorva-nsz-convert program run as a user would run it: real files, real exit statuses,
// real signals.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/fixture_builder.h"
#include "tests/support/reference_vectors.h"
#include "tests/support/storage_test_util.h"
#include "tests/support/subprocess.h"
#include "tests/support/tree_snapshot.h"
#include "text/localization.h"
#include "text/wide_text.h"

namespace zorva {
namespace {

using test::Exists;
using test::ListDirectory;
using test::ReadFile;
using test::TempDir;
using test::ProcessResult;
using test::RunProcess;

// Turns an expected NSP's bytes into a string so it compares directly with what ReadFile returns.
std::string Bytes(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// True when any entry starts with ".zorva-", the prefix of the temporary directory a conversion
// makes beside its output; rfind at position 0 is a starts-with test.
bool HasTemporaryDirectory(const std::string& dir) {
  for (const std::string& name : ListDirectory(dir)) {
    if (name.rfind(".zorva-", 0) == 0) return true;
  }
  return false;
}

// Each test gets a fresh folder for its files and a separate folder used as HOME, so recovery
// records and other state never reach the real home.
class CliTest : public ::testing::Test {
 protected:
  TempDir state_;
  TempDir dir_;

  // English unless a test asks otherwise, with a private state home.
  std::map<std::string, std::optional<std::string>> Environment(const std::string& language = "en_US.UTF-8") const {
    // LANGUAGE, LC_ALL and LC_MESSAGES outrank LANG when messages are localized, so they are
    // cleared and LANG alone picks the language; without XDG_STATE_HOME, state goes under HOME's
    // .local/state, the path the signal test inspects.
    return {{"HOME", state_.path()}, {"XDG_STATE_HOME", std::nullopt}, {"LANGUAGE", std::nullopt},
            {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", language}};
  }

  ProcessResult Run(std::vector<std::string> arguments, const std::string& language = "en_US.UTF-8") const {
    // The program path goes first, as the child's argv[0].
    arguments.insert(arguments.begin(), ZORVA_CLI_PATH);
    return RunProcess(arguments, Environment(language));
  }

  fixture::Fixture Standard(const std::string& dir, const std::string& name, std::uint64_t seed = 1) const {
    return fixture::WriteFixture(dir, name, fixture::StandardSpec(seed));
  }

  // Large enough that a signal reliably arrives while the data is written.
  fixture::Fixture Large(const std::string& dir, const std::string& name) const {
    fixture::FixtureSpec spec;
    spec.entries = {fixture::NcaEntry({{16384, 96u << 20, 3}}, fixture::Packing::Stream, 14,
                                      fixture::Content::Compressible)};
    return fixture::WriteFixture(dir, name, spec);
  }
};

TEST_F(CliTest, ConvertsBesideTheSourceAndIntoAnOutputFolder) {
  TempDir out;
  const fixture::Fixture beside = Standard(dir_.path(), "Beside Game.nsz");
  const fixture::Fixture elsewhere = Standard(dir_.path(), "Elsewhere.Update.nsz", 2);

  // Relative paths are made absolute, and a file named twice is converted once.
  const std::string cwd = std::filesystem::current_path();
  // Relative names resolve against the working directory, which the whole test process shares, so
  // the test moves into dir_ for this one run and moves back before any later check.
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  ProcessResult result = Run({"Beside Game.nsz", beside.nsz_path});
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  // Only one line appears, though the file was named twice, and the source is printed by its
  // absolute path.
  EXPECT_EQ(result.standard_output,
            beside.nsz_path + ": Saved to " + dir_ / "Beside Game.nsp" + "\n");
  EXPECT_TRUE(ReadFile(dir_ / "Beside Game.nsp") == Bytes(beside.expected_nsp));

  // With -o the NSP goes into out instead of beside its source.
  result = Run({"-o", out.path(), elsewhere.nsz_path});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_output, elsewhere.nsz_path + ": Saved to " + out / "Elsewhere.Update.nsp" + "\n");
  EXPECT_TRUE(ReadFile(out / "Elsewhere.Update.nsp") == Bytes(elsewhere.expected_nsp));

  // A second run never overwrites: the NSP gets the next free name.
  result = Run({"--output-dir=" + out.path(), "--quiet", elsewhere.nsz_path});
  // Only the status is pinned here; the saved line below still appears despite --quiet.
  EXPECT_EQ(result.exit_status, 0);
  // Elsewhere.Update.nsp already exists from the run above, and the number goes before the last
  // extension only.
  EXPECT_EQ(result.standard_output, elsewhere.nsz_path + ": Saved to " + out / "Elsewhere.Update (1).nsp" + "\n");
  // After success, neither folder keeps a temporary directory.
  EXPECT_FALSE(HasTemporaryDirectory(dir_.path()));
  EXPECT_FALSE(HasTemporaryDirectory(out.path()));
}

TEST_F(CliTest, ADamagedFileFailsAloneAndLeavesNothing) {
  const fixture::Fixture first = Standard(dir_.path(), "First.nsz");
  fixture::FixtureSpec damaged_spec = fixture::StandardSpec(3);
  damaged_spec.corruption = fixture::Corruption::StreamTruncated;
  const fixture::Fixture damaged = fixture::WriteFixture(dir_.path(), "Damaged.nsz", damaged_spec);
  const fixture::Fixture last = Standard(dir_.path(), "Last.nsz", 4);

  // The damaged file sits between two sound ones: its failure must not stop the last file, yet it
  // makes the run exit 1.
  const ProcessResult result = Run({"-v", first.nsz_path, damaged.nsz_path, last.nsz_path});
  EXPECT_EQ(result.exit_status, 1);
  // With -v, a failure line ends with a bracketed detail after the user-facing sentence, and the
  // test pins its exact text.
  EXPECT_EQ(result.standard_output,
            first.nsz_path + ": Saved to " + dir_ / "First.nsp" + "\n" + damaged.nsz_path +
                ": The NSZ file is damaged or was not fully downloaded. Download it again. "
                "[Повреждённый NCZ: поток Zstandard обрезан.]\n" +
                last.nsz_path + ": Saved to " + dir_ / "Last.nsp" + "\n");
  EXPECT_TRUE(ReadFile(dir_ / "First.nsp") == Bytes(first.expected_nsp));
  EXPECT_TRUE(ReadFile(dir_ / "Last.nsp") == Bytes(last.expected_nsp));
  // No partial NSP is published for the damaged source.
  EXPECT_FALSE(Exists(dir_ / "Damaged.nsp"));
  EXPECT_FALSE(HasTemporaryDirectory(dir_.path()));
}

TEST_F(CliTest, SpeaksTheUsersLanguage) {
  const fixture::Fixture good = Standard(dir_.path(), "Игра.nsz");
  fixture::FixtureSpec bad_spec = fixture::StandardSpec(5);
  bad_spec.corruption = fixture::Corruption::WrongMagic;
  const fixture::Fixture bad = fixture::WriteFixture(dir_.path(), "bad.nsz", bad_spec);
  auto environment = Environment("en_US.UTF-8");
  // LANGUAGE outranks LANG, so the output is Russian although LANG names English.
  environment["LANGUAGE"] = "ru";
  // RunProcess is called directly because Run would clear LANGUAGE again through Environment.
  const ProcessResult result = RunProcess({ZORVA_CLI_PATH, good.nsz_path, bad.nsz_path}, environment);
  EXPECT_EQ(result.exit_status, 1);
  // The expected failure text comes from the program's own Russian table, so the test follows that
  // table rather than a copy of its words.
  const UiTexts& russian = TextsFor(Language::Russian);
  EXPECT_EQ(result.standard_output, good.nsz_path + ": Сохранено в " + dir_ / "Игра.nsp" + "\n" + bad.nsz_path +
                                        ": " + WideToUtf8(russian.err_not_nsz) + "\n");
}

TEST_F(CliTest, DeletesSourcesOnlyWhenProvablyConverted) {
  const fixture::Fixture removable = Standard(dir_.path(), "Removable.nsz");
  const fixture::Fixture read_only = Standard(dir_.path(), "ReadOnly.nsz", 2);
  // Only this source's own mode changes; the other source keeps the mode it was written with.
  ASSERT_EQ(::chmod(read_only.nsz_path.c_str(), 0444), 0);
  // Both NSPs are saved, yet the run exits 1 because one requested deletion did not happen.
  const ProcessResult result = Run({"--delete-sources", removable.nsz_path, read_only.nsz_path});
  EXPECT_EQ(result.exit_status, 1);
  // The deletion outcome follows the saved line after a middle-dot separator.
  EXPECT_EQ(result.standard_output,
            removable.nsz_path + ": Saved to " + dir_ / "Removable.nsp" + " · Source file deleted.\n" +
                read_only.nsz_path + ": Saved to " + dir_ / "ReadOnly.nsp" +
                " · The NSP was saved, but the source could not be deleted. The source was kept.\n");
  EXPECT_FALSE(Exists(removable.nsz_path));
  EXPECT_TRUE(Exists(read_only.nsz_path));
  EXPECT_TRUE(ReadFile(dir_ / "Removable.nsp") == Bytes(removable.expected_nsp));
  EXPECT_TRUE(ReadFile(dir_ / "ReadOnly.nsp") == Bytes(read_only.expected_nsp));
}

// Names are bytes: one that is not UTF-8 converts like any other, and every line printed for it
// is valid UTF-8, with U+FFFD for what cannot be shown and a newline shown as "\n".
TEST_F(CliTest, NamesThatAreNotUtf8OrHoldANewlineConvertAndPrintOneReadableLine) {
  // A lone 0xE9 byte is a UTF-8 lead byte with no continuation, so the name is not valid UTF-8 and
  // prints with these three bytes, the UTF-8 form of U+FFFD.
  const std::string fffd = "\xEF\xBF\xBD";
  const fixture::Fixture latin1 = Standard(dir_.path(), "Caf\xE9.nsz");
  const fixture::Fixture newline = Standard(dir_.path(), "two\nlines.nsz", 2);
  ProcessResult result = Run({latin1.nsz_path, newline.nsz_path});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  // The newline in the name prints as a backslash followed by "n", so each file keeps to one line.
  EXPECT_EQ(result.standard_output, dir_.path() + "/Caf" + fffd + ".nsz: Saved to " + dir_.path() + "/Caf" + fffd +
                                        ".nsp\n" + dir_.path() + "/two\\nlines.nsz: Saved to " + dir_.path() +
                                        "/two\\nlines.nsp\n");
  EXPECT_TRUE(ReadFile(dir_ / "Caf\xE9.nsp") == Bytes(latin1.expected_nsp));
  // On disk, both NSPs keep the exact bytes of their sources' names.
  EXPECT_TRUE(ReadFile(dir_ / "two\nlines.nsp") == Bytes(newline.expected_nsp));

  // An output folder reached through a path that is not UTF-8, named directly or behind a link.
  TempDir out;
  // The literal is split because in one piece the escape would read the following "c" as one more
  // hex digit.
  ASSERT_EQ(::mkdir((out / "Sp\xE9" "cial").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((out / "Sp\xE9" "cial").c_str(), (out / "link").c_str()), 0);
  // The link and the folder must give the same result: the printed path names the real folder, not
  // the link.
  for (const std::string& folder : {out / "Sp\xE9" "cial", out / "link"}) {
    SCOPED_TRACE(testing::PrintToString(folder));
    result = Run({"-o", folder, latin1.nsz_path});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    // Only the part from ": Saved to " onwards is compared, because the source part was checked
    // above.
    EXPECT_EQ(result.standard_output.substr(result.standard_output.find(": Saved to ")),
              ": Saved to " + out.path() + "/Sp" + fffd + "cial/Caf" + fffd + ".nsp\n");
    // Exactly one file: nothing numbered and nothing temporary is left behind.
    ASSERT_EQ(ListDirectory(out / "Sp\xE9" "cial"), std::vector<std::string>{"Caf\xE9.nsp"});
    EXPECT_TRUE(ReadFile(out / "Sp\xE9" "cial/Caf\xE9.nsp") == Bytes(latin1.expected_nsp));
    // The file is removed so that the second pass publishes under the same name instead of a
    // numbered one.
    ASSERT_EQ(::unlink((out / "Sp\xE9" "cial/Caf\xE9.nsp").c_str()), 0);
  }
}

// However a file is named, it is converted once: no second copy, and with --delete-sources no
// failing second attempt on a source already gone.
TEST_F(CliTest, AFileNamedSeveralWaysIsConvertedOnce) {
  for (const bool delete_sources : {false, true}) {
    SCOPED_TRACE(delete_sources ? "deleting sources" : "keeping sources");
    TempDir dir;
    const fixture::Fixture game = Standard(dir.path(), "a.nsz");
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
    // The hard link shares the file's inode, and the symbolic link, the "sub/.." path and the "./"
    // path reach it by name, so all five arguments denote one file.
    ASSERT_EQ(::link((dir / "a.nsz").c_str(), (dir / "hard.nsz").c_str()), 0);
    ASSERT_EQ(::symlink("a.nsz", (dir / "soft.nsz").c_str()), 0);
    std::vector<std::string> arguments = {"a.nsz", "sub/../a.nsz", "./a.nsz", "hard.nsz", "soft.nsz"};
    if (delete_sources) arguments.insert(arguments.begin(), "--delete-sources");

    const std::string cwd = std::filesystem::current_path();
    // The arguments are relative, so the run happens inside dir.
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    const ProcessResult result = Run(arguments);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
    // One line is printed, with the absolute path of the first naming; with deletion, no second
    // attempt fails on a source that is already gone.
    EXPECT_EQ(result.standard_output, game.nsz_path + ": Saved to " + dir / "a.nsp" +
                                          (delete_sources ? " \u00B7 Source file deleted.\n" : "\n"));
    EXPECT_TRUE(ReadFile(dir / "a.nsp") == Bytes(game.expected_nsp));
    // Deletion removes only the name a.nsz: hard.nsz still holds the data, and soft.nsz is left
    // pointing at a missing name.
    EXPECT_EQ(ListDirectory(dir.path()),
              delete_sources ? (std::vector<std::string>{"a.nsp", "hard.nsz", "soft.nsz", "sub"})
                             : (std::vector<std::string>{"a.nsp", "a.nsz", "hard.nsz", "soft.nsz", "sub"}));
  }
}

TEST_F(CliTest, SignalsStopTheRunningConversionAndSkipTheRest) {
  TempDir out;
  const fixture::Fixture large = Large(dir_.path(), "Large.nsz");
  const fixture::Fixture small = Standard(dir_.path(), "Small.nsz");
  // Each exit status is 128 plus the signal number: SIGINT is 2, giving 130, and SIGTERM is 15,
  // giving 143.
  for (const auto& [signal_number, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(signal_number);
    // The large file goes first so the signal lands during its conversion and the small file is
    // never started.
    test::ChildProcess process({ZORVA_CLI_PATH, "-o", out.path(), large.nsz_path, small.nsz_path},
                               {.environment = Environment()});
    // The temporary directory appears once the input is validated and before data is written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The folder is polled every 200 µs for up to 60 s.
    while (!HasTemporaryDirectory(out.path()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // If the directory never appeared, the test stops here rather than signalling a process that
    // may already be past the point under test.
    ASSERT_TRUE(HasTemporaryDirectory(out.path()));
    process.Signal(signal_number);
    const ProcessResult result = process.Finish();
    EXPECT_EQ(result.exit_status, status) << result.standard_output << result.standard_error;
    // There is no line at all for the small file: it was skipped, not failed.
    EXPECT_EQ(result.standard_output, large.nsz_path + ": Conversion cancelled.\n");
    // The empty output folder shows that the temporary directory and its data were removed, and
    // the empty recovery folder shows the record went too.
    EXPECT_TRUE(ListDirectory(out.path()).empty());
    EXPECT_TRUE(ListDirectory(state_ / ".local/state/zorva-nsz-converter/recovery").empty());
  }
}

TEST_F(CliTest, UsageErrorsExitWithTwoBeforeAnythingRuns) {
  const fixture::Fixture good = Standard(dir_.path(), "Good.nsz");
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{}, "zorva-nsz-convert: no NSZ file given"},
      {{"--bogus", good.nsz_path}, "zorva-nsz-convert: unknown option --bogus"},
      {{good.nsz_path, "-o"}, "zorva-nsz-convert: option -o needs a folder"},
      {{"-o", dir_ / "missing", good.nsz_path},
       "zorva-nsz-convert: output folder '" + dir_ / "missing" + "' does not exist or cannot be reached"},
      {{"-o", good.nsz_path, good.nsz_path}, "zorva-nsz-convert: '" + good.nsz_path + "' is not a folder"},
      {{"--verify", "-o", dir_.path(), good.nsz_path},
       "zorva-nsz-convert: --verify writes nothing and takes no output folder"},
      {{"--delete-sources", "--verify", good.nsz_path},
       "zorva-nsz-convert: --verify cannot be combined with --delete-sources"},
  };
  // Every usage error must exit 2 and print nothing on standard output.
  for (const auto& c : cases) {
    const ProcessResult result = Run(c.arguments);
    EXPECT_EQ(result.exit_status, 2) << c.message;
    EXPECT_EQ(result.standard_output, "");
    // Only the first line of standard error is pinned.
    EXPECT_EQ(result.standard_error.substr(0, result.standard_error.find('\n')), c.message);
  }
  // None of these runs wrote anything, including those that name a valid file or folder.
  EXPECT_EQ(ListDirectory(dir_.path()), std::vector<std::string>{"Good.nsz"});

  ProcessResult help = Run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  // rfind at position 0 is a starts-with check; the rest of the help text is only sampled.
  EXPECT_EQ(help.standard_output.rfind("Usage: zorva-nsz-convert [OPTIONS] FILE.nsz|FOLDER...\n", 0), 0u);
  // The last sample spans a line break, so it also pins where that sentence wraps.
  for (const char* option : {"\n  -r, --recursive ", "\n      --verify ", "byte\norder of their names"}) {
    EXPECT_NE(help.standard_output.find(option), std::string::npos) << option;
  }
  ProcessResult version = Run({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  // Only the start of the line is pinned; the version itself is not.
  EXPECT_EQ(version.standard_output.rfind("zorva-nsz-convert (ZORVA NSZ Converter) ", 0), 0u);
}

// A folder stands for its NSZ files; their NSPs go beside each source, or all into -o DIR,
// where a second "a.nsp" is numbered. A folder without any fails the run, the rest goes on.
TEST_F(CliTest, FoldersConvertEveryNszInsideThem) {
  ASSERT_EQ(::mkdir((dir_ / "lib").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "lib/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "empty").c_str(), 0755), 0);
  const fixture::Fixture top = Standard(dir_ / "lib", "a.nsz", 1);
  const fixture::Fixture nested = Standard(dir_ / "lib/sub", "a.nsz", 2);
  // The upper-case extension still counts as NSZ, and the output below shows its NSP named B.nsp.
  const fixture::Fixture other = Standard(dir_ / "lib/sub", "B.NSZ", 3);
  test::WriteFile(dir_ / "lib/notes.txt", "not a package");
  test::WriteFile(dir_ / "empty/readme.txt", "nothing here");

  // Without -r only the folder's own files; a folder without NSZ fails the run.
  ProcessResult result = Run({dir_ / "empty", dir_ / "lib"});
  // The empty folder alone makes the run exit 1, and lib is still converted.
  EXPECT_EQ(result.exit_status, 1) << result.standard_error;
  EXPECT_EQ(result.standard_output, dir_ / "empty" + ": This folder holds no NSZ file.\n" + top.nsz_path +
                                        ": Saved to " + dir_ / "lib/a.nsp" + "\n");
  // Without -r, the subfolder is left untouched.
  EXPECT_EQ(ListDirectory(dir_ / "lib/sub"), (std::vector<std::string>{"B.NSZ", "a.nsz"}));
  // The NSP is removed so that the recursive run below publishes lib/a.nsp again instead of a
  // numbered copy.
  ASSERT_EQ(::unlink((dir_ / "lib/a.nsp").c_str()), 0);

  // With -r, subfolders too, in name order: each NSP beside its source.
  result = Run({"-r", dir_ / "lib"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  // Byte order puts the folder's own a.nsz before "sub", and "B.NSZ" before "a.nsz" because
  // upper-case letters sort first.
  EXPECT_EQ(result.standard_output, top.nsz_path + ": Saved to " + dir_ / "lib/a.nsp" + "\n" + other.nsz_path +
                                        ": Saved to " + dir_ / "lib/sub/B.nsp" + "\n" + nested.nsz_path +
                                        ": Saved to " + dir_ / "lib/sub/a.nsp" + "\n");
  EXPECT_TRUE(ReadFile(dir_ / "lib/a.nsp") == Bytes(top.expected_nsp));
  EXPECT_TRUE(ReadFile(dir_ / "lib/sub/B.nsp") == Bytes(other.expected_nsp));
  EXPECT_TRUE(ReadFile(dir_ / "lib/sub/a.nsp") == Bytes(nested.expected_nsp));

  // Into one output folder: flat, the second "a" numbered. The NSPs made above are not NSZ files.
  TempDir out;
  result = Run({"--recursive", "-o", out.path(), dir_ / "lib"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  // The output is flat: the nested a.nsz collides with the top a.nsp and is numbered, while the
  // NSPs left in lib by the run above are not converted again.
  EXPECT_EQ(result.standard_output, top.nsz_path + ": Saved to " + out / "a.nsp" + "\n" + other.nsz_path +
                                        ": Saved to " + out / "B.nsp" + "\n" + nested.nsz_path + ": Saved to " +
                                        out / "a (1).nsp" + "\n");
  EXPECT_TRUE(ReadFile(out / "a.nsp") == Bytes(top.expected_nsp));
  EXPECT_TRUE(ReadFile(out / "a (1).nsp") == Bytes(nested.expected_nsp));
  EXPECT_FALSE(HasTemporaryDirectory(out.path()));
}

// Sound files pass and damaged ones fail with the reason a conversion gives, and nothing is
// written: not beside the files, not in the state folder, and the leftovers of an interrupted
// conversion stay for the next conversion to remove.
TEST_F(CliTest, VerifyChecksEveryFileAndWritesNothing) {
  // Each reference vector either must convert or lists the messages that an acceptable failure may
  // carry.
  std::vector<test::ReferenceVector> vectors = test::LoadReferenceVectors();
  ASSERT_FALSE(vectors.empty());
  // The folder's order, in which the lines come.
  std::sort(vectors.begin(), vectors.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // The copies go into dir_ as name.nsz, so one folder argument checks them all.
  for (const test::ReferenceVector& vector : vectors) {
    test::WriteFile(dir_ / (vector.name + ".nsz"), ReadFile(vector.input_path));
  }
  // The "zz_" name is what places its line after every vector's line, as the check below expects.
  fixture::FixtureSpec flipped = fixture::StandardSpec(9);
  flipped.corruption = fixture::Corruption::NczHashMismatch;  // one byte of an NCZ section
  const fixture::Fixture damaged = fixture::WriteFixture(dir_.path(), "zz_flipped.nsz", flipped);

  TempDir elsewhere;
  {
    // While these are set, the helper below runs in this process with the same state home as the
    // children, so its leftover record lands where they look.
    test::ScopedEnv home("HOME", state_.path());
    test::ScopedEnv state_home("XDG_STATE_HOME", std::nullopt);
    // This leaves the leftovers of a conversion killed mid-write, in another folder.
    test::LeaveAKilledConversion(elsewhere / "Interrupted.nsp", 4096);
  }
  const std::string recovery = state_ / ".local/state/zorva-nsz-converter/recovery";
  // There is exactly one leftover record to watch.
  ASSERT_EQ(ListDirectory(recovery).size(), 1u);
  // Each line is prefixed with its root, so equal relative paths under different roots stay apart.
  const auto snapshot = [&] {
    std::vector<std::string> all;
    for (const std::string& root : {dir_.path(), state_.path(), elsewhere.path()}) {
      for (const std::string& line : test::TreeSnapshot(root)) all.push_back(root + ": " + line);
    }
    return all;
  };
  const std::vector<std::string> before = snapshot();

  // With a folder argument, lines come in the folder's name order, matching the sort above.
  ProcessResult result = Run({"--verify", "-v", dir_.path()});
  EXPECT_EQ(result.exit_status, 1) << result.standard_error;
  std::istringstream lines(result.standard_output);
  std::string line;
  for (const test::ReferenceVector& vector : vectors) {
    SCOPED_TRACE(vector.name);
    ASSERT_TRUE(std::getline(lines, line));
    const std::string prefix = dir_ / (vector.name + ".nsz") + ": ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    // A sound file gets a fixed sentence; a failing one passes when its line ends with any one of
    // its listed messages in brackets.
    if (vector.must_convert) {
      EXPECT_EQ(line.substr(prefix.size()), "Verified: the file is sound and converts to a correct NSP.");
      continue;
    }
    bool listed = false;
    for (const std::string& message : vector.messages) listed = listed || line.ends_with(" [" + message + "]");
    EXPECT_TRUE(listed) << line;
  }
  // The damaged fixture's line comes last, and its bracketed detail names the NSP the conversion
  // would have made.
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, damaged.nsz_path +
                      ": The source file failed verification: its data is damaged. Download it again. [SHA-256 "
                      "verification failed for " +
                      damaged.target_output_name + ". The NSP was not saved.]");
  EXPECT_FALSE(std::getline(lines, line)) << line;
  // Nothing changed anywhere, including the leftover record and the interrupted conversion's
  // files.
  EXPECT_EQ(snapshot(), before);

  // Only sound files: exit 0, still nothing written.
  std::vector<std::string> sound = {"--verify"};
  for (const test::ReferenceVector& vector : vectors) {
    if (vector.must_convert) sound.push_back(dir_ / (vector.name + ".nsz"));
  }
  // With only sound files, the exit status is 0 and still nothing is written.
  result = Run(sound);
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  EXPECT_EQ(snapshot(), before);

  // The same leftover is what a conversion's start removes: the check above could have failed.
  result = Run({"-o", elsewhere.path(), sound[1]});
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  // A real conversion's start removes the same leftover, so the unchanged snapshots above show
  // that verification chose to leave it.
  EXPECT_TRUE(ListDirectory(recovery).empty());
}

// A folder the user may not read is named, and the rest is still done. The user is a real
// unprivileged one: root would never be refused.
TEST_F(CliTest, AnUnreadableFolderIsReportedAndTheRestDone) {
  // The test is skipped unless it runs as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  ASSERT_EQ(::mkdir((dir_ / "locked").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir_ / "open").c_str(), 0755), 0);
  // The locked folder holds an NSZ, so the reported error comes from being refused, not from
  // finding the folder empty.
  Standard(dir_ / "locked", "hidden.nsz");
  const fixture::Fixture readable = Standard(dir_ / "open", "Game.nsz");
  const std::string output = test::RunInChild(
      [&] {
        const ProcessResult run = Run({"--verify", "-v", dir_ / "locked", dir_ / "open"});
        // Status and output are joined into one string, with newlines replaced by '|', so a single
        // comparison checks both.
        std::string line = std::to_string(run.exit_status) + "|" + run.standard_output;
        std::replace(line.begin(), line.end(), '\n', '|');
        return line;
      },
      true);
  // errno 13 is EACCES: the locked folder is reported, and the open folder's file is still
  // verified.
  EXPECT_EQ(output, "1|" + dir_ / "locked" +
                        ": Cannot read this folder. Check that it exists and that you may open it. [Cannot open the "
                        "folder (errno 13)]|" +
                        readable.nsz_path + ": Verified: the file is sound and converts to a correct NSP.|");
}

// SIGINT stops a check as it stops a conversion: 130, the file's line says so, and later files
// are not started.
TEST_F(CliTest, SignalsStopAVerification) {
  const fixture::Fixture large = Large(dir_.path(), "Large.nsz");
  const fixture::Fixture small = Standard(dir_.path(), "Small.nsz");
  // The snapshot is taken before the run, because a cancelled verification must leave the folder
  // as it was.
  const std::vector<std::string> before = test::TreeSnapshot(dir_.path());
  test::ChildProcess process({ZORVA_CLI_PATH, "--verify", large.nsz_path, small.nsz_path},
                             {.environment = Environment()});
  // The check is running once the program holds the large file open.
  const std::string fd_folder = "/proc/" + std::to_string(process.pid()) + "/fd";
  // Each entry of /proc/PID/fd is a link to whatever that descriptor holds open.
  const auto holds_input = [&] {
    for (const std::string& fd : ListDirectory(fd_folder)) {
      char target[4096];
      // readlink adds no terminating NUL, so the string is built from the returned length, and
      // entries that fail are skipped.
      const ssize_t length = ::readlink((fd_folder + "/" + fd).c_str(), target, sizeof target);
      if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == large.nsz_path) return true;
    }
    return false;
  };
  // Polling is the same as in the conversion test: every 200 µs for up to 60 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!holds_input() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_TRUE(holds_input());
  process.Signal(SIGINT);
  const ProcessResult result = process.Finish();
  EXPECT_EQ(result.exit_status, 130) << result.standard_output << result.standard_error;
  EXPECT_EQ(result.standard_output, large.nsz_path + ": Verification cancelled.\n");
  EXPECT_EQ(test::TreeSnapshot(dir_.path()), before);
  // The state home stays empty, so verification creates no state folder at all.
  EXPECT_TRUE(ListDirectory(state_.path()).empty());
}

}  // namespace
}  // namespace zorva

// The start-up sweep with one failing call at a time. Each run starts from the same leftovers,
// made by real conversions killed with SIGKILL at known moments (while writing, after publishing,
// between the link of the fallback publish and its unlink, right before the rename over a claim
// of the final name, and one whose temporary directory the user already deleted, and an empty
// record), beside things the sweep must never touch (a running conversion's locked
// record and directory, an invalid record, published and foreign files). The sweep's calls are
// recorded once, then each occurrence fails in turn: an interruption must change nothing (the
// sweep still does its whole job), a hard error may leave an item for later but never touches
// what it cannot prove to be a leftover, and the next clean sweep finishes the job.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/publish.h"
#include "storage/recovery_sweep.h"
#include "storage/temporary_output.h"
#include "tests/support/fault_injection.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using fault::Call;

std::string Hex(unsigned char byte) {
  char digits[3];
  std::snprintf(digits, sizeof digits, "%02x", byte);
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += digits;
  return hex;
}

// The state a killed conversion leaves, by the moment it was killed.
enum class Moment { Writing, Published, Linked, Stale, Running, Claimed };

struct Leftover {
  Moment moment;
  unsigned char name_byte;  // its 32 hexadecimal digits: this byte, 16 times
  const char* output;       // the NSP name it converts to
};

constexpr Leftover kLeftovers[] = {
    {Moment::Writing, 0x11, "Writing.nsp"},
    {Moment::Published, 0x22, "Published.nsp"},
    {Moment::Stale, 0x44, "Stale.nsp"},
    {Moment::Linked, 0x33, "Linked.nsp"},  // last of the killed ones: it never returns
    {Moment::Running, 0x55, "Running.nsp"},
    // Publishing by claim (neither exclusive rename nor links), killed right before the rename
    // over its recorded, empty claim: killed in a process of its own, as it never returns either.
    {Moment::Claimed, 0x77, "Claimed.nsp"},
};
// A record killed between its creation and its first write: empty, and nobody holds it.
const std::string kUnwrittenRecord = Hex(0x88) + ".journal";
constexpr const char* kInvalidRecord = "66666666666666666666666666666666.journal";
constexpr const char* kForeignName = "Foreign.nsp";
constexpr const char* kForeignContent = "not the converter's";


std::string ContentOf(const Leftover& leftover) {
  return test::PatternBytes(64 * 1024 + leftover.name_byte, leftover.name_byte);
}

// Leftovers on a tmpfs of their own (or under /tmp when mounting is refused).
class World {
 public:
  World() {
    std::string reason;
    mount_ = test::TmpfsMount::Create(base_ / "mnt", "size=64m,mode=0755", &reason);
    root_ = mount_ ? mount_->path() : base_.path();
    output_ = root_ + "/out";
    home_ = std::make_unique<test::ScopedEnv>("HOME", root_ + "/home");
    state_ = std::make_unique<test::ScopedEnv>("XDG_STATE_HOME", root_ + "/home/state");
  }

  std::string recovery_dir() const { return root_ + "/home/state/zorva-nsz-converter/recovery"; }
  std::string output(const std::string& name) const { return output_ + "/" + name; }

  // Everything from scratch: one conversion killed at each moment, the others beside them.
  void Make() {
    running_.reset();
    std::filesystem::remove_all(output_);
    std::filesystem::remove_all(root_ + "/home");
    std::filesystem::create_directories(output_);
    test::CreateRecoveryDir(root_ + "/home/state");
    test::WriteFile(output(kForeignName), kForeignContent);
    KillConversions();
    // The claim the sweep has to find: empty, at the final name, named by its record.
    EXPECT_EQ(test::StatOf(output("Claimed.nsp")).st_size, 0);
    std::filesystem::remove_all(output(".zorva-" + Hex(0x44) + ".tmp"));  // deleted by the user
    invalid_record_ = std::string(47, 'z');
    test::WriteFile(recovery_dir() + "/" + kInvalidRecord, invalid_record_, 0600);
    test::WriteFile(recovery_dir() + "/" + kUnwrittenRecord, "", 0600);
  }

  void StopTheRunningConversion() { running_.reset(); }

  // What no sweep may ever change, and (with `complete`) what a sweep must have finished.
  void Check(bool complete, bool running) const {
    EXPECT_EQ(test::ReadFile(output(kForeignName)), kForeignContent);
    for (const Leftover& leftover : kLeftovers) {
      if (leftover.moment != Moment::Published && leftover.moment != Moment::Linked) continue;
      EXPECT_EQ(test::ReadFile(output(leftover.output)), ContentOf(leftover)) << leftover.output;
    }
    EXPECT_EQ(test::ReadFile(recovery_dir() + "/" + kInvalidRecord), invalid_record_);
    const std::string running_record = recovery_dir() + "/" + Hex(0x55) + ".journal";
    const std::string running_directory = output(".zorva-" + Hex(0x55) + ".tmp");
    if (running) {
      EXPECT_TRUE(test::Exists(running_record)) << "the running conversion's record";
      EXPECT_TRUE(test::Exists(running_directory + "/data")) << "the running conversion's data";
    }
    if (!complete) return;
    std::vector<std::string> expected_records = {kInvalidRecord};
    std::vector<std::string> expected_outputs = {kForeignName, "Linked.nsp", "Published.nsp"};
    if (running) {
      expected_records.insert(expected_records.begin(), Hex(0x55) + ".journal");
      expected_outputs.insert(expected_outputs.begin(), ".zorva-" + Hex(0x55) + ".tmp");
    }
    EXPECT_EQ(test::ListDirectory(recovery_dir()), expected_records);
    EXPECT_EQ(test::ListDirectory(output_), expected_outputs);
    EXPECT_EQ(test::StatOf(output("Linked.nsp")).st_nlink, 1u) << "the fallback's extra link";
  }

 private:
  // One process runs the conversions and is killed with SIGKILL once the last has reached its
  // moment (the on-disk state is the same as for one killed process each); the running
  // conversion lives on in a process of its own, holding its record's lock.
  void KillConversions() {
    test::ChildProcess killed([&](test::Channel& channel) {
      std::vector<std::unique_ptr<TemporaryOutput>> abandoned;
      for (const Leftover& leftover : kLeftovers) {
        if (leftover.moment != Moment::Running && leftover.moment != Moment::Claimed) {
          abandoned.push_back(Convert(leftover, channel));
        }
      }
      channel.Send("stopped");
      channel.Receive(-1);
      return 0;
    });
    ASSERT_EQ(killed.channel().Receive(), std::optional<std::string>("stopped"));
    killed.Signal(SIGKILL);
    killed.Wait();
    test::ChildProcess claimed([&](test::Channel& channel) {
      Convert(kLeftovers[5], channel);
      return 0;
    });
    ASSERT_EQ(claimed.channel().Receive(), std::optional<std::string>("stopped"));
    claimed.Signal(SIGKILL);
    claimed.Wait();
    running_ = std::make_unique<test::ChildProcess>([&](test::Channel& channel) {
      const std::unique_ptr<TemporaryOutput> owner = Convert(kLeftovers[4], channel);
      channel.Send("stopped");
      channel.Receive(-1);
      return 0;
    });
    ASSERT_EQ(running_->channel().Receive(), std::optional<std::string>("stopped"));
  }

  // Takes the conversion of `leftover` up to its moment (the linked one stops inside the
  // publishing, right after its link, and never returns).
  std::unique_ptr<TemporaryOutput> Convert(const Leftover& leftover, test::Channel& channel) {
    const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) -> std::intptr_t {
      if (site.call == Call::Read && fault::PathOfDescriptor(site.fd) == "/dev/urandom") {
        std::memset(site.result, leftover.name_byte, site.length);  // a name known in advance
        return static_cast<std::intptr_t>(site.length);
      }
      if (leftover.moment == Moment::Linked && site.call == Call::RenameAt2) return fault::Fail(site, ENOSYS);
      if (leftover.moment == Moment::Claimed) {
        if (site.call == Call::RenameAt2 && site.argument != 0) return fault::Fail(site, ENOSYS);
        if (site.call == Call::LinkAt) return fault::Fail(site, EPERM);
        if (site.call == Call::RenameAt2) {
          channel.Send("stopped");
          channel.Receive(-1);
        }
      }
      const std::intptr_t result = proceed();
      if (leftover.moment == Moment::Linked && site.call == Call::LinkAt && result == 0) {
        channel.Send("stopped");
        channel.Receive(-1);
      }
      return result;
    });
    const std::string target = output(leftover.output);
    std::unique_ptr<TemporaryOutput> owner;
    CreateTemporaryOutput(owner, target, nullptr);
    test::WriteAll(owner->DataFileDescriptor(), ContentOf(leftover));
    if (leftover.moment == Moment::Published || leftover.moment == Moment::Linked ||
        leftover.moment == Moment::Claimed) {
      PublishTemporaryOutput(*owner, target, false, nullptr);
    }
    return owner;
  }

  test::TempDir base_;
  std::unique_ptr<test::TmpfsMount> mount_;
  std::string root_;
  std::string output_;
  std::unique_ptr<test::ScopedEnv> home_;
  std::unique_ptr<test::ScopedEnv> state_;
  std::unique_ptr<test::ChildProcess> running_;
  std::string invalid_record_;
};

TEST(SweepFaultInjection, EveryCallFailingInTurn) {
  World world;
  world.Make();
  std::vector<std::pair<Call, std::string>> calls;
  {
    const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) {
      calls.emplace_back(site.call, fault::ObjectOf(site));
      return proceed();
    });
    SweepRecoveryLeftovers();
  }
  world.Check(true, true);
  ASSERT_GE(calls.size(), 20u);

  std::size_t injections = 0;
  for (std::size_t ordinal = 0; ordinal < calls.size(); ++ordinal) {
    // Removing and opening never allocate space: ENOSPC is no error the sweep can meet.
    std::vector<int> errors = {EIO, EACCES, EROFS};
    if (fault::Interruptible(calls[ordinal].first)) errors.insert(errors.begin(), EINTR);
    for (const int error : errors) {
      SCOPED_TRACE("call " + std::to_string(ordinal) + ": " + fault::CallName(calls[ordinal].first) + " " +
                   calls[ordinal].second + ", failing with " + std::to_string(error));
      world.Make();
      std::size_t next = 0;
      bool diverged = false;
      {
        const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) {
          if (next++ != ordinal) return proceed();
          diverged = site.call != calls[ordinal].first;
          return fault::Fail(site, error);
        });
        SweepRecoveryLeftovers();
      }
      EXPECT_FALSE(diverged) << "the sweep made different calls than the recorded one";
      world.Check(error == EINTR, true);
      SweepRecoveryLeftovers();
      world.Check(true, true);
      world.StopTheRunningConversion();
      SweepRecoveryLeftovers();
      world.Check(true, false);
      ++injections;
    }
  }
  std::printf("%zu sweep calls recorded, %zu injections\n", calls.size(), injections);
}

// A sweep killed with SIGKILL before or after any of its calls (the program closed during
// start-up) leaves what the next sweep can still finish, and touches nothing else.
TEST(SweepFaultInjection, KilledAtEveryCallTheNextSweepFinishes) {
  World world;
  world.Make();
  std::size_t calls = 0;
  {
    const fault::ScopedHook hook([&](fault::CallSite&, const fault::Proceed& proceed) {
      ++calls;
      return proceed();
    });
    SweepRecoveryLeftovers();
  }
  ASSERT_GE(calls, 20u);
  std::size_t kills = 0;
  for (std::size_t ordinal = 0; ordinal < calls; ++ordinal) {
    for (const bool after : {false, true}) {
      SCOPED_TRACE(std::string("killed ") + (after ? "after" : "before") + " call " + std::to_string(ordinal));
      world.Make();
      test::ChildProcess sweeper([&](test::Channel&) {
        std::size_t next = 0;
        const fault::ScopedHook hook([&](fault::CallSite&, const fault::Proceed& proceed) {
          const bool here = next++ == ordinal;
          if (here && !after) ::raise(SIGKILL);
          const std::intptr_t result = proceed();
          if (here) ::raise(SIGKILL);
          return result;
        });
        SweepRecoveryLeftovers();
        return 0;
      });
      const int status = sweeper.Wait();
      ASSERT_EQ(status, 128 + SIGKILL);
      world.Check(false, true);
      SweepRecoveryLeftovers();
      world.Check(true, true);
      ++kills;
    }
  }
  std::printf("%zu sweeps killed at %zu calls\n", kills, calls);
}

}  // namespace
}  // namespace zorva

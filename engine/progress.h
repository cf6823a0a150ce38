// Progress reports from a conversion, delivered on the converting thread.
#pragma once

#include <cstdint>
#include <functional>

namespace zorva {

enum ProgressStage : std::uint32_t {
  Converting = 0,  // header and entries are being written
  Finishing = 1,   // all data written and the input re-checked; publishing follows
};

struct Progress {
  std::uint64_t done = 0;   // NSP bytes written so far, header included
  std::uint64_t total = 0;  // planned size of the whole NSP
  std::uint32_t stage = Converting;
};

using ProgressCallback = std::function<void(Progress)>;

}  // namespace zorva

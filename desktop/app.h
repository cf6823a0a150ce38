// The one application object of the desktop program. The entry function owns it for the whole
// run; every signal handler and timer receives a pointer to it as user data.
//
// Threads: the main-loop thread owns every widget and every field, except the atomics and the
// mutex-guarded slot at the end, through which the conversion worker hands over progress and
// its outcome. The worker reads only its own copies of its inputs, plus `language` and `texts`,
// which never change after start-up.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancellation.h"
#include "desktop/batch.h"
#include "desktop/toolkit_api.h"
#include "text/localization.h"

namespace zorva::desktop {

struct App {
  App() = default;
  // Safety net: no worker may outlive the object it reports into.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts a worker for the batch item at batch.index.
  void LaunchCurrent();

  ToolkitApi* api = nullptr;
  Language language = Language::English;
  const UiTexts* texts = nullptr;
  bool right_to_left = false;

  GtkWidget* window = nullptr;
  GtkWidget* brand_card = nullptr;
  GtkWidget* card_canvas = nullptr;
  GtkWidget* logo_canvas = nullptr;
  GtkWidget* pick_button = nullptr;
  GtkWidget* primary_button = nullptr;
  GtkWidget* delete_sources_check = nullptr;
  GtkWidget* file_title_label = nullptr;
  GtkWidget* file_subtitle_label = nullptr;
  GtkWidget* status_label = nullptr;
  GtkWidget* progress_bar = nullptr;

  std::vector<std::wstring> selected_files;  // in order, without duplicates
  std::wstring current_source;  // first selected file; the item being converted during a batch
  std::wstring last_output;     // target of Open folder
  std::wstring output_folder;   // empty: each NSP goes next to its source
  std::wstring status_text;
  Batch batch;
  std::uint64_t single_file_size = 0;  // 0 with several files or an unreadable size

  bool running = false;       // a worker is converting; implies batch_active
  bool batch_active = false;  // from the Convert click until the batch ends
  bool close_requested = false;
  bool window_destroyed = false;  // once set, nothing touches a widget
  bool status_success = false;
  bool status_error = false;
  bool status_warning = false;
  std::int32_t modal_depth = 0;  // a close is refused while a modal dialog runs

  guint poll_timer_id = 0;
  guint hover_tick_id = 0;
  double hover_value = 0.0;
  double hover_from = 0.0;
  double hover_to = 0.0;
  std::int64_t hover_start_us = 0;

  // What the status label's class and the primary button's label currently are, so a render
  // ten times a second does not restyle or relabel them.
  std::string status_class;
  std::string primary_label;

  std::thread worker;  // joinable from its start until the poll (or teardown) joins it

  // Main loop to worker: written with sequentially consistent stores; also read by the driver.
  CancelFlag cancel_requested{false};
  // Worker to main loop: set with a release store after the slot below has been filled.
  std::atomic<bool> worker_finished{false};
  std::atomic<std::uint64_t> progress_done{0};
  std::atomic<std::uint64_t> progress_total{0};  // 0 until the driver knows the NSP size
  std::atomic<std::uint32_t> progress_stage{0};
  std::mutex result_mutex;  // guards pending_result and pending_status
  ItemResult pending_result;
  ItemStatus pending_status = ItemStatus::Succeeded;
};

// The step after the main loop: stops the hover animation, asks the worker to stop and joins
// it, removes the poll timer and releases the App's strings and lists. Safe to run more than
// once and before the toolkit is loaded.
void TearDownApp(App& app) noexcept;

}  // namespace zorva::desktop

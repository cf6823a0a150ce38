// The desktop program's window: the toolkit table, the widgets, the worker thread and what only
// drawing needs. Everything the window decides is the controller's. The entry function owns
// the App for the whole run; every signal handler and timer receives a pointer to it as user
// data.
//
// Threads: the main-loop thread owns every widget and every field. The worker shares only the
// controller's channel, and reads its own copies of its inputs.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <string>
#include <thread>

#include "desktop/controller.h"
#include "desktop/toolkit_api.h"
#include "text/localization.h"

namespace zorva::desktop {

struct App {
  explicit App(Language language = Language::English) : controller(language) {}
  // Safety net: no worker may outlive the channel it reports into.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts a worker for the batch's current item (the controller is between items).
  void LaunchCurrent();

  const UiTexts& texts() const noexcept { return controller.texts(); }
  bool right_to_left() const noexcept { return controller.right_to_left(); }
  // Once the window is destroyed nothing touches a widget.
  bool WindowGone() const noexcept { return controller.phase() == Phase::Closed; }

  ToolkitApi* api = nullptr;
  Controller controller;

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
  GtkWidget* file_icon = nullptr;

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

  // The session's application object when this process registered it (owned by the entry
  // function); null when the window runs on its own.
  GtkApplication* application = nullptr;
  guint inhibit_cookie = 0;  // the session is asked not to suspend or log out while non-zero
};

// The step after the main loop: stops the hover animation, asks the worker to stop and joins
// it, and removes the poll timer. Safe to run more than once and before the toolkit is loaded.
void TearDownApp(App& app) noexcept;

}  // namespace zorva::desktop

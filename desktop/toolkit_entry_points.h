// The names of the toolkit entry points the program resolves at start-up, as one list macro:
// X(name) for each. Free of any include, so code built without the toolkit's headers can walk
// the same list.
#pragma once

// Table order is resolution order; the first name that cannot be resolved is the one reported.
#define ZORVA_TOOLKIT_ENTRY_POINTS(X)                                                              \
  /* Main loop and windows */                                                                      \
  X(gtk_init_check) X(gtk_main) X(gtk_main_quit) X(gtk_window_new) X(gtk_window_set_title)         \
  X(gtk_window_set_default_size) X(gtk_window_set_position) X(gtk_window_set_icon)                 \
  X(gtk_window_set_icon_from_file) X(gtk_window_set_transient_for)                                 \
  /* Containers and simple widgets */                                                              \
  X(gtk_box_new) X(gtk_box_pack_start) X(gtk_box_pack_end) X(gtk_container_add)                    \
  X(gtk_container_set_border_width) X(gtk_overlay_new) X(gtk_overlay_add_overlay)                  \
  X(gtk_overlay_set_overlay_pass_through) X(gtk_event_box_new) X(gtk_drawing_area_new)             \
  X(gtk_button_new) X(gtk_button_new_with_label) X(gtk_button_set_label)                           \
  X(gtk_check_button_new_with_label) X(gtk_toggle_button_get_active)                               \
  X(gtk_toggle_button_set_active)                                                                  \
  /* Labels */                                                                                     \
  X(gtk_label_new) X(gtk_label_set_text) X(gtk_label_set_xalign) X(gtk_label_set_yalign)           \
  X(gtk_label_set_line_wrap) X(gtk_label_set_line_wrap_mode) X(gtk_label_set_justify)              \
  X(gtk_label_set_ellipsize) X(gtk_label_set_max_width_chars) X(gtk_label_set_lines)               \
  X(gtk_label_set_selectable)                                                                      \
  /* Progress, scrolling and text views */                                                         \
  X(gtk_progress_bar_new) X(gtk_progress_bar_set_fraction) X(gtk_progress_bar_pulse)               \
  X(gtk_progress_bar_set_inverted) X(gtk_scrolled_window_new) X(gtk_scrolled_window_set_policy)    \
  X(gtk_text_view_new) X(gtk_text_view_set_editable) X(gtk_text_view_set_cursor_visible)           \
  X(gtk_text_view_set_wrap_mode) X(gtk_text_view_set_left_margin)                                  \
  X(gtk_text_view_set_right_margin) X(gtk_text_view_set_top_margin) X(gtk_text_view_get_buffer)    \
  X(gtk_text_buffer_set_text)                                                                      \
  /* Dialogs and file choosers */                                                                  \
  X(gtk_dialog_new_with_buttons) X(gtk_dialog_get_content_area) X(gtk_dialog_add_button)           \
  X(gtk_dialog_set_default_response) X(gtk_dialog_run) X(gtk_message_dialog_new)                   \
  X(gtk_message_dialog_format_secondary_text) X(gtk_file_chooser_dialog_new)                       \
  X(gtk_file_chooser_set_select_multiple) X(gtk_file_chooser_set_local_only)                       \
  X(gtk_file_chooser_set_current_folder) X(gtk_file_chooser_get_filenames)                         \
  X(gtk_file_chooser_get_filename) X(gtk_file_filter_new) X(gtk_file_filter_set_name)              \
  X(gtk_file_filter_add_pattern) X(gtk_file_chooser_add_filter)                                    \
  /* Widget properties and state */                                                                \
  X(gtk_widget_set_default_direction) X(gtk_widget_set_direction) X(gtk_widget_set_size_request)   \
  X(gtk_widget_set_sensitive) X(gtk_widget_set_hexpand) X(gtk_widget_set_vexpand)                  \
  X(gtk_widget_set_halign) X(gtk_widget_set_valign) X(gtk_widget_set_margin_start)                 \
  X(gtk_widget_set_margin_end) X(gtk_widget_set_margin_top) X(gtk_widget_set_margin_bottom)        \
  X(gtk_widget_set_tooltip_text) X(gtk_widget_set_name) X(gtk_widget_show_all)                     \
  X(gtk_widget_destroy) X(gtk_widget_grab_focus) X(gtk_widget_queue_draw)                          \
  X(gtk_widget_add_tick_callback) X(gtk_widget_remove_tick_callback) X(gtk_widget_get_mapped)      \
  X(gtk_widget_get_settings) X(gtk_widget_get_allocated_width) X(gtk_widget_get_allocated_height)  \
  X(gtk_widget_get_state_flags) X(gtk_widget_get_style_context) X(gtk_widget_get_accessible)       \
  /* Accessibility */                                                                              \
  X(atk_object_set_name)                                                                           \
  /* Styling */                                                                                    \
  X(gtk_style_context_add_class) X(gtk_style_context_remove_class) X(gtk_css_provider_new)         \
  X(gtk_css_provider_load_from_data) X(gtk_style_context_add_provider_for_screen)                  \
  /* Display and images */                                                                         \
  X(gdk_screen_get_default) X(gdk_frame_clock_get_frame_time) X(gdk_pixbuf_get_from_surface)       \
  /* Objects, signals, timers and memory */                                                        \
  X(g_signal_connect_data) X(g_timeout_add) X(g_source_remove) X(g_get_monotonic_time)             \
  X(g_object_get) X(g_object_unref) X(g_free) X(g_slist_free) X(g_error_free)                      \
  X(g_set_application_name) X(g_set_prgname)                                                       \
  /* Files and the desktop's default handlers */                                                   \
  X(g_file_new_for_path) X(g_file_get_uri) X(g_app_info_launch_default_for_uri_async)              \
  X(g_app_info_launch_default_for_uri_finish)                                                      \
  /* Drawing */                                                                                    \
  X(cairo_save) X(cairo_restore) X(cairo_scale) X(cairo_translate) X(cairo_set_source_rgba)        \
  X(cairo_set_source) X(cairo_set_line_width) X(cairo_set_line_cap) X(cairo_set_line_join)         \
  X(cairo_move_to) X(cairo_line_to) X(cairo_curve_to) X(cairo_arc) X(cairo_rectangle)              \
  X(cairo_new_path) X(cairo_close_path) X(cairo_clip) X(cairo_fill) X(cairo_stroke)                \
  X(cairo_pattern_create_linear) X(cairo_pattern_add_color_stop_rgba) X(cairo_pattern_destroy)     \
  X(cairo_image_surface_create) X(cairo_create) X(cairo_destroy) X(cairo_surface_destroy)           \
  /* The file manager's interface on the session bus: showing a saved NSP */                      \
  X(g_bus_get_sync) X(g_dbus_connection_call) X(g_dbus_connection_call_finish) X(g_variant_new)    \
  X(g_variant_unref)                                                                              \
  /* Accessibility: what a widget is for, beside its name, and what kind of part it is */        \
  X(atk_object_set_description) X(atk_object_set_role)                                            \
  /* Desktop integration: one instance per session, dropped files, mnemonics, finishing while      \
     the user is elsewhere */                                                                      \
  X(gtk_application_new) X(g_application_register) X(g_application_get_is_remote)                  \
  X(g_application_activate) X(g_application_open) X(g_application_run)                             \
  X(gtk_window_set_application) X(gtk_window_present)                                              \
  X(gtk_window_close) X(g_file_get_path) X(gdk_set_program_class) X(gtk_drag_dest_set)             \
  X(gtk_selection_data_get_uris) X(g_strfreev) X(g_filename_from_uri)                              \
  X(gtk_button_set_use_underline) X(gtk_window_is_active) X(gtk_window_set_urgency_hint)           \
  X(g_notification_new) X(g_notification_set_body) X(g_application_send_notification)              \
  X(gtk_application_inhibit) X(gtk_application_uninhibit) X(gdk_display_get_default)               \
  X(gdk_keymap_get_for_display) X(gdk_keymap_translate_keyboard_state)

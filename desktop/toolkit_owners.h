// Owners for what the toolkit hands out: each releases its object through the toolkit table
// exactly once, on every way out of a scope. Move-only.
#pragma once

#include <utility>

#include "desktop/toolkit_api.h"

namespace zorva::desktop {

template <typename T, auto ToolkitApi::*Release>
class ToolkitResource {
 public:
  explicit ToolkitResource(const ToolkitApi& api, T* object = nullptr) noexcept : api_(&api), object_(object) {}
  ~ToolkitResource() { Reset(); }
  ToolkitResource(ToolkitResource&& other) noexcept
      : api_(other.api_), object_(std::exchange(other.object_, nullptr)) {}
  ToolkitResource& operator=(ToolkitResource&& other) noexcept {
    if (this != &other) {
      Reset(std::exchange(other.object_, nullptr));
      api_ = other.api_;
    }
    return *this;
  }
  ToolkitResource(const ToolkitResource&) = delete;
  ToolkitResource& operator=(const ToolkitResource&) = delete;

  T* Get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // For the toolkit's out-parameters (GError**); the slot must be empty.
  T** OutParameter() noexcept { return &object_; }
  void Reset(T* object = nullptr) noexcept {
    if (object_ != nullptr) (api_->*Release)(object_);
    object_ = object;
  }

 private:
  const ToolkitApi* api_;
  T* object_;
};

// A dialog (or any top-level widget) this code created and must destroy.
using OwnedDialog = ToolkitResource<GtkWidget, &ToolkitApi::gtk_widget_destroy>;
using OwnedError = ToolkitResource<GError, &ToolkitApi::g_error_free>;
using OwnedString = ToolkitResource<gchar, &ToolkitApi::g_free>;
template <typename T>
using OwnedObject = ToolkitResource<T, &ToolkitApi::g_object_unref>;

// The list returned by gtk_file_chooser_get_filenames: every name and then the list itself.
class OwnedFileNameList {
 public:
  OwnedFileNameList(const ToolkitApi& api, GSList* list) noexcept : api_(&api), list_(list) {}
  ~OwnedFileNameList() {
    for (GSList* node = list_; node != nullptr; node = node->next) api_->g_free(node->data);
    if (list_ != nullptr) api_->g_slist_free(list_);
  }
  OwnedFileNameList(const OwnedFileNameList&) = delete;
  OwnedFileNameList& operator=(const OwnedFileNameList&) = delete;

  GSList* Get() const noexcept { return list_; }

 private:
  const ToolkitApi* api_;
  GSList* list_;
};

}  // namespace zorva::desktop

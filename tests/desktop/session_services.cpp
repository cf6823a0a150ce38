// Stand-ins for the desktop session's services on the test's own bus: the notification server
// (org.freedesktop.Notifications) and the session manager's inhibitions
// (org.gnome.SessionManager). Each call is printed on one line, so a window test can read what
// the program asked of the session: "Notify APP|SUMMARY|BODY", "Inhibit APP FLAGS REASON",
// "Uninhibit COOKIE" (cookies count from 100). "ready" once both names are owned.
#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Notifications comes first and the session manager second: main registers node->interfaces[0] and
// [1] by position, so reordering them would attach each object path to the wrong interface. The
// in-arguments also fix the tuple types OnCall unpacks.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
  <interface name="org.gnome.SessionManager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="u" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="Uninhibit"><arg type="u" direction="in"/></method>
    <method name="IsInhibited"><arg type="u" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
</node>)";

// Deleters so the connection, the parsed introspection data and the main loop are released when
// main returns.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct NodeUnref {
  void operator()(GDBusNodeInfo* node) const { g_dbus_node_info_unref(node); }
};
struct LoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

// Both are incremented before each reply, so the first notification gets id 1 and the first
// inhibition gets cookie 100.
guint32 next_id = 0;       // notifications
guint32 next_cookie = 99;  // inhibitions
int names_owned = 0;

// Serves both registered objects through one vtable and dispatches on the method name alone, as
// the two interfaces share no method names. Each reply tuple matches that method's out-arguments.
void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // "&s" borrows the strings from `parameters`, so they are valid only during this call. The
    // icon and `replaces` are read but never printed.
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 1, "u", &replaces);
    g_variant_get_child(parameters, 2, "&s", &icon);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    std::printf("Notify %s|%s|%s\n", app, summary, body);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++next_id));
  } else if (name == "GetCapabilities") {
    // The "^as" format takes a null-terminated array of C strings.
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
  } else if (name == "Inhibit") {
    const gchar *app = nullptr, *reason = nullptr;
    guint32 window = 0, flags = 0;
    // The format mirrors Inhibit's signature (app, window, reason, flags), but the window is not
    // printed. A call with flags 4 prints "Inhibit APP 4 REASON" and, if it is the first, answers
    // cookie 100.
    g_variant_get(parameters, "(&su&su)", &app, &window, &reason, &flags);
    std::printf("Inhibit %s %u %s\n", app, flags, reason);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++next_cookie));
  } else if (name == "Uninhibit") {
    guint32 cookie = 0;
    g_variant_get(parameters, "(u)", &cookie);
    std::printf("Uninhibit %u\n", cookie);
    // A null value sends an empty reply, matching a method with no out-arguments.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "IsInhibited") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  // Output to a pipe is block-buffered, so flushing here lets the reading test see each line as
  // soon as it is written.
  std::fflush(stdout);
}

void OnNameAcquired(GDBusConnection*, const gchar*, gpointer) {
  // "ready" is printed only after both names are owned, so a test that waits for it can call
  // either service.
  if (++names_owned == 2) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

// Failing to get a name, or losing it, stops the loop, and main then returns 1.
void OnNameLost(GDBusConnection*, const gchar* name, gpointer loop) {
  std::fprintf(stderr, "could not own %s\n", name);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main() {
  GError* error = nullptr;
  const std::unique_ptr<GDBusConnection, Unref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    g_error_free(error);
    return 3;
  }
  const std::unique_ptr<GDBusNodeInfo, NodeUnref> node(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
  const std::unique_ptr<GMainLoop, LoopUnref> loop(g_main_loop_new(nullptr, FALSE));
  // Only method calls are handled; there are no property getters or setters.
  const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus.get(), "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(bus.get(), "/org/gnome/SessionManager", node->interfaces[1], &vtable, nullptr,
                                    nullptr, nullptr);
  // The objects are registered before the names are requested, so calls that arrive once a name is
  // owned find their object.
  for (const char* name : {"org.freedesktop.Notifications", "org.gnome.SessionManager"}) {
    g_bus_own_name_on_connection(bus.get(), name, G_BUS_NAME_OWNER_FLAGS_NONE, OnNameAcquired, OnNameLost,
                                 loop.get(), nullptr);
  }
  // Returns only after OnNameLost quits the loop, so exit status 1 means a name could not be owned
  // or was lost.
  g_main_loop_run(loop.get());
  return 1;
}

/*
 * Shows the program's icon and optional menu to desktop notification areas over D-Bus, using the
 * StatusNotifierItem and dbusmenu interfaces. TrayIcon::create converts the image once, opens a
 * private session-bus connection, then export_objects registers the item object (and the menu
 * object if there are entries), and announce takes a well-known name and registers with any
 * watcher that appears. Exported holds the settings, connection and registration ids; every bus
 * callback receives it as user data. Menu clicks reach settings.on_menu_event only after the bus
 * reply has been flushed. Without a bus the icon is still returned, with nothing exported.
 */
#include "shell/tray.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <utility>

#include "platform/linux/glib_ptr.hpp"

namespace qvx::shell {

namespace {

// Object paths the two objects are registered at; the item's Menu property hands menu_path to
// hosts.
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr guint32 menu_revision = 1;  // the menu never changes after it is made

// The item interface is split so the Menu property can be inserted between head and tail only when
// there are menu entries.
constexpr std::string_view item_interface_head = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>)xml";
constexpr std::string_view item_menu_property = R"xml(
    <property name="Menu" type="o" access="read"/>)xml";
constexpr std::string_view item_interface_tail = R"xml(
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Introspection data for the menu object; export_objects parses it and registers its single
// interface.
constexpr const char* menu_interface = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// Deleters that let unique_ptr drop one GVariant or node-info reference.
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

// A null error, as when a call fails without setting one, gives "unknown error".
std::string error_text(const GErrorPtr& error) { return error ? error->message : "unknown error"; }

// The picture as the protocol wants it: ARGB, 32 bits a pixel, in network byte order.
GVariant* pixmaps(const built_in::Image& image) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  // The pixel count is computed in size_t, so a large width times height does not overflow before
  // the size check.
  const std::size_t pixels = std::size_t{image.width} * image.height;
  // A zero-sized image, or one whose byte count is not exactly four per pixel, gives an empty
  // array: the icon then has no picture.
  if (pixels > 0 && image.rgba.size() == pixels * 4) {
    std::vector<guint8> argb(image.rgba.size());
    for (std::size_t k = 0; k < pixels; ++k) {
      // Each RGBA quadruple is rotated so alpha comes first: bytes 10,20,30,255 become
      // 255,10,20,30.
      argb[4 * k] = image.rgba[4 * k + 3];
      argb[4 * k + 1] = image.rgba[4 * k];
      argb[4 * k + 2] = image.rgba[4 * k + 1];
      argb[4 * k + 3] = image.rgba[4 * k + 2];
    }
    // g_variant_new_fixed_array copies the bytes, so argb can be freed when the block ends.
    g_variant_builder_add(&builder, "(ii@ay)", static_cast<gint32>(image.width), static_cast<gint32>(image.height),
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  }
  return g_variant_builder_end(&builder);
}

// An empty list of names asks for every property.
bool wanted(GVariant* names, std::string_view key) {
  const gsize count = g_variant_n_children(names);
  if (count == 0) return true;
  for (gsize k = 0; k < count; ++k) {
    const char* name = nullptr;
    // "&s" borrows the string from the variant without copying it.
    g_variant_get_child(names, k, "&s", &name);
    if (key == name) return true;
  }
  return false;
}

}  // namespace

// A menu entry with a non-empty id is clickable; its enabled flag is reported as the dbusmenu
// "enabled" property.
MenuEntry menu_item(std::string id, std::string text, bool enabled) {
  return MenuEntry{.id = std::move(id), .text = std::move(text), .enabled = enabled};
}

// A default entry has an empty id, which MenuEntry::separator treats as a separator.
MenuEntry menu_separator() { return MenuEntry{}; }

// Everything the bus side needs; its address is the user data of both registered objects, so it
// must outlive them, and its destructor ends them.
struct TrayIcon::Exported {
  TrayIconSettings settings;
  std::string id;
  GObjectPtr<GDBusConnection> connection;
  // A sunk reference to the converted picture, built once and handed out again on each IconPixmap
  // read.
  VariantPtr icon;
  // Each of these ids is 0 until its step succeeds; the destructor undoes only the steps whose id
  // is non-zero.
  guint item_registration = 0;
  guint menu_registration = 0;
  guint name_owner = 0;
  guint watcher = 0;

  ~Exported() {
    // Teardown runs in reverse of setup, and the connection is closed last because each earlier
    // call still uses it.
    if (watcher != 0) g_bus_unwatch_name(watcher);
    if (name_owner != 0) g_bus_unown_name(name_owner);
    if (menu_registration != 0) g_dbus_connection_unregister_object(connection.get(), menu_registration);
    if (item_registration != 0) g_dbus_connection_unregister_object(connection.get(), item_registration);
    if (connection) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  }

  // Position k of the menu has the dbusmenu id k + 1; 0 is the menu itself.
  const MenuEntry* entry(gint32 menu_id) const {
    // With three entries, ids 1 to 3 resolve to positions 0 to 2; 0, negative ids and 4 give
    // nullptr.
    if (menu_id < 1 || static_cast<std::size_t>(menu_id) > settings.menu.size()) return nullptr;
    return &settings.menu[static_cast<std::size_t>(menu_id) - 1];
  }

  // Returns a new value for each read; GDBus takes ownership of the returned variant.
  GVariant* item_property(const char* name) const {
    const std::string_view property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(id.c_str());
    if (property == "Title") return g_variant_new_string(settings.title.value_or("").c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    // A new reference to the stored icon, so the one kept in icon stays valid.
    if (property == "IconPixmap") return g_variant_ref(icon.get());
    // These pixmap properties are always an empty array.
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return pixmaps(built_in::Image{});
    if (property == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(built_in::Image{}), settings.tooltip.c_str(), "");
    }
    // Tells hosts whether a primary click should open the menu instead of calling Activate.
    if (property == "ItemIsMenu") return g_variant_new_boolean(settings.menu_on_left_click);
    if (property == "Menu") return g_variant_new_object_path(menu_path);
    // Every other declared property is a name property and is answered with an empty string.
    return g_variant_new_string("");  // the icon, overlay, attention and movie names: pixels only
  }

  GVariant* menu_property(const char* name) const {
    const std::string_view property = name;
    // Any name other than the first three falls through to the empty string list.
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    return g_variant_new_strv(nullptr, 0);  // IconThemePath
  }

  // Builds the a{sv} property map for one menu id, keeping only the names asked for.
  GVariant* properties(gint32 menu_id, GVariant* names) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    // Values are created floating; one that is not wanted is sunk and released, so it is not
    // leaked.
    const auto add = [&](const char* key, GVariant* value) {
      if (wanted(names, key)) {
        g_variant_builder_add(&builder, "{sv}", key, value);
      } else {
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    // The root (id 0) only says that its children form a submenu; an id with no entry gets an
    // empty map.
    if (menu_id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (const auto* item = entry(menu_id); item != nullptr && item->separator()) {
      add("type", g_variant_new_string("separator"));
      add("visible", g_variant_new_boolean(true));
    } else if (item != nullptr) {
      add("label", g_variant_new_string(item->text.c_str()));
      add("enabled", g_variant_new_boolean(item->enabled));
      add("visible", g_variant_new_boolean(true));
    }
    return g_variant_builder_end(&builder);
  }

  // Only the root has children, each laid out with one less depth; depth 0 returns the node alone,
  // and depth 1 returns the root with every entry as a childless node.
  GVariant* layout(gint32 menu_id, gint32 depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (menu_id == 0 && depth != 0) {
      for (gint32 child = 1; child <= static_cast<gint32>(settings.menu.size()); ++child) {
        // The layout protocol wraps each child in a variant, hence "v".
        g_variant_builder_add(&children, "v", layout(child, depth - 1, names));
      }
    }
    // The children builder is ended and consumed by g_variant_new through its pointer.
    return g_variant_new("(i@a{sv}av)", menu_id, properties(menu_id, names), &children);
  }

  // Answers each dbusmenu call on the menu object; every branch replies to the invocation exactly
  // once.
  void menu_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string_view name = method;
    // Replies with an invalid-arguments error naming the id that matched no entry.
    const auto unknown = [invocation](gint32 menu_id) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu item with the id %d", menu_id);
    };
    if (name == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      // "@as" yields a new reference to the name list, which names_owner releases on return.
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      const VariantPtr names_owner(names);
      // Parent 0 is the root; any other id must name an entry.
      if (parent != 0 && entry(parent) == nullptr) return unknown(parent);
      // The revision is always menu_revision, since the layout never changes.
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", menu_revision, layout(parent, depth, names)));
    } else if (name == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &names);
      const VariantPtr ids_owner(ids), names_owner(names);
      GVariantBuilder result;
      g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
      const auto add = [&](gint32 menu_id) {
        g_variant_builder_add(&result, "(i@a{sv})", menu_id, properties(menu_id, names));
      };
      // An empty id list means every id, from the root 0 up to the last entry.
      if (g_variant_n_children(ids) == 0) {
        for (gint32 menu_id = 0; menu_id <= static_cast<gint32>(settings.menu.size()); ++menu_id) add(menu_id);
      }
      // Unknown ids are skipped without an error: with two entries, ids [0, 2, 9] yield the maps
      // for 0 and 2.
      for (gsize k = 0; k < g_variant_n_children(ids); ++k) {
        gint32 menu_id = 0;
        g_variant_get_child(ids, k, "i", &menu_id);
        if (menu_id == 0 || entry(menu_id) != nullptr) add(menu_id);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
    } else if (name == "GetProperty") {
      gint32 menu_id = 0;
      const char* key = nullptr;
      g_variant_get(parameters, "(i&s)", &menu_id, &key);
      // Id 0 is the root; other ids must name an entry.
      if (menu_id != 0 && entry(menu_id) == nullptr) return unknown(menu_id);
      // An empty name list makes properties return every property, from which the one asked for is
      // looked up.
      const VariantPtr every_name(g_variant_ref_sink(g_variant_new_strv(nullptr, 0)));
      const VariantPtr all(g_variant_ref_sink(properties(menu_id, every_name.get())));
      // A name the item lacks, such as "label" on a separator, returns null and leads to an error
      // reply.
      GVariant* value = g_variant_lookup_value(all.get(), key, nullptr);
      if (value == nullptr) {
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "the menu item %d has no property %s", menu_id, key);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      // The lookup returned its own reference, which is dropped once the reply holds the value.
      g_variant_unref(value);
    } else if (name == "Event") {
      gint32 menu_id = 0;
      const char* event = nullptr;
      // The event's data and timestamp are not used, so their slots are passed as null.
      g_variant_get(parameters, "(i&svu)", &menu_id, &event, nullptr, nullptr);
      const auto* item = entry(menu_id);
      if (menu_id != 0 && item == nullptr) return unknown(menu_id);
      // Only a "clicked" event on a real entry triggers the handler; events on the root or on
      // separators are acknowledged and ignored.
      const bool clicked = item != nullptr && std::string_view(event) == "clicked" && !item->separator();
      // The id is copied into a local before the reply, so the handler receives a string that does
      // not refer into settings.menu.
      const std::string item_id = clicked ? item->id : std::string();
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (clicked) activate(item_id);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      // The iterator returned for "a(isvu)" is owned here and freed after the loop.
      g_variant_get(parameters, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      std::vector<std::string> clicked;
      gint32 menu_id = 0;
      const char* event = nullptr;
      while (g_variant_iter_loop(events, "(i&svu)", &menu_id, &event, nullptr, nullptr)) {
        const auto* item = entry(menu_id);
        // Unknown non-root ids are reported back in idErrors; the other events are still handled.
        if (item == nullptr && menu_id != 0) {
          g_variant_builder_add(&errors, "i", menu_id);
        } else if (item != nullptr && !item->separator() && std::string_view(event) == "clicked") {
          clicked.push_back(item->id);
        }
      }
      g_variant_iter_free(events);
      // The reply is sent before any handler runs; clicks then run in the order they arrived.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (const auto& item_id : clicked) activate(item_id);
    } else if (name == "AboutToShow") {
      // The menu never changes, so it never needs an update before it is shown.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      // No ids need updates and none are in error.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
    }
  }

  // The answer leaves first: the handler may end the process (Quit).
  void activate(const std::string& item_id) {
    // The flush pushes the reply just queued out to the bus before the handler runs; an empty
    // on_menu_event makes the click a no-op.
    g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
    if (settings.on_menu_event) settings.on_menu_event(item_id);
  }

  // Registers the item object, and the menu object when there are entries; registration errors are
  // returned with a prefix naming which object failed.
  std::expected<void, std::string> export_objects() {
    const bool with_menu = !settings.menu.empty();
    std::string item_xml(item_interface_head);
    // Without entries the Menu property is left out, so hosts are never pointed at a menu object
    // that is not exported.
    if (with_menu) item_xml += item_menu_property;
    item_xml += item_interface_tail;

    GError* raw = nullptr;
    const NodeInfoPtr item_info(g_dbus_node_info_new_for_xml(item_xml.c_str(), &raw));
    if (!item_info) return std::unexpected("tray icon: " + error_text(GErrorPtr(raw)));
    // Static because GDBus keeps the vtable pointer for as long as the object stays registered;
    // the per-icon state arrives as user data.
    static const GDBusInterfaceVTable item_vtable = {
        .method_call = [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                          GDBusMethodInvocation* invocation, gpointer) {
          // The program has no handler for clicks on the icon itself.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        .get_property = [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                           gpointer self) { return static_cast<Exported*>(self)->item_property(name); },
        .set_property = nullptr,
        .padding = {},
    };
    // Each parsed XML declares one interface, taken at index 0.
    item_registration = g_dbus_connection_register_object(connection.get(), item_path, item_info->interfaces[0],
                                                          &item_vtable, this, nullptr, &raw);
    // A failure returns here; the destructor later undoes whatever registration did succeed.
    if (item_registration == 0) return std::unexpected("tray icon: " + error_text(GErrorPtr(raw)));

    if (with_menu) {
      const NodeInfoPtr menu_info(g_dbus_node_info_new_for_xml(menu_interface, &raw));
      if (!menu_info) return std::unexpected("tray menu: " + error_text(GErrorPtr(raw)));
      static const GDBusInterfaceVTable menu_vtable = {
          .method_call = [](GDBusConnection*, const char*, const char*, const char*, const char* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<Exported*>(self)->menu_call(method, parameters, invocation);
          },
          .get_property = [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                             gpointer self) { return static_cast<Exported*>(self)->menu_property(name); },
          .set_property = nullptr,
          .padding = {},
      };
      menu_registration = g_dbus_connection_register_object(connection.get(), menu_path, menu_info->interfaces[0],
                                                            &menu_vtable, this, nullptr, &raw);
      if (menu_registration == 0) return std::unexpected("tray menu: " + error_text(GErrorPtr(raw)));
    }
    return {};
  }

  // The usual name of an item, unique in this process through the connection's own number.
  void announce() {
    // A unique name such as ":1.42" gives the number "42".
    const std::string unique = g_dbus_connection_get_unique_name(connection.get());
    const std::string number = unique.substr(unique.rfind('.') + 1);
    // For process 1234 this yields "org.kde.StatusNotifierItem-1234-42".
    const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + number;
    // DO_NOT_QUEUE: if the name is taken, the request fails instead of waiting in line for it.
    name_owner = g_bus_own_name_on_connection(connection.get(), name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                              nullptr, nullptr, nullptr, nullptr);
    // A notification area may come and go; each one that appears learns of the icon.
    watcher = g_bus_watch_name_on_connection(
        connection.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection* bus, const char*, const char* owner, gpointer) {
          // Registers the icon under the connection's unique name; NO_AUTO_START keeps the call
          // from launching a watcher, and the reply is not awaited.
          g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", watcher_name, "RegisterStatusNotifierItem",
                                 g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr,
                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
        },
        nullptr, nullptr, nullptr);
  }
};

// Only create builds a TrayIcon; it takes ownership of the exported state.
TrayIcon::TrayIcon(std::unique_ptr<Exported> exported) : exported_(std::move(exported)) {}

// Destroying exported_ unregisters the objects, drops the name and closes the connection.
TrayIcon::~TrayIcon() = default;

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(TrayIconSettings settings) {
  auto exported = std::make_unique<Exported>();
  // The picture is converted while settings still holds the image, before settings is moved into
  // exported.
  exported->icon.reset(g_variant_ref_sink(pixmaps(settings.image)));
  exported->settings = std::move(settings);

  // Without a session bus nothing could show the icon: it stays unseen, and the
  // program runs on. The shell says once that there is no bus.
  GError* raw = nullptr;
  // A private connection is opened from the session bus address rather than the shared one, so
  // this icon can hold its own objects and name.
  const GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  if (address) {
    exported->connection.reset(g_dbus_connection_new_for_address_sync(
        address.get(), static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
  }
  // Takes ownership of any error from either step so it is freed; the error itself is not reported
  // here.
  const GErrorPtr unreachable(raw);
  if (!exported->connection) {
    // With no connection, nothing is exported, and the icon gets "tray" as its id unless one was
    // given.
    exported->id = exported->settings.id.value_or("tray");
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(exported)));
  }
  const std::string unique = g_dbus_connection_get_unique_name(exported->connection.get());
  // A unique name ":1.42" gives the generated id "tray-1.42".
  exported->id = exported->settings.id.value_or("tray-" + unique.substr(1));
  // An export failure discards the partly built icon; its destructor undoes the steps already
  // done.
  if (auto done = exported->export_objects(); !done) return std::unexpected(done.error());
  exported->announce();
  return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(exported)));
}

}  // namespace qvx::shell

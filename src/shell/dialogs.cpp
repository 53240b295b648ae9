/*
 * Opens GTK message boxes and native file choosers without blocking, and hands a target to the
 * system's default handler. Each entry point moves its std::function onto the heap and passes the
 * raw pointer as user data to a GTK signal or a GIO async call. The single callback takes the
 * pointer back into a unique_ptr, calls it once and frees it. Both file choosers share run_native
 * for this. open_with_default launches through a context from which at_rest::keep_from has removed
 * the web engine's environment.
 */
#include "shell/dialogs.hpp"

#include <filesystem>
#include <memory>

#include "platform/linux/glib_ptr.hpp"
#include "shell/at_rest.hpp"

namespace qvx::shell::dialogs {

namespace {

// Anything but an explicit acceptance counts as cancel (Escape closes with DELETE_EVENT).
bool accepted(int response) { return response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES; }

// g_file_get_path gives null for a file with no local path, and that becomes an empty string
// rather than a missing result.
std::string path_of(GFile* file) {
  GCharPtr path(g_file_get_path(file));
  return path ? std::string(path.get()) : std::string();
}

// GtkFileChooserNative answers through "response"; the chooser and the callback
// live until then.
void run_native(GtkFileChooserNative* chooser, std::function<void(int, GtkFileChooser*)> answered) {
  // Released here and reclaimed in the response handler, so the callback outlives this call and is
  // freed right after its one use.
  auto* pending = std::make_unique<std::function<void(int, GtkFileChooser*)>>(std::move(answered)).release();
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                     std::unique_ptr<std::function<void(int, GtkFileChooser*)>> callback(
                         static_cast<std::function<void(int, GtkFileChooser*)>*>(data));
                     (*callback)(response, GTK_FILE_CHOOSER(dialog));
                     // Releases the reference from gtk_file_chooser_native_new, only after the
                     // callback has read the chosen files from the chooser.
                     g_object_unref(dialog);
                   }),
                   pending);
  // Non-modal, so the program's other windows stay usable while the chooser is open.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), FALSE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void message_box(GtkWindow* parent, const std::string& title, const std::string& text, Buttons buttons,
                 std::function<void(bool)> answered) {
  // Any value other than ok and ok_cancel gets the yes/no pair.
  const GtkButtonsType type = buttons == Buttons::ok          ? GTK_BUTTONS_OK
                              : buttons == Buttons::ok_cancel ? GTK_BUTTONS_OK_CANCEL
                                                              : GTK_BUTTONS_YES_NO;
  // The text goes in as the argument of "%s", so a % inside it is never read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO, type, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
  auto* pending = std::make_unique<std::function<void(bool)>>(std::move(answered)).release();
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, int response, gpointer data) {
                     std::unique_ptr<std::function<void(bool)>> callback(static_cast<std::function<void(bool)>*>(data));
                     // The dialog is destroyed before the callback runs; accepted() turns OK or
                     // Yes into true, and Cancel, No or Escape into false.
                     gtk_widget_destroy(GTK_WIDGET(self));
                     (*callback)(accepted(response));
                   }),
                   pending);
  gtk_widget_show_all(dialog);
}

void pick_folder(GtkWindow* parent, const std::string& title, std::function<void(std::optional<std::string>)> answered) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  // Folders are found from home; the chooser's own start ("Recent") lists files only.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), g_get_home_dir());
  // Cancel gives nullopt, and so does an accepted chooser that returns no file; a folder without a
  // local path gives an empty string.
  run_native(chooser, [answered = std::move(answered)](int response, GtkFileChooser* self) {
    if (response != GTK_RESPONSE_ACCEPT) {
      answered(std::nullopt);
      return;
    }
    GObjectPtr<GFile> file(gtk_file_chooser_get_file(self));
    answered(file ? std::optional<std::string>(path_of(file.get())) : std::nullopt);
  });
}

void choose_files(GtkWindow* parent, const FileChoice& choice, std::function<void(nlohmann::json)> answered) {
  // Save wins over directory. A save chooser never selects many, even when choice.multiple is set.
  const GtkFileChooserAction action = choice.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : choice.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                         : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(choice.title.c_str(), parent, action, nullptr, nullptr);
  auto* as_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(as_chooser, choice.multiple && !choice.save);
  if (choice.save) gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
  if (choice.default_path) {
    const std::filesystem::path path(*choice.default_path);
    // An existing folder opens as is. Any other path opens in its parent and, when saving, is
    // offered as the name; for example, /home/a/notes.txt opens /home/a with notes.txt filled in.
    if (std::filesystem::is_directory(path)) {
      gtk_file_chooser_set_current_folder(as_chooser, path.c_str());
    } else {
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(as_chooser, path.parent_path().c_str());
      if (choice.save) gtk_file_chooser_set_current_name(as_chooser, path.filename().c_str());
    }
  }
  for (const auto& [name, extensions] : choice.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    // Each extension becomes a glob, so "png" gives "*.png".
    for (const auto& extension : extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    gtk_file_chooser_add_filter(as_chooser, filter);
  }
  // Recomputed for the callback so the answer's shape matches the select-multiple setting above.
  const bool many = choice.multiple && !choice.save;
  run_native(chooser, [answered = std::move(answered), many](int response, GtkFileChooser* self) {
    if (response != GTK_RESPONSE_ACCEPT) {
      answered(nullptr);
      return;
    }
    if (!many) {
      GObjectPtr<GFile> file(gtk_file_chooser_get_file(self));
      // A single choice answers with a string, or with null when the chooser returns no file.
      answered(file ? nlohmann::json(path_of(file.get())) : nlohmann::json(nullptr));
      return;
    }
    nlohmann::json paths = nlohmann::json::array();
    GSList* files = gtk_file_chooser_get_files(self);
    for (GSList* item = files; item != nullptr; item = item->next) paths.push_back(path_of(G_FILE(item->data)));
    // Frees the list and drops the reference that each GFile in it carries.
    g_slist_free_full(files, g_object_unref);
    answered(std::move(paths));
  });
}

void open_with_default(const std::string& target, std::function<void(std::expected<void, std::string>)> done) {
  GCharPtr scheme(g_uri_parse_scheme(target.c_str()));
  std::string uri = target;
  if (!scheme) {
    GError* raw = nullptr;
    GCharPtr file_uri(g_filename_to_uri(std::filesystem::absolute(target).c_str(), nullptr, &raw));
    GErrorPtr error(raw);
    // On a failed conversion, done runs at once on the caller's thread and nothing is launched.
    if (!file_uri) return done(std::unexpected(std::string(error->message)));
    uri = file_uri.get();
  }
  struct Launch {
    std::string target;
    std::function<void(std::expected<void, std::string>)> done;
  };
  // Keeps the original target for the fallback error text, and keeps done, until the async
  // callback reclaims it.
  auto* launch = std::make_unique<Launch>(Launch{target, std::move(done)}).release();
  // The program opened gets the user's environment, not the one tuned for our web view.
  GObjectPtr<GAppLaunchContext> context(g_app_launch_context_new());
  at_rest::keep_from(context.get());
  // GIO looks the target and its handler up off this thread; the main loop goes on meanwhile.
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), context.get(), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
        GError* raw = nullptr;
        const bool launched = g_app_info_launch_default_for_uri_finish(result, &raw);
        GErrorPtr error(raw);
        if (!launched) {
          // Uses GIO's own message when there is one, otherwise "cannot open" followed by the
          // target as given.
          launch->done(std::unexpected(error ? std::string(error->message) : "cannot open " + launch->target));
          return;
        }
        launch->done({});
      },
      launch);
}

}  // namespace qvx::shell::dialogs

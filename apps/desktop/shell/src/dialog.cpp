/*
 * Shows the native file or folder chooser and hands the outcome to a callback. The request travels
 * through the application's post, and the answer arrives later in the chooser's response signal.
 * The callback lives on the heap as data of the chooser, so the two are freed together.
 */
#include "impl.hpp"
#include "zolva/shell/dialog.hpp"

namespace zolva::shell {

void pick_paths(Application& app, std::shared_ptr<Window> parent, PickOptions options,
                PickCallback done) {
  app.post([parent = std::move(parent), options = std::move(options),
            done = std::move(done)]() mutable {
    // The parent may have closed while the request waited, so it is checked here and not at the
    // call. Without an owner the dialog is not modal.
    GtkWindow* owner = parent && !parent->is_closed() ? GTK_WINDOW(parent->gtk_window()) : nullptr;
    std::string title = options.title;
    if (title.empty()) title = options.directory ? "Choose a folder" : "Choose files";
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), owner,
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), owner != nullptr);
    auto* callback = new PickCallback(std::move(done));
    g_object_set_data_full(G_OBJECT(chooser), "zolva-done", callback,
                           [](gpointer p) { delete static_cast<PickCallback*>(p); });
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response,
                                                         gpointer data) {
      auto& cb = *static_cast<PickCallback*>(data);
      if (response == GTK_RESPONSE_ACCEPT) {
        std::vector<std::string> paths;
        // The list and the strings in it belong to the caller, so both are freed.
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f; f = f->next) {
          paths.emplace_back(static_cast<char*>(f->data));
          g_free(f->data);
        }
        g_slist_free(files);
        cb(std::optional<std::vector<std::string>>(std::move(paths)));
      } else {
        // Any other response gives an empty optional, which a callback can tell apart from a list
        // of paths.
        cb(std::optional<std::vector<std::string>>{});
      }
      g_object_unref(dialog);  // the reference taken when it was shown
    }), callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

}  // namespace zolva::shell

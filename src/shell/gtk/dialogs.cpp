/*
 * Shows GTK file choosers and message boxes without blocking, and passes the user's answer on from
 * a "response" handler. What a handler needs sits in a heap object tied to the signal connection
 * by `connect_owned`, so it is freed with the dialog even if no answer comes. Choosers are kept
 * alive by the `open_` list until their handler calls `forget`; message boxes belong to GTK and
 * are destroyed by their handler. Chooser handlers hold a raw pointer to `GtkDialogs`, which
 * therefore has to outlive its choosers.
 */
#include "shell/gtk/dialogs.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>

namespace shell::gtk {

namespace {

struct FileChoice {
    GtkDialogs* owner;
    std::shared_ptr<Reply> reply;
    bool multiple;
};

// Answers with one path, with an array of paths when `multiple` is set, or with null on cancel.
// Accepting /tmp/a and /tmp/b with `multiple` gives ["/tmp/a","/tmp/b"]; cancelling gives null in
// either mode, not an empty array.
void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto& choice = *static_cast<FileChoice*>(data);
    Json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        Json list = Json::array();
        for (GSList* f = files; f; f = f->next) {
            char* name = static_cast<char*>(f->data);
            // File names are plain bytes on Linux while JSON text must be UTF-8, so a name that is
            // not valid UTF-8 is left out. A single choice of such a file answers null.
            if (g_utf8_validate(name, -1, nullptr)) list.push_back(name);
            g_free(name);
        }
        g_slist_free(files);
        if (choice.multiple) result = std::move(list);
        else if (!list.empty()) result = list[0];
    }
    choice.reply->resolve(std::move(result));
    // After this the signal emission may hold the last reference, so the dialog and `choice` can
    // go as soon as the handler returns.
    choice.owner->forget(dialog);
}

// Until the dialog answers, the download waits for its destination; a dialog that goes without
// an answer cancels it.
struct DownloadChoice {
    DownloadChoice(GtkDialogs* o, WebKitDownload* d) : owner(o), download(GRef<WebKitDownload>::ref(d)) {}
    // A copy would carry its own `decided`, and its destructor could cancel a download already
    // under way.
    DownloadChoice(const DownloadChoice&) = delete;
    DownloadChoice& operator=(const DownloadChoice&) = delete;
    GtkDialogs* owner;
    GRef<WebKitDownload> download;
    bool decided = false;
    ~DownloadChoice() {
        if (!decided && download) webkit_download_cancel(download.get());
    }
};

void on_download_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto& choice = *static_cast<DownloadChoice*>(data);
    // An accepted dialog can still yield no URI; that case is cancelled like a refusal.
    gchar* uri = response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)) : nullptr;
    // Set before either outcome, so that freeing `choice` later does not cancel a download that
    // has just been given its destination.
    choice.decided = true;
    if (uri) {
        // The dialog has already asked before replacing a file.
        webkit_download_set_allow_overwrite(choice.download.get(), TRUE);
        webkit_download_set_destination(choice.download.get(), uri);
        g_free(uri);
    } else {
        webkit_download_cancel(choice.download.get());
    }
    choice.owner->forget(dialog);
}

// True for OK or Yes, false for the rest: Cancel, No, and closing the box, which GTK reports as a
// response of its own even when OK is the one button. Destroying the box frees the data behind
// `reply`, so it comes last.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
    auto& reply = *static_cast<std::shared_ptr<Reply>*>(data);
    reply->resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

void GtkDialogs::show(GRef<GtkFileChooserNative> native) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native.get()), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native.get()));
    open_.push_back(std::move(native));
}

void GtkDialogs::forget(GtkNativeDialog* dialog) {
    // Called from the dialog's own signal: the emission holds it until the handler returns.
    std::erase_if(open_, [&](const auto& d) { return GTK_NATIVE_DIALOG(d.get()) == dialog; });
}

void GtkDialogs::file(const FileDialogOptions& o, std::shared_ptr<Reply> reply) {
    // `save` wins if `directory` is set as well.
    GtkFileChooserAction action = o.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    auto native = GRef<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        o.title.empty() ? nullptr : o.title.c_str(), parent(), action, o.save ? "_Save" : "_Open", "_Cancel"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native.get());
    gtk_file_chooser_set_select_multiple(chooser, o.multiple);
    if (o.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    for (const auto& f : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();  // floating: the chooser takes it
        gtk_file_filter_set_name(filter, f.name.c_str());
        // "pdf" becomes the pattern "*.pdf", so extensions are given without their dot.
        for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
    // An existing folder is simply opened. Otherwise saving to /home/u/report.pdf opens /home/u
    // with "report.pdf" typed in, and a bare "report.pdf" sets the name alone; opening selects the
    // file itself. The `error_code` overload makes a missing or unreadable path count as "not a
    // folder" instead of throwing.
    if (!o.default_path.empty()) {
        std::filesystem::path p(o.default_path);
        std::error_code ec;
        if (std::filesystem::is_directory(p, ec)) {
            gtk_file_chooser_set_current_folder(chooser, p.c_str());
        } else if (o.save) {
            if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
        } else {
            gtk_file_chooser_set_filename(chooser, p.c_str());
        }
    }
    connect_owned(native.get(), "response", G_CALLBACK(on_file_response),
                  std::make_unique<FileChoice>(FileChoice{this, std::move(reply), o.multiple}));
    show(std::move(native));
}

// A page's download (a report, an exported document) goes where the user says in a save dialog;
// without one WebKit would write it silently into the downloads folder.
void GtkDialogs::download_destination(WebKitDownload* download, const char* suggested) {
    auto native = GRef<GtkFileChooserNative>::adopt(
        gtk_file_chooser_native_new("Save File", parent(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel"));
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native.get());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // Null when no downloads folder is configured; the home folder stands in.
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
    // Only the name part of what the page suggests.
    gchar* name = g_path_get_basename(suggested && *suggested ? suggested : "download");
    // A suggestion of "a/b.pdf" is offered as "b.pdf"; a null or empty one as "download".
    gtk_file_chooser_set_current_name(chooser, name);
    g_free(name);
    connect_owned(native.get(), "response", G_CALLBACK(on_download_response),
                  std::make_unique<DownloadChoice>(this, download));
    show(std::move(native));
}

// An unknown `kind` falls back to an info box and unknown `buttons` to a single OK. The text goes
// through a "%s" format, so a percent sign in it is shown as it is.
void GtkDialogs::message(const MessageDialogOptions& o, std::shared_ptr<Reply> reply) {
    GtkMessageType type = o.kind == "error"     ? GTK_MESSAGE_ERROR
                          : o.kind == "warning" ? GTK_MESSAGE_WARNING
                                                : GTK_MESSAGE_INFO;
    GtkButtonsType buttons = o.buttons == "okCancel" ? GTK_BUTTONS_OK_CANCEL
                             : o.buttons == "yesNo"  ? GTK_BUTTONS_YES_NO
                                                     : GTK_BUTTONS_OK;
    // A toplevel: GTK owns it until it is destroyed, by its answer or with the main window.
    GtkWidget* dialog =
        gtk_message_dialog_new(parent(), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               type, buttons, "%s", o.message.c_str());
    if (!o.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());
    // Signal data is a single pointer, so the shared pointer itself is moved to the heap.
    connect_owned(dialog, "response", G_CALLBACK(on_message_response),
                  std::make_unique<std::shared_ptr<Reply>>(std::move(reply)));
    gtk_widget_show(dialog);
}

}  // namespace shell::gtk

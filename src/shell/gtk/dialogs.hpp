#pragma once
// The native dialogs the page opens (files and messages) and the save dialog of downloads.
#include "shell/gtk/gobject_ref.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/services.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <vector>

namespace shell::gtk {

class GtkDialogs final : public Dialogs {
public:
    explicit GtkDialogs(const MainWindow& main) : main_(main) {}

    void file(const FileDialogOptions& options, std::shared_ptr<Reply> reply) override;
    void message(const MessageDialogOptions& options, std::shared_ptr<Reply> reply) override;
    // Asks where a download goes; the download waits until the dialog answers.
    void download_destination(WebKitDownload* download, const char* suggested_name);

    // A native chooser has no owner of its own: it is kept here until it answers (`forget`).
    void show(GRef<GtkFileChooserNative> native);
    void forget(GtkNativeDialog* dialog);
    // Drops every open file chooser (the window goes): their calls are answered as dropped.
    void close_all() { open_.clear(); }

private:
    GtkWindow* parent() const { return main_.window ? GTK_WINDOW(main_.window) : nullptr; }

    const MainWindow& main_;
    std::vector<GRef<GtkFileChooserNative>> open_;
};

}  // namespace shell::gtk

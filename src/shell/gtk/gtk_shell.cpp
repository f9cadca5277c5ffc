/*
 * Runs the program on the GTK main loop, from the settings gathered in `Builder` to the exit code.
 * `Builder::run` creates a `GtkShell`, whose first activation builds the web context and window,
 * runs the setup hook, starts listening for links from other processes and raises the links of its
 * own arguments, in that order. Calls from the page travel through `bridge_` to `services_`, and
 * events go back through `events_` to `bridge_`. Work from other threads that touches GTK is
 * queued with `post_to_ui`.
 */
#include "shell/gtk/gtk_shell.hpp"

#include "logs/log.hpp"
#include "platform/data_dir.hpp"
#include "shell/gtk/app_menu.hpp"
#include "shell/gtk/dialogs.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/page_bridge.hpp"
#include "shell/single_instance.hpp"

#include <gtk/gtk.h>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace shell::gtk {

namespace {

// Runs `fn` on the GTK main loop later; never runs it inline, so callers never wait for the UI.
void post_to_ui(std::function<void()> fn) {
    // The idle source owns this copy: its destroy function deletes it after the call, and also if
    // the source is removed before it ran.
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Removes the source, so `fn` runs once.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class GtkShell final : public AppHandle, public MenuHost {
public:
    // Members are initialised in declaration order. The bridge's callback names `services_`, which
    // is built after it, so it must not be called during construction. Without the dialogs flag
    // the services get a null pointer, but `activate` still passes `dialogs_` to the web context,
    // so downloads ask for their destination either way.
    GtkShell(const config::AppContext& ctx, Builder::Services_ services, Services::Dispatcher dispatch)
        : context_(ctx),
          services_flags_(services),
          bridge_([this](bool local, Invoke call) {
              services_.invoke(shell::CallOrigin{context_.config.window.label, local}, std::move(call));
          }),
          events_([this](std::string_view event, const std::string& json) { bridge_.send_event(event, json); }),
          deep_links_(services.deep_links ? std::vector<std::string>{config::deep_link_scheme}
                                          : std::vector<std::string>{}),
          dialogs_(main_),
          services_(*this, ctx, events_, services.dialogs ? &dialogs_ : nullptr, std::move(dispatch)) {}

    ~GtkShell() override = default;

    // AppHandle
    void emit(std::string_view event, const Json& payload) override {
        // Checked before writing the JSON, so an event nobody listens to costs no serialisation.
        if (!valid_event_name(event) || !events_.wanted(event)) return;
        std::string text;
        try {
            // `dump` throws on a string that is not valid UTF-8; the event is then dropped with a
            // warning and the emitter sees no exception.
            text = payload.dump();
        } catch (const std::exception& e) {
            logs::app().warn("event {} dropped: payload is not JSON text: {}", event, e.what());
            return;
        }
        emit_text(event, text);
    }
    // The payload is already JSON text written by the program (it may keep a record's field order).
    void emit_text(std::string_view event, const std::string& json) override {
        if (valid_event_name(event)) events_.deliver(event, json);
    }
    // Returns before the loop has stopped. The code is stored before the quit is queued, because
    // `run` reads it as soon as the loop ends.
    void exit(int code) override {
        exit_code_ = code;
        post_to_ui([this] { g_application_quit(G_APPLICATION(app_)); });
    }
    StateRegistry& states() override { return states_; }
    // The pool is created on first use, once even if several threads ask together.
    // `hardware_concurrency` may report 0, which `max` turns into one thread; 8 stays 8.
    asio::any_io_executor command_executor() override {
        std::call_once(runtime_once_, [this] {
            runtime_ = std::make_unique<asio::thread_pool>(std::max(1u, std::thread::hardware_concurrency()));
        });
        return runtime_->get_executor();
    }

    // MenuHost
    std::expected<void, std::string> set_app_menu(const Menu& menu) override {
        auto bar = menu_model(menu);
        gtk_application_set_menubar(app_, G_MENU_MODEL(bar.get()));
        // Before the window exists the bar is just stored in the application.
        if (main_.window) gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(main_.window), TRUE);
        return {};
    }
    void on_menu_event(std::function<void(const std::string&)> handler) override { menu_handler_ = std::move(handler); }

    int run(const std::vector<std::string>& args, std::vector<std::function<void(StateRegistry&)>> states,
            SetupHook setup) {
        args_ = args;
        // State is registered before the loop starts, so the setup hook already finds it.
        for (auto& s : states) s(states_);
        setup_ = std::move(setup);
        // Each process runs its own application instead of handing its activation to a running
        // one; links from other processes come through `start_instance_listener`.
        app_ = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
        g_signal_connect(app_, "activate",
                         G_CALLBACK(+[](GtkApplication*, gpointer self) { static_cast<GtkShell*>(self)->activate(); }),
                         this);
        // GTK sees the program name alone: GApplication would take URLs among the arguments for
        // files to open and refuse them. The full list waits in `args_` for `activate`.
        char* argv0 = const_cast<char*>(args.empty() ? "corvane_pelmora" : args[0].c_str());
        char* argv[] = {argv0, nullptr};
        int status = g_application_run(G_APPLICATION(app_), 1, argv);
        const int code = exit_code_.load();
        // After `exit(3)` this returns 3; with no such call `exit_code_` is still -1 and the
        // loop's own status counts. A negative code passed to `exit` is therefore ignored.
        return code >= 0 ? code : status;
    }

private:
    void activate();
    void start_instance_listener();
    void window_destroyed();

    // Held by reference: the caller's context must outlive the shell.
    const config::AppContext& context_;
    Builder::Services_ services_flags_;
    StateRegistry states_;
    MainWindow main_;
    PageBridge bridge_;
    EventRegistry events_;
    DeepLinkService deep_links_;
    GtkDialogs dialogs_;
    Services services_;
    SetupHook setup_;
    std::vector<std::string> args_;
    std::function<void(const std::string&)> menu_handler_;
    std::once_flag runtime_once_;
    std::unique_ptr<asio::thread_pool> runtime_;
    std::unique_ptr<InstanceListener> instance_;
    // Atomic because `exit` may be called from a worker thread while the loop runs.
    std::atomic<int> exit_code_{-1};
    GtkApplication* app_ = nullptr;
    GRef<WebKitWebContext> web_context_;
    bool activated_ = false;
};

void GtkShell::start_instance_listener() {
    if (!services_flags_.deep_links) return;
    auto socket = instance_socket_path(platform::user_data_dir());
    auto listener = InstanceListener::start(socket, command_executor(), [this](std::vector<std::string> urls) {
        // Refused links still reach the page, which shows the same reason.
        std::string refused = deep_links_.refusal(urls);
        // `refusal` has to read `urls` before they are moved into the task. The sender gets its
        // answer without waiting for the UI.
        post_to_ui([this, urls = std::move(urls)] {
            if (main_.window) gtk_window_present(GTK_WINDOW(main_.window));
            deep_links_.raise(urls);
        });
        return refused;
    });
    // A failed listener is not fatal; links in this process's own arguments still work.
    if (listener) instance_ = std::move(*listener);
    else logs::app().warn("deep links from other processes are off: {}", listener.error());
}

// The window and its view are gone: nothing may reach them any more, and open choosers go too.
void GtkShell::window_destroyed() {
    // A flush still queued then finds no view and discards its batch.
    bridge_.attach(nullptr);
    main_ = {};
    // Dropping a chooser frees its handler data, which cancels a download still waiting for its
    // destination.
    dialogs_.close_all();
}

void GtkShell::activate() {
    if (activated_) {
        // Later activations raise the existing window and build nothing twice.
        if (main_.window) gtk_window_present(GTK_WINDOW(main_.window));
        return;
    }
    activated_ = true;
    web_context_ = create_web_context(context_, main_, dialogs_);
    create_main_window(
        app_, context_, web_context_.get(), bridge_,
        [this] {
            // A new document starts without listeners.
            events_.clear();
            bridge_.new_document();
        },
        main_);
    // Connected after `create_main_window`, which fills `main_.window`.
    g_signal_connect(main_.window, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<GtkShell*>(self)->window_destroyed(); }),
                     this);

    add_menu_action(app_, [this](const std::string& id) {
        // Built-in items are tried first. `menu_handler_` is looked up on each click, so the setup
        // hook may still set it after this point.
        if (!run_builtin_item(id, app_, main_) && menu_handler_) menu_handler_(id);
    });

    if (setup_) {
        if (auto r = setup_(*this, deep_links_, *this); !r) {
            std::fprintf(stderr, "Failed to setup app: %s\n", r.error().c_str());
            // `_Exit` runs no destructors or exit handlers and need not flush streams, so the
            // message is flushed by hand.
            std::fflush(stderr);
            std::_Exit(101);  // every fatal start-up failure ends with 101
        }
    }
    start_instance_listener();
    // The setup hook has had `deep_links_` by now, so it could prepare for links before the first
    // ones are raised.
    deep_links_.raise(args_);
    deep_links_.ready();
}

}  // namespace

// Like the other setters, just records a choice for `run` and returns the builder, so calls can be
// chained.
Builder& Builder::deep_links() {
    services_.deep_links = true;
    return *this;
}
Builder& Builder::dialogs() {
    services_.dialogs = true;
    return *this;
}
Builder& Builder::http() {
    services_.http = true;
    return *this;
}
Builder& Builder::updater() {
    // Configured from the context's "updater" section; this build never starts a check.
    services_.updater = true;
    return *this;
}
Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
Builder& Builder::invoke_handler(Services::Dispatcher dispatch) {
    dispatch_ = std::move(dispatch);
    return *this;
}

int Builder::run(const config::AppContext& context, const std::vector<std::string>& args) {
    // Lives until the process ends: tasks of the shell's runtime may still hold it at exit.
    auto* shell = new GtkShell(context, services_, dispatch_);
    // Moves the states and the setup hook out, so a builder is good for one run.
    return shell->run(args, std::move(states_), std::move(setup_));
}

}  // namespace shell::gtk

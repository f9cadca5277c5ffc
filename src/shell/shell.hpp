#pragma once
// The neutral face of the web-view shell: what the core and the commands may use. The toolkit
// layer (src/shell/gtk/) and the headless shell of the tests implement it.
#include "json/json.hpp"
#include "shell/state.hpp"

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace shell {

// How the web-view shell names itself to servers (user agents).
inline constexpr const char* shell_name = "corvane-shell";

// Answers one page call. Implementations hand the answer to the UI thread without waiting.
class Resolver {
public:
    virtual ~Resolver() = default;
    virtual void resolve(Json value) = 0;
    virtual void reject(std::string text) = 0;
    // Answers with JSON text written by the caller: records whose members keep their field order.
    // Shells that hand the page text should pass it on unchanged.
    virtual void resolve_text(std::string json) { resolve(Json::parse(json)); }
};

// Guarantees a call is answered at most once, whichever thread answers it.
class Reply {
public:
    explicit Reply(std::shared_ptr<Resolver> r) : resolver_(std::move(r)) {}
    void resolve(Json value) {
        if (!answered_.exchange(true)) resolver_->resolve(std::move(value));
    }
    void reject(std::string text) {
        if (!answered_.exchange(true)) resolver_->reject(std::move(text));
    }
    void resolve_text(std::string json) {
        if (!answered_.exchange(true)) resolver_->resolve_text(std::move(json));
    }

private:
    std::shared_ptr<Resolver> resolver_;
    std::atomic<bool> answered_{false};
};

// One call of the page: command name, argument object and the way to answer it.
struct Invoke {
    std::string cmd;
    Json args;  // the page's argument object
    std::shared_ptr<Reply> reply;
};

// The application as commands see it. Lives as long as the application.
class AppHandle {
public:
    virtual ~AppHandle() = default;
    // Emits an event to the page; a name failing valid_event_name is dropped silently.
    // Never waits for the page.
    virtual void emit(std::string_view event, const Json& payload) = 0;
    // Emits a payload already written as JSON text (a record that keeps its field order).
    virtual void emit_text(std::string_view event, const std::string& json) { emit(event, Json::parse(json)); }
    // Ends the application with this exit code.
    virtual void exit(int code) = 0;
    virtual StateRegistry& states() = 0;
    // The shell's runtime: command tasks, deep-link tasks and stream forwarders run here.
    virtual asio::any_io_executor command_executor() = 0;
};

// Unicode letters and digits, "-", "/", ":" and "_"; the empty name passes.
bool valid_event_name(std::string_view name);

}  // namespace shell

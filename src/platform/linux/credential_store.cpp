/*
 * Keeps secrets in the desktop's Secret Service through libsecret, behind a blocking interface.
 * Each operation builds a BoundedCall on its stack, starts the asynchronous libsecret call with
 * that object as callback data, and runs the object's main context until the result arrives. The
 * matching finish function then turns the result into a value or an error. A timeout is checked
 * before other failures, and a missing entry is told apart from a broken store by the first field
 * of CredentialError.
 */
#include "platform/credential_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace platform {

namespace {

// Items are found by their attributes alone, so entries written by other tools
// (secret-tool's generic schema) match as well.
const SecretSchema* schema() {
    // Static, since callers get a pointer to it. The entry with a null name ends the attribute
    // list.
    static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                    {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Takes ownership of err and frees it, so the message is copied out first. Null is accepted and
// gives the generic text. The first field is false here; true is kept for "no matching entry".
CredentialError take(GError* err) {
    CredentialError e{false, err && err->message ? err->message : "unknown credential store failure"};
    if (err) g_error_free(err);
    return e;
}

// One asynchronous call on a main context of the calling thread's own, cancelled when the time
// limit passes first; the caller then waits only for the cancellation to land.
class BoundedCall {
public:
    explicit BoundedCall(std::chrono::milliseconds limit) : limit_(limit) {
        // Asynchronous calls report to the context that is the thread's default when they start,
        // so this object must be constructed before the libsecret call it serves.
        g_main_context_push_thread_default(context_);
    }
    ~BoundedCall() {
        // The pop has to happen on the thread that did the push, and before the context's last
        // reference is dropped.
        g_main_context_pop_thread_default(context_);
        if (result_) g_object_unref(result_);
        g_object_unref(cancellable_);
        g_main_context_unref(context_);
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    static void done(GObject*, GAsyncResult* result, gpointer self) {
        // The result is only lent for the duration of the callback, so a reference is taken to
        // keep it for the finish function.
        static_cast<BoundedCall*>(self)->result_ = G_ASYNC_RESULT(g_object_ref(result));
    }

    // The finished call's result; timed_out() tells whether it was cut short.
    GAsyncResult* wait() {
        GSource* timer = g_timeout_source_new(static_cast<guint>(limit_.count()));
        g_source_set_callback(
            timer,
            [](gpointer self) -> gboolean {
                auto* call = static_cast<BoundedCall*>(self);
                call->timed_out_ = true;
                // Cancelling does not end the loop in wait(). That happens when done() delivers
                // the result, so no callback can arrive later with a pointer to a dead object.
                g_cancellable_cancel(call->cancellable_);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timer, context_);
        while (!result_) g_main_context_iteration(context_, TRUE);
        // Needed when the result came first, as the timer still holds a pointer to this object.
        // Destroying a timer that has already fired does nothing.
        g_source_destroy(timer);
        g_source_unref(timer);
        return result_;
    }
    bool timed_out() const { return timed_out_; }
    CredentialError timeout_error() const {
        return {false, fmt::format("the credential store did not answer within {} ms", limit_.count())};
    }

private:
    std::chrono::milliseconds limit_;
    GMainContext* context_ = g_main_context_new();
    GCancellable* cancellable_ = g_cancellable_new();
    GAsyncResult* result_ = nullptr;
    bool timed_out_ = false;
};

class SecretServiceStore : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

    std::expected<std::string, CredentialError> get(const std::string& service, const std::string& user) override {
        BoundedCall call(limit_);
        secret_password_lookup(schema(), call.cancellable(), &BoundedCall::done, &call, "service", service.c_str(),
                               "username", user.c_str(), nullptr);
        GError* err = nullptr;
        gchar* secret = secret_password_lookup_finish(call.wait(), &err);
        // Tested before err, because a cancelled call also reports an error and would otherwise
        // look like a store failure. A secret that arrived just after the limit is dropped too.
        if (call.timed_out()) {
            if (err) g_error_free(err);
            secret_password_free(secret);
            return std::unexpected(call.timeout_error());
        }
        if (err) return std::unexpected(take(err));
        if (!secret) return std::unexpected(CredentialError{true, "no matching entry found in secure storage"});
        std::string out(secret);
        secret_password_free(secret);
        return out;
    }

    std::expected<void, CredentialError> set(const std::string& service, const std::string& user,
                                             const std::string& secret) override {
        BoundedCall call(limit_);
        std::string label = service + " (" + user + ")";
        secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), call.cancellable(),
                              &BoundedCall::done, &call, "service", service.c_str(), "username", user.c_str(), nullptr);
        GError* err = nullptr;
        gboolean ok = secret_password_store_finish(call.wait(), &err);
        if (call.timed_out()) {
            if (err) g_error_free(err);
            return std::unexpected(call.timeout_error());
        }
        // A false result may come without an error object; take() copes with null.
        if (err || !ok) return std::unexpected(take(err));
        return {};
    }

    std::expected<void, CredentialError> remove(const std::string& service, const std::string& user) override {
        BoundedCall call(limit_);
        secret_password_clear(schema(), call.cancellable(), &BoundedCall::done, &call, "service", service.c_str(),
                              "username", user.c_str(), nullptr);
        GError* err = nullptr;
        gboolean removed = secret_password_clear_finish(call.wait(), &err);
        if (call.timed_out()) {
            if (err) g_error_free(err);
            return std::unexpected(call.timeout_error());
        }
        if (err) return std::unexpected(take(err));
        // False without an error means that nothing matched the attributes, so nothing was
        // deleted.
        if (!removed) return std::unexpected(CredentialError{true, "no matching entry found in secure storage"});
        return {};
    }

private:
    std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
    // One store shared by all callers of this overload; the one below makes a new store on each
    // call.
    static auto store = std::make_shared<SecretServiceStore>(credential_time_limit);
    return store;
}

std::shared_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds time_limit) {
    return std::make_shared<SecretServiceStore>(time_limit);
}

}  // namespace platform

#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

namespace platform {

namespace {

// Items are found by their attributes alone, so entries written by other tools
// (secret-tool's generic schema) match as well.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

CredentialError take(GError* err) {
    CredentialError e{false, err && err->message ? err->message : "unknown credential store failure"};
    if (err) g_error_free(err);
    return e;
}

class SecretServiceStore : public CredentialStore {
public:
    std::expected<std::string, CredentialError> get(const std::string& service, const std::string& user) override {
        GError* err = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(), "username",
                                                    user.c_str(), nullptr);
        if (err) return std::unexpected(take(err));
        if (!secret) return std::unexpected(CredentialError{true, "no matching entry found in secure storage"});
        std::string out(secret);
        secret_password_free(secret);
        return out;
    }

    std::expected<void, CredentialError> set(const std::string& service, const std::string& user,
                                             const std::string& secret) override {
        GError* err = nullptr;
        std::string label = service + " (" + user + ")";
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 nullptr, &err, "service", service.c_str(), "username", user.c_str(),
                                                 nullptr);
        if (err || !ok) return std::unexpected(take(err));
        return {};
    }

    std::expected<void, CredentialError> remove(const std::string& service, const std::string& user) override {
        GError* err = nullptr;
        gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", service.c_str(),
                                                      "username", user.c_str(), nullptr);
        if (err) return std::unexpected(take(err));
        if (!removed) return std::unexpected(CredentialError{true, "no matching entry found in secure storage"});
        return {};
    }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
    static auto store = std::make_shared<SecretServiceStore>();
    return store;
}

}  // namespace platform

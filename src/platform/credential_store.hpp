#pragma once
// One entry of the operating system's credential store, addressed by service and user name.
#include <expected>
#include <memory>
#include <string>

namespace platform {

struct CredentialError {
    bool no_entry = false;  // the store answered, and has no such entry
    std::string message;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual std::expected<std::string, CredentialError> get(const std::string& service,
                                                            const std::string& user) = 0;
    virtual std::expected<void, CredentialError> set(const std::string& service, const std::string& user,
                                                     const std::string& secret) = 0;
    // Deleting an entry that does not exist reports no_entry.
    virtual std::expected<void, CredentialError> remove(const std::string& service, const std::string& user) = 0;
};

// The platform's store (the Secret Service here). Never null; fails per call when unreachable.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace platform

#pragma once
// One entry of the operating system's credential store, addressed by service and user name.
#include <chrono>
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
    virtual std::expected<std::string, CredentialError> get(const std::string& service, const std::string& user) = 0;
    virtual std::expected<void, CredentialError> set(const std::string& service, const std::string& user,
                                                     const std::string& secret) = 0;
    // Deleting an entry that does not exist reports no_entry.
    virtual std::expected<void, CredentialError> remove(const std::string& service, const std::string& user) = 0;
};

// How long one call may wait for the store (a locked keyring may prompt, or never answer).
inline constexpr std::chrono::milliseconds credential_time_limit{10'000};

// The platform's store (the Secret Service here). Never null; fails per call when unreachable.
// A call that runs out of time is cancelled and fails.
std::shared_ptr<CredentialStore> system_credential_store();
std::shared_ptr<CredentialStore> system_credential_store(std::chrono::milliseconds time_limit);

}  // namespace platform

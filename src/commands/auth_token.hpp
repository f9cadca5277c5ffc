#pragma once
// The sign-in token: kept in the credential store, or in an encrypted file beside the program's
// data when that store cannot be used. The sidecar reads the same entry and file.
#include "config/identity.hpp"
#include "platform/credential_store.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace commands {

// The credential entry is filed under the program's identifier.
inline constexpr const char* token_service = config::app_identifier;
inline constexpr const char* token_user = "auth_token";
inline constexpr const char* token_file_name = "auth_token.enc";
inline constexpr const char* token_salt_name = "auth_token.salt";
// HKDF info and GCM associated data; the sidecar uses the same 26 characters.
inline constexpr std::string_view token_file_label = "corvane-pelmora-auth-token";
static_assert(token_file_label.size() == 26);

struct TokenStoreError {
    enum class Kind { io, crypto, empty } kind;
    std::string message;
    // "io: {}", "crypto: {}" or "token is empty"
    std::string text() const;
};

template <class T>
using TokenResult = std::expected<T, TokenStoreError>;

struct TokenStore {
    std::filesystem::path folder;
    std::shared_ptr<platform::CredentialStore> credentials;  // null: the file alone
};

// The store the commands use: the per-user data folder and the system's credential store.
TokenStore default_token_store();

// Operations are serialised within the process.
TokenResult<std::optional<std::string>> token_store_get(const TokenStore& store);
TokenResult<void> token_store_set(const TokenStore& store, std::string_view token);
void token_store_clear(const TokenStore& store);

TokenResult<std::optional<std::string>> read_token_file(const std::filesystem::path& folder);
TokenResult<void> write_token_file(const std::filesystem::path& folder, std::string_view token);
TokenResult<std::array<std::uint8_t, 32>> derive_token_key(const std::filesystem::path& folder);

// White space (the Unicode White_Space set) removed at both ends.
std::string trim_token(std::string_view token);

}  // namespace commands

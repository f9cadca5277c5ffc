/*
 * Keeps the sign-in token in the system's credential store, or in an encrypted file when that
 * store is absent or fails. The token_store_ functions hold one process-wide mutex and choose
 * between the two places; the file functions below them derive a key from the machine id and a
 * salt, then seal or open the file with AES-256-GCM. New files are written under a temporary name
 * and then published, with a lock file guarding the token's replacement against other processes.
 * The commands at the end run this work through `run_blocking`.
 */
#include "commands/auth_token.hpp"

#include "commands/auth.hpp"
#include "commands/blocking.hpp"
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "commands/forwarding.hpp"
#include "logs/log.hpp"
#include "platform/data_dir.hpp"
#include "platform/machine_id.hpp"
#include "text/utf8.hpp"
#include "text/value_text.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace commands {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string TokenStoreError::text() const {
    switch (kind) {
        case Kind::io: return "io: " + message;
        case Kind::crypto: return "crypto: " + message;
        case Kind::empty: return "token is empty";
    }
    return message;
}

namespace {

// The file is the nonce, the ciphertext and the tag in a row. The ciphertext is as long as the
// token, so a token of 100 bytes makes a file of 128.
constexpr std::size_t nonce_len = 12;
constexpr std::size_t tag_len = 16;
constexpr std::size_t salt_len = 32;
constexpr const char* legacy_tmp_name = "auth_token.enc.tmp";
// Held by the program and the sidecar around every change of the token file and its temporary
// files, so that one side's clear never removes the other's file in the middle of a store.
constexpr const char* lock_file_name = "auth_token.lock";

TokenStoreError io_error(std::string m) { return {TokenStoreError::Kind::io, std::move(m)}; }
TokenStoreError crypto_error(std::string m) { return {TokenStoreError::Kind::crypto, std::move(m)}; }
// The default argument reads errno at the moment of the call. Where a close or unlink comes first,
// errno has to be saved and passed in, since those calls may change it.
TokenStoreError errno_error(int err = errno) { return io_error(std::strerror(err)); }

// One process-wide lock: the page may store and read the token from several tasks at once.
std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

// Takes the oldest queued error and empties the rest of the thread's queue, so that a later
// failure does not report a leftover. `fallback` is used when nothing was queued.
std::string openssl_error(const char* fallback) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

TokenResult<void> make_folder(const fs::path& folder) {
    // Only the user may read the folder, its parents included when we create them.
    fs::path so_far;
    // mkdir runs on each prefix of the path in turn. EEXIST is normal for folders already there,
    // whose mode stays as it was, but a plain file gives it too, hence the S_ISDIR check at the
    // end.
    for (const auto& part : folder) {
        so_far /= part;
        if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_error());
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return std::unexpected(errno_error());
    if (!S_ISDIR(st.st_mode)) return std::unexpected(errno_error(ENOTDIR));
    return {};
}

// Reads until a read returns zero: 5000 bytes may come as 4096 and 904, then 0 ends the loop.
// Interrupted reads are repeated.
TokenResult<Bytes> read_all(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error());
    Bytes out;
    std::uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_error(err));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

std::string random_hex(std::size_t n) {
    Bytes b(n);
    if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) {
        for (auto& c : b) c = static_cast<std::uint8_t>(::getpid() ^ reinterpret_cast<std::uintptr_t>(&c));
    }
    std::string s;
    for (auto c : b) s += fmt::format("{:02x}", c);
    return s;
}

// Waits for an exclusive flock and holds it until the object is destroyed, when closing the
// descriptor releases it. A copy would close the same descriptor twice, so copying is disabled.
class FileLock {
public:
    explicit FileLock(const fs::path& folder)
        : fd_(::open((folder / lock_file_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};

// Writes a complete file under a unique name (mode 0600); the caller publishes it.
TokenResult<fs::path> write_temp(const fs::path& folder, const std::string& stem, const Bytes& data) {
    fs::path tmp = folder / fmt::format("{}.{}.tmp", stem, random_hex(8));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_error());
    std::size_t done = 0;
    // write may accept just part of the data, so the loop continues from `done`. Zero bytes
    // written is turned into EIO, as retrying might go on forever.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(errno_error(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data has to reach the disk before the caller publishes the file, or a crash could leave
    // the final name pointing at incomplete content.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(errno_error(err));
    }
    return tmp;
}

// A fresh salt is published only complete: written aside, then linked into place, which fails
// when another writer got there first (whose salt then wins). `replace` swaps out a salt of the
// wrong length, which only a write may do since it re-encrypts the token right after.
TokenResult<Bytes> load_salt(const fs::path& folder, bool replace) {
    fs::path salt_path = folder / token_salt_name;
    if (fs::exists(salt_path)) {
        TRY(salt, read_all(salt_path));
        // With `replace` false, a salt of the wrong length is returned as it is, and the file
        // stays untouched.
        if (salt.size() == salt_len || !replace) return salt;
    }
    Bytes fresh(salt_len);
    if (RAND_bytes(fresh.data(), static_cast<int>(salt_len)) != 1)
        return std::unexpected(io_error(openssl_error("random generator failed")));
    TRY(tmp, write_temp(folder, token_salt_name, fresh));
    // link adds a second name and refuses an existing one, while rename overwrites. After link,
    // the unlink below removes the temporary name and the salt stays; after rename it finds
    // nothing to remove.
    int rc = replace ? ::rename(tmp.c_str(), salt_path.c_str()) : ::link(tmp.c_str(), salt_path.c_str());
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) return fresh;
    if (err != EEXIST) return std::unexpected(errno_error(err));
    // Another writer published its salt after the check above; reading that one gives both sides
    // the same key.
    return read_all(salt_path);
}

// HKDF-SHA256 mixes the machine id, the folder's salt and the file label, so a token file cannot
// be opened once any of them changes. The folder and the salt are created when missing, which
// means that reading a token can write to the disk too.
TokenResult<std::array<std::uint8_t, 32>> derive_key(const fs::path& folder, bool replace_bad_salt) {
    auto id = platform::machine_id();
    if (!id) return std::unexpected(io_error("machine-uid: " + id.error()));
    if (auto made = make_folder(folder); !made) return std::unexpected(made.error());
    TRY(salt, load_salt(folder, replace_bad_salt));

    std::array<std::uint8_t, 32> key{};
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context keeps its own reference to the KDF, so this one can be released at once; freeing
    // null does nothing.
    EVP_KDF_free(kdf);
    if (!ctx) return std::unexpected(crypto_error(openssl_error("hkdf unavailable")));
    std::string digest = "SHA256";
    std::string info(token_file_label);
    // The entries hold pointers, not copies: `digest`, `info`, `salt` and `id` must stay alive and
    // unmoved until the derive call returns.
    std::vector<OSSL_PARAM> params = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest.data(), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, id->data(), id->size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
    };
    // An empty salt is the same as none: HMAC pads the key with zeros either way.
    if (!salt.empty())
        params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()));
    params.push_back(OSSL_PARAM_construct_end());
    int ok = EVP_KDF_derive(ctx, key.data(), key.size(), params.data());
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) return std::unexpected(crypto_error(openssl_error("hkdf failed")));
    return key;
}

struct Cipher {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
};

// The random nonce goes straight to the front of `out` and is passed to the cipher from there.
// Each call draws a new one, because GCM loses its protection when a nonce repeats under the same
// key.
std::expected<Bytes, std::string> seal(const std::array<std::uint8_t, 32>& key, std::string_view token) {
    Bytes out(nonce_len + token.size() + tag_len);
    if (RAND_bytes(out.data(), nonce_len) != 1) return std::unexpected(openssl_error("random generator failed"));
    Cipher c;
    int len = 0;
    auto* aad = reinterpret_cast<const unsigned char*>(token_file_label.data());
    // The cipher comes first, then the nonce length, then key and nonce. The update without an
    // output buffer feeds in the label as authenticated data: it is not stored, but decryption
    // must supply the same bytes. The tag can be fetched only after the final step.
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, nonce_len, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &len, aad, static_cast<int>(token_file_label.size())) != 1 ||
        EVP_EncryptUpdate(c.ctx, out.data() + nonce_len, &len, reinterpret_cast<const unsigned char*>(token.data()),
                          static_cast<int>(token.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, out.data() + nonce_len + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, tag_len, out.data() + nonce_len + token.size()) != 1)
        return std::unexpected(openssl_error("aes-gcm encryption failed"));
    return out;
}

// `file` must hold at least 28 bytes or `n` wraps around; `read_token_file` checks that. In a file
// of 128 bytes `n` is 100 and the tag starts at 112.
std::expected<Bytes, std::string> open_sealed(const std::array<std::uint8_t, 32>& key, Bytes& file) {
    std::size_t n = file.size() - nonce_len - tag_len;
    Bytes plain(n);
    Cipher c;
    int len = 0;
    auto* aad = reinterpret_cast<const unsigned char*>(token_file_label.data());
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, nonce_len, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), file.data()) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &len, aad, static_cast<int>(token_file_label.size())) != 1 ||
        EVP_DecryptUpdate(c.ctx, plain.data(), &len, file.data() + nonce_len, static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, tag_len, file.data() + nonce_len + n) != 1)
        return std::unexpected(openssl_error("aes-gcm decryption failed"));
    // The tag comparison inside the final step is constant-time.
    if (EVP_DecryptFinal_ex(c.ctx, plain.data() + len, &len) != 1) {
        // A different key, a different label and altered bytes all end here alike. The decrypted
        // bytes are dropped, since they cannot be relied on until the tag matches.
        ERR_clear_error();
        return std::unexpected(std::string("authentication tag mismatch"));
    }
    return plain;
}

// These are the characters with Unicode's White_Space property; the zero-width space U+200B is not
// among them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes one fixed name and whatever an interrupted `write_temp` left behind for the token. The
// caller must hold the `FileLock`, or another process could lose a file it is about to rename. An
// error ends the sweep unreported.
void remove_temp_files(const fs::path& folder) {
    std::error_code ec;
    fs::remove(folder / legacy_tmp_name, ec);
    std::string prefix = std::string(token_file_name) + ".";
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(".tmp")) fs::remove(it->path(), ec);
    }
}

}  // namespace

// Steps over whole UTF-8 units, so multi-byte spaces are recognised. `begin` stays at the first
// character that is not a space and `end` moves past the last: " ab " gives 1 and 3, hence "ab".
// With spaces alone, `begin` stays at the size and `end` at 0, which gives an empty string.
std::string trim_token(std::string_view token) {
    std::size_t begin = token.size(), end = 0;
    for (std::size_t i = 0; i < token.size();) {
        const text::Utf8Unit u = text::decode_utf8_at(token, i);
        if (!is_white_space(u.code_point)) {
            if (begin == token.size()) begin = i;
            end = i + u.length;
        }
        i += u.length;
    }
    return begin >= end ? std::string() : std::string(token.substr(begin, end - begin));
}

TokenResult<std::array<std::uint8_t, 32>> derive_token_key(const fs::path& folder) { return derive_key(folder, false); }

TokenResult<std::optional<std::string>> read_token_file(const fs::path& folder) {
    fs::path path = folder / token_file_name;
    struct stat st {};
    // A file that stat cannot examine counts as no stored token, not as an error.
    if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>{};
    TRY(file, read_all(path));
    // 28 bytes is the file of an empty token, the shortest that `open_sealed` can split.
    if (file.size() < nonce_len + tag_len) return std::unexpected(crypto_error("file too short"));
    TRY(key, derive_token_key(folder));
    auto plain = open_sealed(key, file);
    if (!plain) return std::unexpected(crypto_error("decrypt: " + plain.error()));
    const std::string_view plain_text(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (auto bad = text::first_invalid_utf8(plain_text))
        return std::unexpected(crypto_error(fmt::format("invalid utf-8 sequence from index {}", *bad)));
    return std::optional<std::string>(std::string(plain_text));
}

TokenResult<void> write_token_file(const fs::path& folder, std::string_view token) {
    TRY(key, derive_key(folder, true));
    auto sealed = seal(key, token);
    if (!sealed) return std::unexpected(crypto_error("encrypt: " + sealed.error()));
    // Covers the temporary file and the rename. A caller already holding a `FileLock` on this
    // folder would block here for good, because flock treats separate opens as separate holders
    // even within one process.
    FileLock lock(folder);
    TRY(tmp, write_temp(folder, token_file_name, *sealed));
    fs::path target = folder / token_file_name;
    // The rename swaps the file in one step, so a reader that takes no lock finds either the old
    // content or the new, not a mixture.
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(errno_error(err));
    }
    return {};
}

TokenResult<std::optional<std::string>> token_store_get(const TokenStore& store) {
    std::lock_guard lock(store_mutex());
    if (store.credentials) {
        auto got = store.credentials->get(token_service, token_user);
        if (got) return std::optional<std::string>(std::move(*got));
        // A missing entry moves on to the file quietly, since an earlier store may have ended up
        // there; other failures leave a warning first.
        if (!got.error().no_entry)
            logs::auth().warn("token-storage: keyring get failed, falling back to file: {}", got.error().message);
    }
    return read_token_file(store.folder);
}

TokenResult<void> token_store_set(const TokenStore& store, std::string_view token) {
    // Trimming first gives both places the same text, and a blank token is refused before anything
    // stored is touched.
    std::string trimmed = trim_token(token);
    if (trimmed.empty()) return std::unexpected(TokenStoreError{TokenStoreError::Kind::empty, {}});
    std::lock_guard lock(store_mutex());
    if (store.credentials) {
        auto set = store.credentials->set(token_service, token_user, trimmed);
        if (set) {
            // A file left by an earlier fall-back would otherwise outlive a later clear of the entry.
            std::error_code ec;
            fs::remove(store.folder / token_file_name, ec);
            return {};
        }
        logs::auth().warn("token-storage: keyring set failed, falling back to file: {}", set.error().message);
    }
    return write_token_file(store.folder, trimmed);
}

// Goes on to the file even when the credential store fails, as the token may be in either place.
// The caller learns of no failure.
void token_store_clear(const TokenStore& store) {
    std::lock_guard lock(store_mutex());
    if (store.credentials) {
        auto removed = store.credentials->remove(token_service, token_user);
        if (!removed) logs::auth().warn("token-storage: keyring delete failed: {}", removed.error().message);
    }
    std::error_code ec;
    // Without the folder there is no token file to remove, and `FileLock` would have nowhere to
    // create its lock file.
    if (!fs::is_directory(store.folder, ec)) return;
    FileLock file_lock(store.folder);
    fs::remove(store.folder / token_file_name, ec);
    remove_temp_files(store.folder);
}

// Built anew for each command, which is why the mutex is a static in `store_mutex` and not part of
// the store.
TokenStore default_token_store() { return {platform::user_data_dir(), platform::system_credential_store()}; }

namespace {

asio::awaitable<CommandResult> auth_get_token(CommandCall) {
    // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
    auto work = [] { return token_store_get(default_token_store()); };
    auto got = co_await run_blocking(std::move(work));
    if (!got) co_return std::unexpected(got.error().text());
    // The outer result stands for failure and the inner optional for absence, so the page gets
    // null when no token is stored.
    co_return *got ? Json(**got) : Json(nullptr);
}

asio::awaitable<CommandResult> auth_store_token(CommandCall call) {
    const Json* v = arg_member(call, "jwt");
    if (!v) co_return std::unexpected(missing_key_error(call, "jwt"));
    if (!v->is_string()) co_return std::unexpected(arg_error(call, "jwt", text::invalid_type(*v, "a string")));
    // The work owns its copy of the string and so does not depend on the JSON in `call`.
    auto work = [jwt = v->get<std::string>()] { return token_store_set(default_token_store(), jwt); };
    auto set = co_await run_blocking(std::move(work));
    if (!set) co_return std::unexpected(set.error().text());
    co_return Json(nullptr);
}

asio::awaitable<CommandResult> auth_clear_token(CommandCall) {
    // The 0 is discarded, and the command answers null whether or not something was removed.
    auto work = [] {
        token_store_clear(default_token_store());
        return 0;
    };
    co_await run_blocking(std::move(work));
    co_return Json(nullptr);
}

asio::awaitable<CommandResult> auth_complete_desktop_exchange(CommandCall call) {
    // Checked before the arguments, so a call lacking both reports the client. The shared pointer
    // stays in the coroutine's frame and keeps the client alive while `forward` is awaited.
    CO_TRY(client, state<ipc::IpcClient>(call, "client"));
    CO_TRY(args, read_args<AuthCompleteDesktopExchangeArgs>(call));
    Json params = {{"code", args.code}, {"verifier", args.verifier}};
    co_return co_await forward(*client, "auth.complete_desktop_exchange", std::move(params), FailureForm::text);
}

const ForwardingCommand text_form_commands[] = {
    {"auth_clear_jwt", "auth.clear_jwt", {}, FailureForm::text},
};

}  // namespace

void register_auth_token(CommandTable& t) {
    t.add_task("auth_get_token", auth_get_token);
    t.add_task("auth_store_token", auth_store_token);
    t.add_task("auth_clear_token", auth_clear_token);
    t.add_task("auth_complete_desktop_exchange", auth_complete_desktop_exchange);
    add_forwarding(t, text_form_commands);
}

}  // namespace commands

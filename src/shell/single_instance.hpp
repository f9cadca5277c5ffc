#pragma once
// One running instance per user data folder: a second process hands its deep-link URLs to the
// first over a local socket and exits.
#include <asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// The socket of the instance that owns `data_dir`.
std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir);

// The most a hand-over carries (the URLs, one per line); a larger one is refused whole.
inline constexpr std::size_t max_hand_over = 1 << 20;

// How long a second start waits for the first instance's answer before it gives up.
inline constexpr std::chrono::milliseconds hand_over_limit{3000};

// true: a running instance took the URLs (an empty list only wakes it); false: none answers, so
// this process is the first; an error: a running instance exists and did not take them (they
// are too large, it refused them, or it did not answer within `limit`), or the path is not a
// socket; the text says what happened and what to do.
std::expected<bool, std::string> hand_over(const std::filesystem::path& socket, const std::vector<std::string>& urls,
                                           std::chrono::milliseconds limit = hand_over_limit);

// The error of a path where the instance socket should be that is something else (a folder, a
// file), with what to do; nullopt for a socket or nothing.
std::optional<std::string> not_a_socket(const std::filesystem::path& socket);

class InstanceListener {
public:
    // Returns why the URLs are refused (the handing process reports it), or the empty text.
    using Handler = std::function<std::string(std::vector<std::string> urls)>;
    // Takes the socket (replacing a stale one left by a crashed instance); fails when another
    // instance answers on it. `handler` runs on `executor`.
    static std::expected<std::unique_ptr<InstanceListener>, std::string> start(const std::filesystem::path& socket,
                                                                               asio::any_io_executor executor,
                                                                               Handler handler);
    ~InstanceListener();

    struct State;

private:
    explicit InstanceListener(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

}  // namespace shell

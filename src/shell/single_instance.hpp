#pragma once
// One running instance per user data folder: a second process hands its deep-link URLs to the
// first over a local socket and exits.
#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace shell {

// The socket of the instance that owns `data_dir`.
std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir);

// The most a hand-over carries (the URLs, one per line); a larger one is refused whole.
inline constexpr std::size_t max_hand_over = 1 << 20;

// true: a running instance took the URLs (an empty list only wakes it); false: none answers, so
// this process is the first; an error: a running instance exists and did not take them (they
// are too large, or it refused them), with the reason.
std::expected<bool, std::string> hand_over(const std::filesystem::path& socket, const std::vector<std::string>& urls);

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

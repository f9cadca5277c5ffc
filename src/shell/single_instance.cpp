/*
 * Carries URLs from a newly started process to the one already running, over a Unix stream socket,
 * and brings back a one-line answer. The sender, hand_over, drives a private io_context under a
 * time limit: it writes one URL per line, half-closes and waits for the answer. On the other side
 * accept_loop starts a serve_one for each connection, which reads to the end, calls the handler
 * and writes "ok" or "refused: " with the reason. A false from hand_over is the caller's cue to
 * call InstanceListener::start, which checks the path again for itself.
 */
#include "shell/single_instance.hpp"

#include "logs/log.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace shell {

namespace {

using local = asio::local::stream_protocol;

std::string too_large() { return fmt::format("the links are larger than {} bytes", max_hand_over); }

// Empty lines are dropped, so an empty hand-over gives an empty list and "a\n\nb" gives {"a",
// "b"}.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// Only processes of the same user may hand URLs to us.
bool same_user(local::socket& s) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel recorded these credentials at connect time, so nothing the peer sends can alter
    // them; a peer whose credentials cannot be read is refused.
    if (getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

}  // namespace

// Shared by the listener object, the accept loop and each connection being served, so the acceptor
// and handler outlive the listener while a coroutine still uses them.
struct InstanceListener::State {
    explicit State(asio::any_io_executor ex) : acceptor(ex) {}
    local::acceptor acceptor;
    std::filesystem::path path;
    Handler handler;
};

namespace {

asio::awaitable<void> serve_one(local::socket socket, std::shared_ptr<InstanceListener::State> state) {
    if (!same_user(socket)) {
        logs::app().warn("instance socket: refused a peer of another user");
        co_return;
    }
    std::string text;
    asio::error_code ec;
    // One byte beyond the limit tells a hand-over that was too large from one that just fits.
    auto buf = asio::dynamic_buffer(text, max_hand_over + 1);
    // Ends when the sender shuts down its sending side (eof, the normal case) or the buffer is
    // full. 1048576 bytes and then eof are accepted; a 1048577th byte fills the buffer and the
    // whole hand-over is refused.
    co_await asio::async_read(socket, buf, asio::redirect_error(asio::use_awaitable, ec));
    std::string answer = "ok\n";
    if (text.size() > max_hand_over || ec == asio::error::no_buffer_space) {
        // Never a part: a cut line would be acted on as a shorter link.
        logs::app().warn("instance socket: refused a hand-over: {}", too_large());
        answer = "refused: " + too_large() + "\n";
    } else if (ec && ec != asio::error::eof) {
        // The handler is not called with what has arrived so far, as its last line may be cut; the
        // sender sees a close without an answer.
        logs::app().warn("instance socket: read failed: {}", ec.message());
        co_return;
    } else if (std::string why = state->handler(split_lines(text)); !why.empty()) {
        // One line: the answer ends at the first line feed.
        std::ranges::replace_if(
            why, [](char c) { return c == '\n' || c == '\r'; }, ' ');
        answer = "refused: " + why + "\n";
    }
    // The handler has already acted, so a sender that gave up meanwhile changes nothing and the
    // error is ignored.
    co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> accept_loop(std::shared_ptr<InstanceListener::State> state) {
    for (;;) {
        asio::error_code ec;
        local::socket s = co_await state->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        // Closing the acceptor aborts a waiting accept; is_open catches a close that came after an
        // accept completed but before this coroutine resumed.
        if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) co_return;
        if (ec) continue;
        asio::co_spawn(state->acceptor.get_executor(), serve_one(std::move(s), state), asio::detached);
    }
}

}  // namespace

std::filesystem::path instance_socket_path(const std::filesystem::path& data_dir) { return data_dir / "instance.sock"; }

// lstat does not follow links, so even a symbolic link to a socket is reported as "not a socket".
// A path that cannot be examined gives nullopt, like a missing one.
std::optional<std::string> not_a_socket(const std::filesystem::path& socket) {
    struct stat st {};
    if (::lstat(socket.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) return std::nullopt;
    const char* what = S_ISDIR(st.st_mode) ? "a folder" : S_ISREG(st.st_mode) ? "a file" : "not a socket";
    return fmt::format(
        "{} should be the running instance's socket but is {}; move it away (nothing of the program "
        "is kept there) and start the program again",
        socket.string(), what);
}

namespace {

enum class Reply { taken, gone, silent };

// One hand-over on `io`: connect, send, read the answer line, all within `limit`.
struct HandOver {
    asio::io_context io;
    local::socket s{io};
    asio::steady_timer timer{io};
    std::string answer;
    asio::error_code connect_ec, write_ec, read_ec;
    bool connected = false, timed_out = false;
    pid_t peer = 0;

    // Each way out cancels the timer; otherwise io.run() would keep the caller waiting for the
    // full limit.
    asio::awaitable<void> talk(local::endpoint ep, std::string text) {
        co_await s.async_connect(ep, asio::redirect_error(asio::use_awaitable, connect_ec));
        if (connect_ec) {
            timer.cancel();
            co_return;
        }
        connected = true;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) peer = cred.pid;
        co_await asio::async_write(s, asio::buffer(text), asio::redirect_error(asio::use_awaitable, write_ec));
        if (!write_ec) {
            asio::error_code ignored;
            // The listener reads until end of file: without this half-close both sides would wait
            // for each other until the timer fires.
            s.shutdown(local::socket::shutdown_send, ignored);
            co_await asio::async_read_until(s, asio::dynamic_buffer(answer, 4096), '\n',
                                            asio::redirect_error(asio::use_awaitable, read_ec));
        }
        timer.cancel();
    }

    void run(const std::filesystem::path& socket, std::string text, std::chrono::milliseconds limit) {
        timer.expires_after(limit);
        timer.async_wait([this](asio::error_code ec) {
            if (ec) return;
            timed_out = true;
            asio::error_code ignored;
            // Aborts whichever operation talk is waiting for, so that it resumes with an error,
            // finishes and lets run return.
            s.close(ignored);
        });
        asio::co_spawn(io, talk(local::endpoint(socket.native()), std::move(text)), asio::detached);
        io.run();
    }
};

}  // namespace

std::expected<bool, std::string> hand_over(const std::filesystem::path& socket, const std::vector<std::string>& urls,
                                           std::chrono::milliseconds limit) {
    // start refuses the same lengths, so no instance can be listening there. The size includes the
    // terminating zero: with a 108-byte sun_path, 107 characters is the longest path.
    if (socket.native().size() >= sizeof(sockaddr_un::sun_path)) return false;
    if (auto wrong = not_a_socket(socket)) return std::unexpected(*wrong);
    std::string text;
    for (const auto& u : urls) text += u + "\n";
    // The listener refuses a hand-over beyond the limit; one byte more is all it needs to see.
    if (text.size() > max_hand_over) text.resize(max_hand_over + 1);
    HandOver h;
    h.run(socket, std::move(text), limit);
    if (!h.connected) {
        if (!h.timed_out) return false;  // nobody listens: a stale socket or none
        return std::unexpected(
            fmt::format("the running instance ({}) did not accept within {} s; end it or wait "
                        "until it has started, then try again",
                        socket.string(), limit.count() / 1000.0));
    }
    // Checked before timed_out, because the timer may expire just as a complete answer arrives.
    if (h.answer == "ok\n") return true;
    // The 9 characters of "refused: " and the final line feed are cut off: "refused: busy\n" has
    // 14 characters, so substr(9, 4) leaves "busy".
    if (h.answer.starts_with("refused: "))
        return std::unexpected("the running instance refused the links: " + h.answer.substr(9, h.answer.size() - 10));
    const std::string who = h.peer ? fmt::format("process {}", h.peer) : std::string("the running instance");
    if (h.timed_out)
        return std::unexpected(
            fmt::format("{} holds {} but did not answer within {} s; end that process and start again", who,
                        socket.string(), limit.count() / 1000.0));
    // It closed without an answer: if nothing listens any more, the holder is gone and we are first.
    asio::io_context io;
    local::socket probe(io);
    asio::error_code pec;
    probe.connect(local::endpoint(socket.native()), pec);
    if (pec) return false;
    return std::unexpected(
        fmt::format("{} holds {} but closed the connection without an answer; end that process "
                    "and start again",
                    who, socket.string()));
}

std::expected<std::unique_ptr<InstanceListener>, std::string> InstanceListener::start(
    const std::filesystem::path& socket, asio::any_io_executor executor, Handler handler) {
    if (socket.native().size() >= sizeof(sockaddr_un::sun_path))
        return std::unexpected("socket path too long: " + socket.string());
    std::error_code fec;
    // An error here is not returned directly; if the folder is still missing, bind fails below and
    // reports it.
    std::filesystem::create_directories(socket.parent_path(), fec);
    ::chmod(socket.parent_path().c_str(), 0700);
    auto state = std::make_shared<State>(executor);
    state->path = socket;
    state->handler = std::move(handler);
    asio::error_code ec;
    local::endpoint ep(socket.native());
    state->acceptor.open(ep.protocol(), ec);
    if (!ec) state->acceptor.bind(ep, ec);
    if (ec == asio::error::address_in_use) {
        // bind reports address_in_use for whatever exists at the path. Without this check an
        // ordinary file would fail the probe like a stale socket and be unlinked.
        if (auto wrong = not_a_socket(socket)) return std::unexpected(*wrong);
        // Someone answers: another instance runs. Nobody answers: a stale socket of a crashed one.
        asio::io_context io;
        local::socket probe(io);
        asio::error_code pec;
        probe.connect(ep, pec);
        if (!pec) return std::unexpected("another instance is running");
        ::unlink(socket.c_str());
        ec.clear();
        state->acceptor.bind(ep, ec);
    }
    // Set between bind and listen: connections are refused until listen, so none is accepted under
    // the mode the umask left.
    if (!ec) ::chmod(socket.c_str(), 0600);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("instance socket " + socket.string() + ": " + ec.message());
    asio::co_spawn(executor, accept_loop(state), asio::detached);
    return std::unique_ptr<InstanceListener>(new InstanceListener(state));
}

InstanceListener::~InstanceListener() {
    // Closing from here races the accept loop's thread; post the close to the acceptor's executor.
    auto state = state_;
    // The captured state keeps the acceptor alive until the close has run, which then ends
    // accept_loop. The path is unlinked without waiting for that, and connections already being
    // served still finish.
    asio::post(state->acceptor.get_executor(), [state] {
        asio::error_code e;
        state->acceptor.close(e);
    });
    ::unlink(state_->path.c_str());
}

}  // namespace shell

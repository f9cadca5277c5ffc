#include "ipc/router.hpp"

#include "logs/log.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <unordered_map>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace ipc {

namespace {

using namespace asio::experimental::awaitable_operators;

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// How long a caller may hold its own thread reading the pipe for its answer before it leaves the
// pipe to the reader and waits like any other call.
constexpr std::chrono::milliseconds lead_limit{2};

// What the router holds for a pending reply: completing it or dropping it fills the slot once.
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    ReplySender(ReplySender&& o) noexcept : slot_(std::move(o.slot_)) {}
    ReplySender& operator=(ReplySender&& o) noexcept {
        if (this != &o) {
            drop();
            slot_ = std::move(o.slot_);
        }
        return *this;
    }
    ~ReplySender() { drop(); }

    void complete(ReplyValue v) {
        if (slot_) slot_->fill(std::move(v));
        slot_.reset();
    }

private:
    void drop() {
        if (slot_) slot_->fill(ReplyValue(Dropped{}));
        slot_.reset();
    }
    std::shared_ptr<ReplySlot> slot_;
};

// What the router holds for an open subscription; dropping it ends the stream after its items.
class StreamSender {
public:
    explicit StreamSender(std::shared_ptr<ItemChannel> ch) : ch_(std::move(ch)) {}
    StreamSender(StreamSender&& o) noexcept : ch_(std::move(o.ch_)) {}
    StreamSender& operator=(StreamSender&& o) noexcept {
        if (this != &o) {
            end();
            ch_ = std::move(o.ch_);
        }
        return *this;
    }
    ~StreamSender() { end(); }

    // Never waits: false when 100 items are undelivered or the receiver is gone. A refused item
    // is left intact.
    bool offer(StreamItem& item) { return ch_ && offer_to(*ch_, item); }
    const std::shared_ptr<ItemChannel>& channel() const { return ch_; }

    static bool offer_to(ItemChannel& ch, StreamItem& item) {
        if (ch.receiver_gone.load()) return false;
        if (ch.queued.fetch_add(1) >= ItemChannel::capacity) {
            ch.queued.fetch_sub(1);
            return false;
        }
        if (!ch.ch.try_send(asio::error_code{}, std::optional<StreamItem>(std::move(item)))) {
            ch.queued.fetch_sub(1);
            return false;
        }
        return true;
    }

private:
    void end() {
        if (ch_) ch_->ch.try_send(asio::error_code{}, std::optional<StreamItem>());
        ch_.reset();
    }
    std::shared_ptr<ItemChannel> ch_;
};

using Waiter = std::variant<ReplySender, StreamSender>;

// Offers an item, waiting for room while the receiver reads; false (the item dropped) when the
// receiver is gone or lets the patience run out. Holds the channel itself, not the router's entry.
asio::awaitable<bool> deliver(std::shared_ptr<ItemChannel> ch, StreamItem item) {
    for (;;) {
        if (StreamSender::offer_to(*ch, item)) {
            ch->stalled = false;
            co_return true;
        }
        if (ch->receiver_gone.load() || ch->stalled) co_return false;
        ch->room_wanted.store(true);
        if (ch->queued.load() <= ItemChannel::low_water || ch->receiver_gone.load()) continue;
        asio::steady_timer limit(co_await asio::this_coro::executor, ItemChannel::patience);
        auto woke = co_await (ch->room.async_receive(use_tuple) || limit.async_wait(use_tuple));
        if (woke.index() == 1) {
            ch->stalled = true;
            co_return false;
        }
    }
}

// Built outside coroutines: g++ 12 mishandles initializer lists in coroutine frames.
Json unreadable_details(const std::string& error) {
    Json context = Json::object();
    context["error"] = error;
    Json out = Json::object();
    out["context"] = std::move(context);
    return out;
}

}  // namespace

// The one owner of the pending calls and of the current writer. Everything here runs on the
// router's strand: its own task's turns, the short roads of requests and the reader's frames.
class Router {
public:
    Router(std::shared_ptr<RouterChannel> queue, std::shared_ptr<ProxyState> proxy)
        : queue_(std::move(queue)), proxy_(std::move(proxy)) {}

    // Messages sent to the queue and not yet handled: a short road is taken only at zero.
    std::atomic<long> unhandled{0};
    // The size of the pending map, for the leading caller's thread; raised before a frame is
    // written, lowered after the map shrank, so it is never short of the map.
    std::atomic<std::size_t> strand_pending{0};

    asio::awaitable<void> run() {
        for (;;) {
            // Messages already queued are taken without a turn through the executor.
            std::optional<RouterMsg> msg;
            queue_->try_receive([&](asio::error_code ec, RouterMsg m) {
                if (!ec) msg.emplace(std::move(m));
            });
            if (!msg) {
                auto res_ec = co_await queue_->async_receive(use_tuple);
                if (std::get<0>(res_ec)) break;
                msg.emplace(std::move(std::get<1>(res_ec)));
            }
            co_await std::visit([this](auto& m) { return handle(m); }, *msg);
            strand_pending.store(pending_.size());
            unhandled.fetch_sub(1);
        }
        // Dropping the pending waiters answers waiting requests with ShutDown and ends streams.
        pending_.clear();
        writer_.reset();
        std::unordered_map<std::string, ReplySender> early;
        {
            std::lock_guard lock(early_mutex_);
            ended_ = true;
            through_writer_.reset();
            early.swap(early_);
        }
    }

    // Writes a request from its caller's thread while the writer waits idle. The entry is made
    // under the same lock the strand takes to look for it, so no answer can miss it.
    bool register_from_caller(MsgRegister& m) {
        auto* slot = std::get_if<std::shared_ptr<ReplySlot>>(&m.waiter);
        if (!slot) return false;
        std::lock_guard lock(early_mutex_);
        if (ended_ || !through_writer_ || through_writer_->ended.load() || !through_writer_->write_through(m.frame))
            return false;
        early_.insert_or_assign(m.id, ReplySender(std::move(*slot)));
        return true;
    }

    // Registers a call and hands its frame to the writer, or fails it when no writer can take it.
    // False when the writer's queue is full: nothing has changed and `m` is intact.
    bool register_now(MsgRegister& m) {
        if (writer_ && !writer_->ended.load()) {
            // The reader shares the strand, so the entry is in place before an answer can be read.
            if (writer_->write_through(m.frame) || writer_->try_queue(m.frame)) {
                add_pending(m);
                return true;
            }
            if (writer_->ch.is_open()) return false;
            writer_.reset();
        }
        Waiter w = make_waiter(m);
        fail_waiter(w, no_writer());
        return true;
    }

    // Completes the request a response frame answers; false for any other frame.
    bool answer_now(Frame& f) {
        if (f.kind != "response") return false;
        auto it = pending_.find(f.id);
        if (it == pending_.end()) {
            auto early = take_early(f.id);
            if (!early) return false;
            complete(*early, f);
            return true;
        }
        auto* reply = std::get_if<ReplySender>(&it->second);
        if (!reply) return false;
        ReplySender r = std::move(*reply);
        pending_.erase(it);
        strand_pending.store(pending_.size());
        complete(r, f);
        return true;
    }

    // On the caller's thread, after register_from_caller: reads the pipe while the run's reader is
    // parked, completing the answers of callers' own requests there, until `slot` is filled.
    void lead_for(ReplySlot& slot) {
        auto lead = current_lead();
        if (!lead) return;
        {
            std::lock_guard lock(lead->mutex);
            if (!lead->parked || lead->leading || lead->stopping || lead->draining) {
                lead->unpark_locked();  // nobody may be reading: this call's answer needs a reader
                return;
            }
            lead->leading = true;
        }
        const bool reader_needed = read_for(*lead, slot);
        std::lock_guard lock(lead->mutex);
        lead->leading = false;
        // Anything still waiting for an answer needs the reader; so do lines left to it.
        if (reader_needed || !lead->handed.empty() || lead->draining || strand_pending.load() != 0 || !early_empty())
            lead->unpark_locked();
    }

    // A request registered on the strand: its answer needs the reader.
    void lead_for_nobody() {
        if (auto lead = current_lead()) lead->need();
    }

    // The reader parks when nothing but callers' own requests waits. On the strand.
    bool park_reader(OutputLead& lead) {
        std::lock_guard lock(lead.mutex);
        if (lead.stopping || lead.draining || !lead.handshaken || !lead.handed.empty() || !pending_.empty() ||
            unhandled.load() != 0 || !early_empty())
            return false;
        lead.parked = true;
        if (lead.watch.is_open()) lead.watch.release();  // off the reactor: the pipe wakes no thread
        return true;
    }

private:
    static IpcError no_writer() { return IpcError{"sidecar.no_writer", nullptr}; }

    // Inserted before the frame can be answered (or, written already, before the strand can read
    // the answer); a parked reader is woken for it.
    void add_pending(MsgRegister& m) {
        pending_.insert_or_assign(m.id, make_waiter(m));
        strand_pending.store(pending_.size());
        if (writer_ && writer_->lead) writer_->lead->need();
    }

    std::shared_ptr<OutputLead> current_lead() {
        std::lock_guard lock(early_mutex_);
        return through_writer_ ? through_writer_->lead : nullptr;
    }

    bool is_early(const std::string& id) {
        std::lock_guard lock(early_mutex_);
        return early_.contains(id);
    }

    bool early_empty() {
        std::lock_guard lock(early_mutex_);
        return early_.empty();
    }

    // An answer to a caller's own request, completed on this thread; false leaves the line to the
    // reader (any other frame, or one it cannot read).
    bool answer_off_strand(const std::string& line) {
        auto f = read_frame(line);
        if (!f || f->kind != "response" || f->id == "sidecar-ready") return false;
        auto r = take_early(f->id);
        if (!r) return false;
        complete(*r, *f);
        return true;
    }

    // The leading caller's reads; true when the reader must take over now (a line left to it, the
    // end of the stream or a read error, which it meets again and reports).
    bool read_for(OutputLead& lead, ReplySlot& slot) {
        const auto until = std::chrono::steady_clock::now() + lead_limit;
        char buf[16 * 1024];
        for (;;) {
            while (auto line = lead.lines.next()) {
                if (!*line) return true;
                if (!answer_off_strand(**line)) {
                    std::lock_guard lock(lead.mutex);
                    lead.handed.push_back(std::move(**line));
                    return true;
                }
            }
            if (slot.filled()) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            timespec ts{static_cast<time_t>(left.count() / 1'000'000'000),
                        static_cast<long>(left.count() % 1'000'000'000)};
            pollfd p{lead.fd, POLLIN, 0};
            const int ready = ::ppoll(&p, 1, &ts, nullptr);
            if (ready == 0) continue;
            if (ready < 0) {
                if (errno == EINTR) continue;
                return true;
            }
            const ssize_t n = ::read(lead.fd, buf, sizeof buf);
            if (n > 0) lead.lines.feed(buf, static_cast<std::size_t>(n));
            else if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            else return true;
        }
    }

    static void complete(ReplySender& r, Frame& f) {
        if (f.error) r.complete(std::move(*f.error));
        else r.complete(f.payload ? std::move(*f.payload) : Json());
    }

    // Taken out under the lock and completed outside it: a waiter may resume on this thread and
    // make its next call at once.
    std::optional<ReplySender> take_early(const std::string& id) {
        std::lock_guard lock(early_mutex_);
        auto node = early_.extract(id);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    }

    static Waiter make_waiter(MsgRegister& m) {
        if (auto* r = std::get_if<std::shared_ptr<ReplySlot>>(&m.waiter)) return ReplySender(std::move(*r));
        return StreamSender(std::get<std::shared_ptr<ItemChannel>>(std::move(m.waiter)));
    }

    // Hands a frame to the run's writer, waiting for room; false when none is attached or its
    // queue has closed.
    asio::awaitable<bool> write(Frame frame) {
        auto writer = writer_;  // a short road may detach it while this waits
        if (!writer || writer->ended.load()) co_return false;
        if (writer->try_queue(frame)) co_return true;
        if (!writer->ch.is_open()) co_return false;
        auto res_ec = co_await writer->ch.async_send(asio::error_code{}, std::move(frame), use_tuple);
        auto ec = std::move(std::get<0>(res_ec));
        co_return !ec;
    }

    // The queued road: a call sent while the router had messages in hand, or that found the
    // writer full, which this waits for.
    asio::awaitable<void> handle(MsgRegister& m) {
        if (register_now(m)) co_return;
        auto writer = writer_;
        add_pending(m);
        if (co_await write(std::move(m.frame))) co_return;
        if (writer_ == writer) writer_.reset();
        auto node = pending_.extract(m.id);
        if (node.empty()) co_return;
        fail_waiter(node.mapped(), no_writer());
    }

    asio::awaitable<void> handle(MsgIncoming& m) {
        Frame& f = m.frame;
        if (f.id == "sidecar-ready") {
            handshake(f);
            co_return;
        }
        auto it = pending_.find(f.id);
        if (it == pending_.end()) {
            if (answer_now(f)) co_return;
            if (is_early(f.id)) logs::ipc().warn("frame kind {} does not match waiter kind for id={}", f.kind, f.id);
            else logs::ipc().warn("dropping orphan frame for id={}", f.id);
            co_return;
        }
        if (std::holds_alternative<ReplySender>(it->second)) {
            if (!answer_now(f)) logs::ipc().warn("frame kind {} does not match waiter kind for id={}", f.kind, f.id);
            co_return;
        }
        std::optional<StreamItem> item;
        if (f.error) item.emplace(std::move(*f.error));
        else if (f.payload) item.emplace(std::move(*f.payload));
        if (item) {
            // The entry is looked up again afterwards: the map may change while this waits.
            auto channel = std::get<StreamSender>(it->second).channel();
            if (!channel || !co_await deliver(std::move(channel), std::move(*item)))
                logs::ipc().warn("subscription backpressure on id={}", f.id);
        }
        if (f.end) pending_.erase(f.id);
        co_return;
    }

    // A request fails; a stream gets the error as an item and stays open for what follows.
    asio::awaitable<void> handle(MsgUnreadable& m) {
        auto it = pending_.find(m.id);
        IpcError e{"sidecar.unreadable_reply", unreadable_details(m.error)};
        if (it == pending_.end()) {
            if (auto early = take_early(m.id)) early->complete(std::move(e));
            co_return;
        }
        if (auto* reply = std::get_if<ReplySender>(&it->second)) {
            ReplySender r = std::move(*reply);
            pending_.erase(it);
            r.complete(std::move(e));
        } else if (StreamItem i(std::move(e)); !std::get<StreamSender>(it->second).offer(i)) {
            logs::ipc().warn("subscription backpressure on id={}", m.id);
        }
        co_return;
    }

    asio::awaitable<void> handle(MsgAttachWriter& m) {
        writer_ = std::move(m.writer);
        std::lock_guard lock(early_mutex_);
        through_writer_ = writer_;
        co_return;
    }

    // Frames still queued never reach this run's child: their calls fail now. The router is the
    // queue's only sender, so after this drain nothing more can enter it.
    asio::awaitable<void> handle(MsgWriterEnded& m) {
        if (writer_ == m.writer) writer_.reset();
        {
            std::lock_guard lock(early_mutex_);
            if (through_writer_ == m.writer) through_writer_.reset();
        }
        std::vector<std::string> unwritten = std::move(m.unwritten);
        while (m.writer->ch.try_receive([&](asio::error_code ec, Frame f) {
            if (!ec && f.kind == "request") unwritten.push_back(std::move(f.id));
        })) {}
        shut_channel(m.writer->ch);
        for (const auto& id : unwritten) {
            auto node = pending_.extract(id);
            if (!node.empty()) fail_waiter(node.mapped(), no_writer());
        }
        co_return;
    }

    asio::awaitable<void> handle(MsgFailAll& m) {
        auto taken = std::move(pending_);
        pending_.clear();
        std::unordered_map<std::string, ReplySender> early;
        {
            std::lock_guard lock(early_mutex_);
            early.swap(early_);
        }
        for (auto& [id, waiter] : taken) fail_waiter(waiter, m.error);
        for (auto& [id, reply] : early) reply.complete(m.error);
        co_return;
    }

    asio::awaitable<void> handle(MsgClientFrame& m) {
        Frame f{std::move(m.id), "client_frame", std::nullopt, std::move(m.payload), std::nullopt, false};
        co_await write(std::move(f));
    }

    asio::awaitable<void> handle(MsgClientEnd& m) {
        Frame f{std::move(m.id), "client_end", std::nullopt, std::nullopt, std::nullopt, false};
        co_await write(std::move(f));
    }

    asio::awaitable<void> handle(MsgClientCancel& m) {
        Frame f{m.id, "client_cancel", std::nullopt, std::nullopt, std::nullopt, false};
        co_await write(std::move(f));
        pending_.erase(m.id);
        take_early(m.id);  // dropped: the call ends as shut down
    }

    static void fail_waiter(Waiter& w, const IpcError& e) {
        if (auto* r = std::get_if<ReplySender>(&w)) r->complete(e);
        else {
            StreamItem item(e);
            std::get<StreamSender>(w).offer(item);
        }
    }

    void handshake(const Frame& f) {
        if (!f.payload || !f.payload->is_object()) return;
        auto port = f.payload->find("proxy_port");
        if (port == f.payload->end()) return;
        std::uint64_t value;
        if (port->is_number_unsigned()) value = port->get<std::uint64_t>();
        else if (port->is_number_integer() && port->get<std::int64_t>() >= 0) value = port->get<std::int64_t>();
        else return;
        if (value > 65535) return;
        proxy_->set(static_cast<std::uint16_t>(value));
        auto pid = f.payload->find("pid");
        const std::string shown = pid == f.payload->end() ? "None" : fmt::format("Some({})", json_text(*pid));
        logs::ipc().info("sidecar handshake: proxy_port={} (pid={})", value, shown);
    }

    std::shared_ptr<RouterChannel> queue_;
    std::shared_ptr<ProxyState> proxy_;
    std::unordered_map<std::string, Waiter> pending_;
    std::shared_ptr<WriterQueue> writer_;
    // Requests written from their callers' threads until the strand finds their answers, and the
    // writer those threads may use: shared with those threads under `early_mutex_`.
    std::mutex early_mutex_;
    std::unordered_map<std::string, ReplySender> early_;
    std::shared_ptr<WriterQueue> through_writer_;
    bool ended_ = false;
};

std::shared_ptr<Router> make_router(std::shared_ptr<RouterChannel> queue, std::shared_ptr<ProxyState> proxy) {
    return std::make_shared<Router>(std::move(queue), std::move(proxy));
}

void spawn_router(asio::strand<asio::any_io_executor> strand, std::shared_ptr<Router> router) {
    asio::co_spawn(
        strand, [router]() -> asio::awaitable<void> { co_await router->run(); }, asio::detached);
}

asio::awaitable<bool> RouterQueue::send_msg(RouterMsg msg) const {
    // Counted before it can be seen, so that no short road overtakes it.
    router->unhandled.fetch_add(1);
    // A send that finds room completes here, without a hop; a refused try leaves `msg` intact.
    if (ch->try_send(asio::error_code{}, std::move(msg))) co_return true;
    bool sent = false;
    if (ch->is_open()) {
        auto res_ec = co_await ch->async_send(asio::error_code{}, std::move(msg), use_tuple);
        sent = !std::get<0>(res_ec);
    }
    if (!sent) router->unhandled.fetch_sub(1);
    co_return sent;
}

asio::awaitable<bool> RouterQueue::send_register(MsgRegister msg) const {
    // Onto the strand: at once when this thread may run it there, else one hand-off.
    co_await asio::dispatch(asio::bind_executor(strand, asio::use_awaitable));
    if (strand.running_in_this_thread() && ch->is_open() && router->unhandled.load() == 0 && router->register_now(msg))
        co_return true;
    co_return co_await send_msg(std::move(msg));
}

bool RouterQueue::register_from_caller(MsgRegister& msg) const {
    // Like the strand's short road, only behind nothing the caller may have sent before (a writer
    // it attached, say): a message sent earlier by this thread is counted until it is handled.
    return ch->is_open() && router->unhandled.load() == 0 && router->register_from_caller(msg);
}

void RouterQueue::lead_for(ReplySlot& slot) const {
    if (strand.running_in_this_thread()) {
        // Never held on the strand: make sure the reader reads instead.
        router->lead_for_nobody();
        return;
    }
    router->lead_for(slot);
}

bool RouterQueue::park_reader(OutputLead& lead) const { return router->park_reader(lead); }

OutputLead::OutputLead(asio::any_io_executor ex, int f) : fd(f), watch(ex, f), wake(ex, 1) {}

OutputLead::~OutputLead() {
    if (watch.is_open()) watch.release();
    ::close(fd);
}

void OutputLead::need() {
    std::lock_guard lock(mutex);
    unpark_locked();
}

void OutputLead::drain() {
    std::lock_guard lock(mutex);
    draining = true;
    unpark_locked();
}

void OutputLead::stop() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    if (watch.is_open()) watch.release();  // its wait ends aborted
    wake.try_send(asio::error_code{}, true);
}

bool OutputLead::stopped() const {
    std::lock_guard lock(mutex);
    return stopping;
}

bool RouterQueue::answer_now(Frame& frame) const {
    return strand.running_in_this_thread() && ch->is_open() && router->unhandled.load() == 0 &&
           router->answer_now(frame);
}

}  // namespace ipc

#pragma once
// What the router shares with the supervisor: the router queue, its messages and the writer
// queue of one sidecar run. Commands use only ipc.hpp.
#include "ipc/frame.hpp"
#include "ipc/one_shot.hpp"
#include "ipc/types.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <variant>
#include <vector>

namespace ipc {

template <class T>
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, T)>;

// Closes a channel so that blocked senders and receivers wake with an error. Closing comes
// first: a sender that starts waiting between a cancel and a close would never be woken.
template <class Ch>
void shut_channel(Ch& ch) {
    ch.close();
    ch.cancel();
}

// The output pipe of one run. The run's reader task reads it; once the reader has nothing to wait
// for but answers to requests their callers wrote themselves, it parks (off the reactor, so that
// the pipe wakes no thread of its own), and one such caller may read the pipe from its own thread
// for its own answer: a lone call then costs one wake-up, as a bare pipe does. The lead's state
// changes under `mutex`; whoever holds the pipe (the active reader or the leading caller) alone
// touches `lines` and reads `fd`.
struct OutputLead {
    OutputLead(asio::any_io_executor ex, int fd);  // takes `fd`
    ~OutputLead();
    OutputLead(const OutputLead&) = delete;
    OutputLead& operator=(const OutputLead&) = delete;

    // The reader must read again: a call registered on the strand, a caller that could not lead.
    void need();
    // The child has ended: its reader reads to the end of the stream, parking no more.
    void drain();
    // The run stops: the reader ends. Strand only.
    void stop();
    bool stopped() const;

    const int fd;
    asio::posix::stream_descriptor watch;  // the reader's waits; assigned only while it is active
    LineSplitter lines;
    Channel<bool> wake;       // the parked reader's one wake-up
    bool handshaken = false;  // reader only: no parking before the run's handshake has been read

    mutable std::mutex mutex;
    std::deque<std::string> handed;  // lines a leading caller read but left to the reader
    bool parked = false;
    bool leading = false;  // only while parked
    bool draining = false;
    bool stopping = false;

    void unpark_locked() {
        if (!parked || leading) return;
        parked = false;
        wake.try_send(asio::error_code{}, true);
    }
};

// The input writer queue of one run (100 frames); the run's writer task is its only reader and
// the router its only sender. A writer that ends marks `ended` and reports with MsgWriterEnded;
// the router then answers every call whose frame never reached the pipe.
struct WriterQueue {
    WriterQueue(asio::any_io_executor ex, std::size_t capacity = 100) : ch(ex, capacity) {}
    Channel<Frame> ch;
    std::atomic<bool> ended{false};
    std::shared_ptr<OutputLead> lead;  // the run's output, when its reader may be spared
    // Set by the run's writer while it waits with nothing queued or unwritten: writes a request's
    // line straight to the pipe when the pipe takes all of it at once, saving the writer a turn;
    // false leaves the frame to the queue. A caller's thread may use it too, so it is set, used
    // and withdrawn under `through_mutex`; the run withdraws it before it closes the pipe.
    void offer_write_through(std::function<bool(const Frame&)> f) {
        std::lock_guard lock(through_mutex_);
        write_through_ = std::move(f);
    }
    void withdraw_write_through() { offer_write_through(nullptr); }
    // True when the idle writer's pipe took the whole line.
    bool write_through(const Frame& frame) {
        std::lock_guard lock(through_mutex_);
        return write_through_ && write_through_(frame);
    }

    // Queues a frame behind whatever the writer holds; refused (and left intact) when full or closed.
    bool try_queue(Frame& frame) {
        withdraw_write_through();  // the writer has a frame in hand until it waits again
        return ch.try_send(asio::error_code{}, std::move(frame));
    }

private:
    std::mutex through_mutex_;
    std::function<bool(const Frame&)> write_through_;
};

// The one-shot reply slot of a request: a result, an error, or "dropped without a result".
struct Dropped {};
using ReplyValue = std::variant<Dropped, Json, IpcError>;

// Filled once by the router, awaited once by the caller. The caller resumes as a continuation of
// the filling turn: on the same thread when it waits on that runtime, instead of waking another.
// A cancelled wait ends with Dropped.
using ReplySlot = one_shot::Slot<ReplyValue>;

// The item channel of a subscription. The channel has room for one more message than the 100
// items so that the end of the stream always fits behind them.
// A sidecar's item that finds the channel full waits for the receiver to take some (the frames
// behind it then wait in the pipe, and the sidecar's writes with them): a receiver that is only
// late, for a burst or a busy moment, loses nothing. Only one that took nothing for `patience`
// loses items, from then on at once, until it reads again.
struct ItemChannel {
    static constexpr std::size_t capacity = 100;
    static constexpr std::size_t low_water = capacity / 2;  // a waiting router is woken at this fill
    static constexpr std::chrono::milliseconds patience{1000};
    explicit ItemChannel(asio::any_io_executor ex) : ch(ex, capacity + 1), room(ex, 1) {}
    Channel<std::optional<StreamItem>> ch;  // nullopt marks the end
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> receiver_gone{false};
    bool ended = false;  // receiver side only
    // The router waits on `room` after setting `room_wanted`; the receiver signals once it has
    // taken the channel down to `low_water`, or when it goes.
    Channel<bool> room;
    std::atomic<bool> room_wanted{false};
    bool stalled = false;  // router side only: the receiver let the patience run out
    void taken() {
        if (queued.fetch_sub(1) - 1 <= low_water && room_wanted.exchange(false))
            room.try_send(asio::error_code{}, true);
    }
};

struct MsgRegister {
    std::variant<std::shared_ptr<ReplySlot>, std::shared_ptr<ItemChannel>> waiter;
    std::string id;
    Frame frame;
};
struct MsgIncoming {
    Frame frame;
};
// A line that could not be read as a frame but names a call: that call fails.
struct MsgUnreadable {
    std::string id;
    std::string error;  // the reader's error text
};
struct MsgAttachWriter {
    std::shared_ptr<WriterQueue> writer;
};
struct MsgWriterEnded {
    std::shared_ptr<WriterQueue> writer;
    std::vector<std::string> unwritten;  // ids of requests the writer took but could not write
};
struct MsgFailAll {
    IpcError error;
};
struct MsgClientFrame {
    std::string id;
    Json payload;
};
struct MsgClientEnd {
    std::string id;
};
struct MsgClientCancel {
    std::string id;
};
using RouterMsg = std::variant<MsgRegister, MsgIncoming, MsgUnreadable, MsgAttachWriter, MsgWriterEnded, MsgFailAll,
                               MsgClientFrame, MsgClientEnd, MsgClientCancel>;
using RouterChannel = Channel<RouterMsg>;

class Router;  // the owner of the pending calls and the writer, defined by the router implementation

// A sender of the router queue. The queue closes when the last holder lets it go (or on close()),
// and the router task then ends.
// The router, the run's reader and writer and every short road share one strand; the router's
// state is touched only there. A short road is taken only when every message sent before it has
// been handled, so it changes no order the queue would have kept.
struct RouterQueue {
    RouterQueue(std::shared_ptr<RouterChannel> c, asio::strand<asio::any_io_executor> s, std::shared_ptr<Router> r)
        : ch(std::move(c)), strand(s), executor(s), router(std::move(r)) {}
    ~RouterQueue() { close(); }
    RouterQueue(const RouterQueue&) = delete;
    RouterQueue& operator=(const RouterQueue&) = delete;

    // Waits for room; false when the queue is closed.
    template <class M>
    asio::awaitable<bool> send(M msg) const {
        // g++ 12 destroys an aggregate temporary inside a co_await expression twice: callers pass
        // named messages, and the conversion happens here on a named local.
        RouterMsg m(std::move(msg));
        co_return co_await send_msg(std::move(m));
    }
    asio::awaitable<bool> send_msg(RouterMsg msg) const;
    // A call's registration: on the strand and with nothing queued before it, the pending entry is
    // made and the frame handed to the writer in this turn; otherwise it goes through the queue.
    // False when the queue is closed.
    asio::awaitable<bool> send_register(MsgRegister msg) const;
    // A response to a waiting request handed over at once, when called on the strand with nothing
    // queued before it; false leaves the frame (intact) to send(), which also reports a closed queue.
    bool answer_now(Frame& frame) const;
    // A request written from the caller's own thread while the writer is idle, sparing the hop
    // onto the strand and back; false (the message intact) leaves it to send_register().
    bool register_from_caller(MsgRegister& msg) const;
    // After register_from_caller: reads the pipe on this thread until `slot` is filled, while the run's
    // reader is parked, for a few milliseconds at most; else makes sure the reader reads.
    void lead_for(ReplySlot& slot) const;
    // The reader parks when nothing but callers' own requests waits for an answer. Strand only.
    bool park_reader(OutputLead& lead) const;
    void close() const { shut_channel(*ch); }

    std::shared_ptr<RouterChannel> ch;
    asio::strand<asio::any_io_executor> strand;
    asio::any_io_executor executor;  // the strand; item channels are made on it
    std::shared_ptr<Router> router;
};

// The router task (src/ipc/router.cpp): made once per client, then run on the queue's strand.
std::shared_ptr<Router> make_router(std::shared_ptr<RouterChannel> queue, std::shared_ptr<ProxyState> proxy);
void spawn_router(asio::strand<asio::any_io_executor> strand, std::shared_ptr<Router> router);

// A fresh "req-"/"sub-" id: the prefix and a version-4 UUID from the OS secure random source.
std::string make_call_id(std::string_view prefix);

}  // namespace ipc

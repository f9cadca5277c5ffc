#pragma once
// A value handed once from one thread to one waiting coroutine.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ipc::one_shot {

// Where the waiter resumes when the value comes after it began to wait.
enum class Resume {
    // As a continuation on its own executor: on the filling thread when that thread runs that
    // executor, else queued there.
    on_waiter_executor,
    // On the filling thread, at once: for a waiter whose rest is short and a filler with nothing
    // else to hold up.
    on_filling_thread,
};

// Filled once (later fills are ignored), awaited once. A value filled before the wait began is
// handed over through the waiter's executor. A cancelled wait ends with T{}, and a later fill then
// finds nobody and is kept for no one.
template <class T>
class Slot : public std::enable_shared_from_this<Slot<T>> {
    static_assert(std::is_default_constructible_v<T>, "a cancelled wait ends with T{}");

public:
    explicit Slot(Resume resume = Resume::on_waiter_executor) : resume_(resume) {}

    void fill(T v) {
        std::unique_ptr<Waiting> w;
        {
            std::lock_guard lock(mutex_);
            if (filled_) return;
            filled_ = true;
            if (waiting_) w = std::move(waiting_);
            else value_ = std::move(v);
        }
        if (!w) return;
        if (resume_ == Resume::on_filling_thread) w->resume_here(std::move(v));
        else w->complete(std::move(v));
    }
    bool filled() {
        std::lock_guard lock(mutex_);
        return filled_;
    }
    // The value filled before any wait began, taken instead of waiting for it.
    std::optional<T> try_take() {
        std::lock_guard lock(mutex_);
        std::optional<T> out = std::move(value_);
        value_.reset();
        return out;
    }
    asio::awaitable<T> wait() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
            [self = this->shared_from_this()](auto handler) { self->start(std::move(handler)); }, asio::use_awaitable);
    }

private:
    struct Waiting {
        virtual ~Waiting() = default;
        virtual void complete(T v) = 0;     // through the waiter's executor
        virtual void resume_here(T v) = 0;  // on this thread
    };
    template <class Handler>
    struct WaitingFor final : Waiting {
        explicit WaitingFor(Handler h)
            : handler(std::move(h)),
              work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
        void complete(T v) override {
            auto ex = asio::prefer(asio::require(work, asio::execution::blocking.never),
                                   asio::execution::relationship.continuation);
            asio::execution::execute(
                ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
        }
        void resume_here(T v) override { std::move(handler)(std::move(v)); }
        Handler handler;
        std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                           asio::execution::outstanding_work.tracked))>
            work;
    };

    template <class Handler>
    void start(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = std::make_unique<WaitingFor<Handler>>(std::move(handler));
        if (slot.is_connected()) {
            slot.assign([weak = this->weak_from_this()](asio::cancellation_type) {
                if (auto self = weak.lock()) self->cancel();
            });
        }
        std::unique_lock lock(mutex_);
        if (value_) {
            T v = std::move(*value_);
            value_.reset();
            lock.unlock();
            w->complete(std::move(v));
            return;
        }
        waiting_ = std::move(w);
    }
    void cancel() {
        std::unique_ptr<Waiting> w;
        {
            std::lock_guard lock(mutex_);
            w = std::move(waiting_);
        }
        if (w) w->complete(T{});
    }

    const Resume resume_;
    std::mutex mutex_;
    bool filled_ = false;
    std::optional<T> value_;
    std::unique_ptr<Waiting> waiting_;
};

}  // namespace ipc::one_shot

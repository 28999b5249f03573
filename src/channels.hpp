#pragma once
// Single-producer single-consumer channels, the two float cells and the audio
// queue: the only things the threads share.
//
// A channel is bounded (capacity > 0) or unbounded (capacity 0). Sends never
// wait: on a full bounded channel the new item is dropped. A send fails once
// the receiver is gone; the receiver sees the channel closed once every sender
// is gone and the queue is empty. A send wakes the receiver only when it is
// waiting for an item: one that is busy finds the items when it next looks.

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tidelark {

enum class SendStatus { Sent, Full, Closed };
enum class RecvStatus { Received, Empty, Timeout, Closed };

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    std::size_t capacity;  // 0: unbounded
    std::size_t senders = 1;
    std::size_t waiting = 0;  // receivers blocked in recv or recv_for
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            swap(copy);
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Never waits. Drops the item when the channel is full or the receiver is gone.
    SendStatus try_send(T item) {
        if (!state_) return SendStatus::Closed;
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return SendStatus::Closed;
            if (state_->capacity != 0 && state_->items.size() >= state_->capacity) return SendStatus::Full;
            state_->items.push_back(std::move(item));
            wake = state_->waiting > 0;
        }
        if (wake) state_->ready.notify_one();
        return SendStatus::Sent;
    }

    // Never waits. Moves the items, in order, into the channel under one lock
    // and wakes the receiver at most once. Takes as many as a bounded channel
    // has room for; the items from the first one that found it full on are
    // left as they were. `status` is Sent when every item was taken, Full when
    // some were left, Closed (nothing taken) once the receiver is gone.
    struct Batch {
        std::size_t sent = 0;
        SendStatus status = SendStatus::Sent;
    };
    Batch try_send_all(std::span<T> items) {
        if (!state_) return {0, SendStatus::Closed};
        if (items.empty()) return {};
        Batch out;
        bool wake = false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return {0, SendStatus::Closed};
            out.sent = std::min(items.size(), room_locked());
            for (std::size_t i = 0; i < out.sent; ++i) state_->items.push_back(std::move(items[i]));
            wake = out.sent > 0 && state_->waiting > 0;
        }
        if (wake) state_->ready.notify_one();
        if (out.sent < items.size()) out.status = SendStatus::Full;
        return out;
    }

    // How many items a send now would find room for (the largest size_t for
    // an unbounded channel). As with full(), a single sender can count on it
    // until it sends again.
    std::size_t room() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return room_locked();
    }

    // Whether a send now would find a bounded channel full. The receiver only
    // takes items away, so with a single sender a false answer holds until this
    // sender sends again: the sender can tell in advance that an item will be
    // accepted.
    bool full() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->capacity != 0 && state_->items.size() >= state_->capacity;
    }

    // Gives up this sending end now (as the destructor would).
    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            --state_->senders;
        }
        state_->ready.notify_all();
        state_.reset();
    }

    void swap(Sender& other) noexcept { state_.swap(other.state_); }

private:
    std::size_t room_locked() const {
        if (state_->capacity == 0) return std::numeric_limits<std::size_t>::max();
        return state_->items.size() >= state_->capacity ? 0 : state_->capacity - state_->items.size();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Never waits. Empty when nothing is queued and a sender still exists.
    RecvStatus try_recv(T& out) {
        if (!state_) return RecvStatus::Closed;
        std::lock_guard lock(state_->mutex);
        return take_locked(out);
    }

    // Convenience form: nothing when empty or closed.
    std::optional<T> try_recv() {
        T item;
        if (try_recv(item) == RecvStatus::Received) return item;
        return std::nullopt;
    }

    // Waits until an item arrives or the channel is closed.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        ++state_->waiting;
        state_->ready.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        --state_->waiting;
        T item;
        if (take_locked(item) == RecvStatus::Received) return item;
        return std::nullopt;
    }

    // Waits at most `timeout` for an item.
    template <class Rep, class Period>
    RecvStatus recv_for(T& out, std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return RecvStatus::Closed;
        std::unique_lock lock(state_->mutex);
        ++state_->waiting;
        const bool ready = state_->ready.wait_for(
            lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
        --state_->waiting;
        if (!ready) return RecvStatus::Timeout;
        return take_locked(out);
    }

    // Closed: every sender is gone and nothing is queued.
    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->items.empty();
    }

    std::size_t size() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

    void release() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->items.clear();
        }
        state_.reset();
    }

private:
    RecvStatus take_locked(T& out) {
        if (!state_->items.empty()) {
            out = std::move(state_->items.front());
            state_->items.pop_front();
            return RecvStatus::Received;
        }
        return state_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

// capacity 0 makes an unbounded channel.
template <class T>
Channel<T> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

// A 32-bit float shared by relaxed atomic loads and stores of its bit pattern.
class FloatCell {
public:
    explicit FloatCell(float value = 0.0f) : bits_(std::bit_cast<std::uint32_t>(value)) {}
    float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
    void store(float value) { bits_.store(std::bit_cast<std::uint32_t>(value), std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> bits_;
};
using SharedFloat = std::shared_ptr<FloatCell>;

inline SharedFloat make_shared_float(float value) { return std::make_shared<FloatCell>(value); }

// Interleaved audio samples from the demodulation thread to the sound-card
// callback. A ring buffer: the producer grows it under the lock when needed; the
// consumer only copies out and advances, so it never allocates or frees.
class AudioQueue {
public:
    std::mutex mutex;

    // Producer side; call with `mutex` held.
    std::size_t size() const { return size_; }
    void push(float sample) {
        if (size_ == ring_.size()) grow();
        ring_[(head_ + size_) % ring_.size()] = sample;
        ++size_;
    }
    // Makes room for `extra` more samples so that the pushes that follow do not
    // allocate one by one.
    void reserve_more(std::size_t extra) {
        while (ring_.size() < size_ + extra) grow();
    }

    // Consumer side; call with `mutex` held. Copies the oldest samples into
    // `out` and zero-fills whatever the queue cannot supply. Returns the number
    // of queued samples copied.
    std::size_t pop_into(std::span<float> out) {
        std::size_t n = std::min(out.size(), size_);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = ring_[head_];
            head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
        }
        size_ -= n;
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), 0.0f);
        return n;
    }

private:
    void grow() {
        std::vector<float> bigger(std::max<std::size_t>(1024, ring_.size() * 2));
        for (std::size_t i = 0; i < size_; ++i) bigger[i] = ring_[(head_ + i) % ring_.size()];
        ring_ = std::move(bigger);
        head_ = 0;
    }

    std::vector<float> ring_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};
using SharedAudioQueue = std::shared_ptr<AudioQueue>;

}  // namespace tidelark

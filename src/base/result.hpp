/*
 * Lets a function return either its value or an error through one type. A function returns a plain
 * value or fail(e), and the matching converting constructor chooses the state; callers test ok()
 * before they read value() or error().
 */
#pragma once
// A small expected-like result type: errors cross module boundaries as values.

#include <utility>
#include <variant>

namespace tidelark {

template <class E>
struct Failure {
    E error;
};

// Decays E, so an lvalue error is copied into the Failure and no reference to a local escapes.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    // Building by index keeps success and failure apart even when T and E are the same type.
    Result(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Failure<F> failure) : storage_(std::in_place_index<1>, std::move(failure.error)) {}

    bool ok() const { return storage_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // std::get throws std::bad_variant_access when the result holds an error.
    T& value() & { return std::get<0>(storage_); }
    const T& value() const& { return std::get<0>(storage_); }
    T&& value() && { return std::get<0>(std::move(storage_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    E& error() & { return std::get<1>(storage_); }
    const E& error() const& { return std::get<1>(storage_); }
    E&& error() && { return std::get<1>(std::move(storage_)); }

private:
    std::variant<T, E> storage_;
};

struct Ok {};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(Ok) {}
    template <class F>
    Result(Failure<F> failure) : failed_(true), error_(std::move(failure.error)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Unchecked, unlike the primary template: after success this is the default-constructed E.
    E& error() & { return error_; }
    const E& error() const& { return error_; }

private:
    bool failed_ = false;
    E error_{};
};

}  // namespace tidelark

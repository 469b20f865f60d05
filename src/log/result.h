#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

// What went wrong, in the words the log and the status message show.
struct Failure {
    std::string text;
};

// Anything that can fail gives its result as a value: what it made, or why it could not. The
// error is a small type of the caller's choosing: by default the words, for the controller link
// the socket's error code, from which the link policy decides.
template <typename T, typename E = Failure>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return std::get<0>(state_); }
    T& value() & { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const E& error() const { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

// Done, or why not.
template <typename E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }

    const E& error() const { return *error_; }

private:
    std::optional<E> error_;
};

using Done = Result<void>;

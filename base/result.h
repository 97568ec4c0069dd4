#pragma once
// Errors are values at module edges: an operation that can fail in an expected
// way returns its value together with the error text.
#include <optional>
#include <string>
#include <utility>

namespace orvane {

template <class T>
class Result {
  public:
    static Result ok(T value) { return Result(std::move(value), {}); }
    static Result fail(std::string error) { return Result(std::nullopt, std::move(error)); }

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const T& value() const& { return *value_; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }
    const T& operator*() const& { return *value_; }
    const std::string& error() const { return error_; }

  private:
    Result(std::optional<T> v, std::string e) : value_(std::move(v)), error_(std::move(e)) {}
    std::optional<T> value_;
    std::string error_;
};

// For operations with nothing to return: an empty text means success.
struct Status {
    std::string error;
    static Status ok() { return {}; }
    static Status fail(std::string e) { return {std::move(e)}; }
    bool is_ok() const { return error.empty(); }
    explicit operator bool() const { return is_ok(); }
};

}  // namespace orvane

#pragma once
// Errors are values: an empty Error means success. A fixed error (a sentinel made once with
// NewError) is recognised by identity through any depth of wrapping with Is().
#include <memory>
#include <string>
#include <string_view>

namespace ht {

class Error {
 public:
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }
  // The full text, wrapping contexts included ("context: cause").
  const std::string& message() const;
  // The error this one wraps, or an empty Error.
  Error Unwrap() const;

  friend Error NewError(std::string msg);
  friend Error WrapMsg(const Error& cause, std::string fullMessage);
  friend bool Is(const Error& err, const Error& target);

 private:
  struct Node {
    std::string msg;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A new error with a fixed message. Keep sentinels as namespace-scope objects and compare with Is.
[[nodiscard]] Error NewError(std::string msg);
// Wraps cause with a message that already contains the cause's text where it belongs
// (the form of "read: %w"); cause stays recognisable through Is.
[[nodiscard]] Error WrapMsg(const Error& cause, std::string fullMessage);
// "context: cause", cause kept recognisable.
[[nodiscard]] Error Wrap(const Error& cause, std::string_view context);
// True when err is target or wraps it at any depth.
[[nodiscard]] bool Is(const Error& err, const Error& target);

}  // namespace ht

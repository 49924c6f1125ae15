// Errors as values: a message, an optional wrapped cause, and an optional typed detail.
// A wrapped error keeps its causes recognisable by identity (`is`) and by type (`as`).
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace inkfold {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message);

  // A distinguished error: created once, compared by identity with `is`.
  static Error sentinel(std::string message) { return Error(std::move(message)); }

  // "prefix: cause" with `cause` kept as the wrapped error.
  static Error wrap(std::string_view prefix, const Error& cause);
  // An error whose whole text is `message` and whose wrapped cause is `cause`
  // (for texts where the cause does not stand at the end, such as "x: %w: %s").
  static Error withCause(std::string message, const Error& cause);

  // An error carrying a typed detail, found again with `as<T>()` through any wrapping.
  template <class T>
  static Error typed(std::string message, T detail) {
    Error e(std::move(message));
    e.node_->detail = std::move(detail);
    return e;
  }
  template <class T>
  static Error typedWithCause(std::string message, T detail, const Error& cause) {
    Error e = withCause(std::move(message), cause);
    std::const_pointer_cast<Node>(e.node_)->detail = std::move(detail);
    return e;
  }

  const std::string& message() const { return node_->message; }
  const char* what() const { return node_->message.c_str(); }

  // True when this error or any error it wraps is `target` itself.
  bool is(const Error& target) const;

  // The first typed detail of type T in the chain, or nullptr.
  template <class T>
  const T* as() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* d = std::any_cast<T>(&n->detail)) return d;
    }
    return nullptr;
  }

  // The directly wrapped error, if any.
  std::optional<Error> unwrap() const;

  // Identity comparison (same error object).
  bool operator==(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any detail;
  };
  explicit Error(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(const Error& e) { return std::unexpected(e); }
inline std::unexpected<Error> failWrap(std::string_view prefix, const Error& cause) {
  return std::unexpected(Error::wrap(prefix, cause));
}

// Go-style %q quoting: double quotes, backslash escapes for quotes, backslashes and control
// characters; invalid UTF-8 bytes as \x.. escapes.
std::string quote(std::string_view text);

}  // namespace inkfold

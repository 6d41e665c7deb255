// Errors as values.
//
// `Error` is a small, copyable, immutable handle; an empty handle means
// success. Kinds:
//   * sentinels  — fixed text, compared by identity (errors::New);
//   * wraps      — made by Errorf("... %w ...", cause); the text of the cause is
//                  inserted and the result matches the cause;
//   * joins      — errors::Join; texts separated by line feeds, matches each;
//   * typed      — errors::Make(T{...}) for a struct T with `std::string
//                  Message() const`; found again with errors::As<T>. T may
//                  define `bool Is(const Error& target) const` (own matching
//                  rule) and `Error Unwrap() const` (its cause).
// Code never parses error texts; texts are for people, peers and tests.
//
// Thread-safety: an Error may be copied and read from any thread.
#pragma once

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace kovra {

class Error;

namespace errors::internal {

// The node behind a non-empty Error. Implementations are immutable.
class Node {
 public:
  virtual ~Node() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps (one for a wrap, many for a join).
  virtual std::vector<Error> Causes() const;
  // An extra matching rule besides identity; false by default.
  virtual bool Matches(const Error& target) const;
  // For typed errors: the address of the payload when its type is `type`.
  virtual const void* Payload(const std::type_info& type) const;
};

}  // namespace errors::internal

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const errors::internal::Node> node) : node_(std::move(node)) {}

  // True when this is a failure.
  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  // The text; "" for success. Named like Go's Error() for readability at call sites.
  std::string Message() const { return node_ ? node_->Message() : std::string(); }

  // Identity comparison (same node), not text comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  const errors::internal::Node* Node() const { return node_.get(); }

  // Spelled-out way to drop an error on purpose.
  void Ignore() const {}

 private:
  std::shared_ptr<const errors::internal::Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Builds the unexpected side of a Result: `return fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

namespace errors {

// Drops a Result's failure on purpose, as Error::Ignore does for an Error.
template <typename T>
void Ignore(const Result<T>& /*dropped*/) {}

// A new sentinel with fixed text; each call makes a distinct identity.
Error New(std::string text);

// Joins the non-empty errors; empty when all are empty. A single non-empty
// error is returned as a join of one (it still matches that error).
Error Join(const std::vector<Error>& errs);
template <typename... E>
Error Join(const Error& first, const E&... rest) {
  return Join(std::vector<Error>{first, rest...});
}

// True when err is target, or any error err wraps or joins is, or a typed
// error along the way says it matches target.
bool Is(const Error& err, const Error& target);

// The direct causes of err (empty for sentinels and success).
std::vector<Error> Unwrap(const Error& err);

namespace internal {
template <typename T>
concept HasIs = requires(const T& t, const Error& e) {
  { t.Is(e) } -> std::convertible_to<bool>;
};
template <typename T>
concept HasUnwrap = requires(const T& t) {
  { t.Unwrap() } -> std::convertible_to<Error>;
};

template <typename T>
class TypedNode final : public Node {
 public:
  explicit TypedNode(T value) : value_(std::move(value)) {}
  std::string Message() const override { return value_.Message(); }
  std::vector<Error> Causes() const override {
    if constexpr (HasUnwrap<T>) {
      Error cause = value_.Unwrap();
      if (cause) return {cause};
    }
    return {};
  }
  bool Matches(const Error& target) const override {
    if constexpr (HasIs<T>) {
      return value_.Is(target);
    } else {
      (void)target;
      return false;
    }
  }
  const void* Payload(const std::type_info& type) const override {
    return type == typeid(T) ? &value_ : nullptr;
  }

 private:
  T value_;
};

const void* FindPayload(const Error& err, const std::type_info& type);
}  // namespace internal

// Makes a typed error from a struct with `std::string Message() const`.
template <typename T>
Error Make(T value) {
  return Error(std::make_shared<const internal::TypedNode<std::decay_t<T>>>(std::move(value)));
}

// The first typed error of type T along the wrap/join tree (depth first, in
// order), or nullptr. The pointer lives as long as `err` (or a copy of it).
template <typename T>
const T* As(const Error& err) {
  return static_cast<const T*>(internal::FindPayload(err, typeid(T)));
}

// Keeps the first failure of a sequence and every later one for the joined
// report; the first recorded failure is never replaced.
class Collector {
 public:
  void Add(Error err) {
    if (err) errs_.push_back(std::move(err));
  }
  bool empty() const { return errs_.empty(); }
  Error First() const { return errs_.empty() ? Error() : errs_.front(); }
  // One failure per line; matches each. Empty when nothing failed.
  Error Joined() const { return errs_.size() == 1 ? errs_.front() : Join(errs_); }

 private:
  std::vector<Error> errs_;
};

}  // namespace errors

// A failure reported by the operating system, carrying its code. It matches
// the standard errors (os::ErrNotExist, os::ErrPermission, ...) that its code
// stands for, so callers never look at codes.
struct SystemError {
  enum class Domain { Errno, Win32, HResult };
  Domain CodeDomain = Domain::Errno;
  long Code = 0;
  std::string Op;    // what was attempted, e.g. "open"; may be empty
  std::string Text;  // the system's own text for the code

  std::string Message() const { return Op.empty() ? Text : Op + ": " + Text; }
  bool Is(const Error& target) const;
};

// Builds a SystemError from errno (POSIX, also used by the C runtime on Windows).
Error ErrnoError(int code, std::string op = {});
// Builds a SystemError from a Win32 error code (GetLastError). Its text is
// the system message where the platform can give one.
Error Win32Error(unsigned long code, std::string op = {});
// Builds a SystemError from an HRESULT (COM-style results, the pseudo-console
// calls). An HRESULT that carries a Win32 code matches as that code does.
Error HresultError(long hr, std::string op = {});

// The standard errors of the base library, in the namespaces callers expect.
namespace io {
inline const Error ErrEOF = errors::New("EOF");
inline const Error ErrUnexpectedEOF = errors::New("unexpected EOF");
inline const Error ErrClosedPipe = errors::New("io: read/write on closed pipe");
inline const Error ErrShortWrite = errors::New("short write");
}  // namespace io

namespace os {
inline const Error ErrNotExist = errors::New("file does not exist");
inline const Error ErrExist = errors::New("file already exists");
inline const Error ErrPermission = errors::New("permission denied");
inline const Error ErrInvalid = errors::New("invalid argument");
inline const Error ErrDeadlineExceeded = errors::New("i/o timeout");
}  // namespace os

namespace net {
inline const Error ErrClosed = errors::New("use of closed network connection");
}  // namespace net

namespace context {
inline const Error ErrCanceled = errors::New("context canceled");
inline const Error ErrDeadlineExceeded = errors::New("context deadline exceeded");
}  // namespace context

}  // namespace kovra

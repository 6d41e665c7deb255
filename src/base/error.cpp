/*
 * Implements the non-template half of error handling: sentinel and join nodes, the recursive walks
 * behind errors::Is and errors::As, and SystemError. SystemError turns errno, Win32 and HRESULT
 * codes into readable text and into matches against the standard os sentinels. Is and FindPayload
 * both search the error tree depth first. Each checks a node before its causes, takes causes in
 * order, and stops at the shared MaxDepth bound. The builders fix each SystemError's text once at
 * construction, so later Message calls never ask the operating system again.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kovra {

namespace errors::internal {

// Defaults for nodes without causes, matching rule or payload. Sentinels rely on all three, so a
// sentinel matches only by identity.
std::vector<Error> Node::Causes() const { return {}; }
bool Node::Matches(const Error&) const { return false; }
const void* Node::Payload(const std::type_info&) const { return nullptr; }

namespace {

// Identity comes from the node allocated by each New call, so two sentinels with equal text never
// compare equal.
class SentinelNode final : public Node {
 public:
  explicit SentinelNode(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

class JoinNode final : public Node {
 public:
  explicit JoinNode(std::vector<Error> errs) : errs_(std::move(errs)) {}
  // Puts each cause's text on its own line with no trailing line feed; causes "a", "b", "c" give
  // "a\nb\nc".
  std::string Message() const override {
    std::string out;
    for (std::size_t i = 0; i < errs_.size(); ++i) {
      if (i) out += '\n';
      out += errs_[i].Message();
    }
    return out;
  }
  // Returns the cause handles in the order they were given to Join; IsAt and FindAt walk them in
  // that order.
  std::vector<Error> Causes() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

// Error trees are shallow in practice; the bound only stops a pathological
// (or cyclic through custom unwrap) chain from exhausting the stack.
constexpr int MaxDepth = 256;

// Checks each node in a fixed order: identity first, then the node's own Matches rule, then each
// cause recursively. The first hit wins. An empty err never matches here; errors::Is handles an
// empty target before calling this.
bool IsAt(const Error& err, const Error& target, int depth) {
  if (!err || depth > MaxDepth) return false;
  if (err == target) return true;
  if (err.Node()->Matches(target)) return true;
  for (const Error& cause : err.Node()->Causes()) {
    if (IsAt(cause, target, depth + 1)) return true;
  }
  return false;
}

// Preorder search: a payload on the node itself wins over any in its causes, and earlier causes
// win over later ones. This is what makes As return the first typed error along the tree.
const void* FindAt(const Error& err, const std::type_info& type, int depth) {
  if (!err || depth > MaxDepth) return nullptr;
  if (const void* p = err.Node()->Payload(type)) return p;
  for (const Error& cause : err.Node()->Causes()) {
    if (const void* p = FindAt(cause, type, depth + 1)) return p;
  }
  return nullptr;
}

}  // namespace

const void* FindPayload(const Error& err, const std::type_info& type) { return FindAt(err, type, 0); }

}  // namespace errors::internal

namespace errors {

Error New(std::string text) { return Error(std::make_shared<const internal::SentinelNode>(std::move(text))); }

// Drops empty handles first. A single survivor is still wrapped in a JoinNode, so the result is a
// new identity that matches the survivor through Causes.
Error Join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const Error& e : errs) {
    if (e) kept.push_back(e);
  }
  if (kept.empty()) return Error();
  return Error(std::make_shared<const internal::JoinNode>(std::move(kept)));
}

// An empty target matches only an empty err, so Is(Error(), Error()) is true and Is(failure,
// Error()) is false.
bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  return internal::IsAt(err, target, 0);
}

std::vector<Error> Unwrap(const Error& err) { return err ? err.Node()->Causes() : std::vector<Error>{}; }

}  // namespace errors

namespace {

// Several codes can map to one sentinel, as EEXIST and ENOTEMPTY both do to os::ErrExist. Unlisted
// codes match no sentinel.
bool ErrnoMatches(long code, const Error& target) {
  switch (code) {
    case ENOENT:
      return target == os::ErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return target == os::ErrExist;
    case EACCES:
    case EPERM:
      return target == os::ErrPermission;
    case EINVAL:
      return target == os::ErrInvalid;
    case ETIMEDOUT:
      return target == os::ErrDeadlineExceeded;
    default:
      return false;
  }
}

bool Win32Matches(long code, const Error& target) {
  switch (code) {
    case 2:     // ERROR_FILE_NOT_FOUND
    case 3:     // ERROR_PATH_NOT_FOUND
    case 15:    // ERROR_INVALID_DRIVE
    case 53:    // ERROR_BAD_NETPATH
    case 67:    // ERROR_BAD_NET_NAME
    case 161:   // ERROR_BAD_PATHNAME
      return target == os::ErrNotExist;
    case 80:   // ERROR_FILE_EXISTS
    case 183:  // ERROR_ALREADY_EXISTS
    case 145:  // ERROR_DIR_NOT_EMPTY
      return target == os::ErrExist;
    case 5:  // ERROR_ACCESS_DENIED
      return target == os::ErrPermission;
    case 87:  // ERROR_INVALID_PARAMETER
      return target == os::ErrInvalid;
    case 1460:  // ERROR_TIMEOUT
      return target == os::ErrDeadlineExceeded;
    default:
      return false;
  }
}

std::string ErrnoText(int code) {
#ifdef _WIN32
  return std::strerror(code);
#else
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : "errno " + std::to_string(code);
#endif
}

// Asks for US English first and then the system's default language. The wide text is converted to
// UTF-8, the system buffer is freed, and trailing line breaks, spaces and periods are stripped.
// Off Windows, or when no text comes back, the result is "Windows error N".
std::string Win32Text(unsigned long code) {
#ifdef _WIN32
  wchar_t* wide = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  if (n == 0) {
    n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  }
  std::string out;
  if (n != 0 && wide) {
    // The first call only measures the UTF-8 length; the second fills a buffer of exactly that
    // size.
    int len = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (len > 0) {
      out.resize(static_cast<std::size_t>(len));
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    }
    LocalFree(wide);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  if (!out.empty()) return out;
#endif
  return "Windows error " + std::to_string(code);
}

}  // namespace

// Dispatches on the domain because the same numeric code is read through a different table in each
// domain.
bool SystemError::Is(const Error& target) const {
  switch (CodeDomain) {
    case Domain::Errno:
      return ErrnoMatches(Code, target);
    case Domain::Win32:
      return Win32Matches(Code, target);
    case Domain::HResult: {
      // HRESULT_FROM_WIN32 results (facility 7) carry a Win32 code.
      const unsigned long hr = static_cast<unsigned long>(Code);
      // An HRESULT whose top 16 bits are 0x8007 and whose low 16 bits are 5 is matched as Win32
      // code 5. Any other HRESULT matches nothing.
      if ((hr & 0xFFFF0000UL) == 0x80070000UL) return Win32Matches(static_cast<long>(hr & 0xFFFF), target);
      return false;
    }
  }
  return false;
}

Error ErrnoError(int code, std::string op) {
  return errors::Make(SystemError{SystemError::Domain::Errno, code, std::move(op), ErrnoText(code)});
}

Error Win32Error(unsigned long code, std::string op) {
  return errors::Make(
      SystemError{SystemError::Domain::Win32, static_cast<long>(code), std::move(op), Win32Text(code)});
}

// Win32Text's fallback prefix marks a code with no system message. Such an HRESULT is shown as
// "HRESULT 0x" plus eight uppercase hex digits; the mask keeps 32 bits where long is wider, so
// -2147024891 prints as HRESULT 0x80070005.
Error HresultError(long hr, std::string op) {
  std::string text = Win32Text(static_cast<unsigned long>(hr));
  if (text.rfind("Windows error ", 0) == 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08lX", static_cast<unsigned long>(hr) & 0xFFFFFFFFUL);
    text = std::string("HRESULT 0x") + hex;
  }
  return errors::Make(SystemError{SystemError::Domain::HResult, hr, std::move(op), std::move(text)});
}

}  // namespace kovra

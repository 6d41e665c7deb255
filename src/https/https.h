// An HTTPS client for small, careful downloads: one GET at a time with the
// caller's headers, a deadline that covers the whole exchange including the
// body, redirects handed back as responses (never followed), bodies delivered
// exactly as sent (nothing is decompressed, nothing is asked to be), and a
// streamed body with a byte cap, so a large file never sits in memory.
//
// Windows: WinHTTP (redirect policy "never", no decompression option set),
// trusting the system's certificate store. POSIX: libcurl (https only,
// FOLLOWLOCATION off, no Accept-Encoding), trusting libcurl's system CA
// bundle. It is a package of its own (kovra_https), apart from kovra_platform,
// so that only the programs that download link libcurl / WinHTTP.
//
// Errors: a transport failure names the request ("https: GET <url>: ...");
// the end of the deadline or of the caller's context matches
// context::ErrDeadlineExceeded or context::ErrCanceled; a body that ends
// before its declared Content-Length matches io::ErrUnexpectedEOF; a body
// longer than the cap gives its first `cap` bytes and then ErrBodyTooLarge.
//
// Thread-safety: a Client may be shared by threads (each get() is its own
// exchange). A Response belongs to one reader; close() may be called from
// another thread at any moment: a read in progress then ends with an error
// matching net::ErrClosed (as does every later read), and the transfer is
// freed by whichever of the two calls finishes last. The end of the deadline
// may fire on a timer's thread while the response is closed and destroyed;
// what it reaches is kept alive by itself. Destroying a Response must wait
// until every call on it has returned.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace kovra::https {

// The body went past the request's cap; the first `cap` bytes were given.
inline const Error ErrBodyTooLarge = errors::New("https: response body is larger than its cap");
// The URL is not an absolute https URL the client can send.
inline const Error ErrBadURL = errors::New("https: URL is not an absolute https URL");

struct Header {
  std::string Name;
  std::string Value;
};

struct Request {
  std::string Url;              // absolute https URL
  std::vector<Header> Headers;  // sent as given, in this order
  Duration Timeout{};           // the whole exchange, body included; zero: the context's deadline only
  std::int64_t MaxBodyBytes = 0;  // the cap on the body; must be positive
};

struct ClientOptions {
  // A PEM file of trust anchors used instead of the system's store. Only
  // tests set it, to trust a throw-away CA; POSIX only (on Windows the test
  // adds its CA to the Root store instead). An unreadable file fails the
  // request.
  std::string CaFile;
};

namespace internal {
struct ResponseState;
}

// A response whose headers have arrived; its body is read as a stream.
class Response final : public io::ReadCloser {
 public:
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  // The status code (a redirect is an ordinary response: 301, 302, ...).
  int Status() const;
  // The declared Content-Length, when the response had one.
  std::optional<std::int64_t> ContentLength() const;
  // The value of the first header with this name (compared without regard to
  // case), untrimmed; nothing when absent.
  std::optional<std::string> Header(std::string_view name) const;

  // io::Reader: at least one byte, or io::ErrEOF at the end of a body that
  // arrived whole. Bounded by the request's deadline.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  // Ends the exchange (an unread body is dropped); a read running on
  // another thread ends with net::ErrClosed. Idempotent.
  Error Close() override;

  explicit Response(std::unique_ptr<internal::ResponseState> s);

 private:
  std::unique_ptr<internal::ResponseState> s_;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Sends a GET and waits, bounded by ctx and request.timeout, until the
  // response's headers have arrived. The same deadline keeps bounding the
  // body reads of the response.
  Result<std::unique_ptr<Response>> Get(const Context& ctx, const Request& request) const;

  const ClientOptions& Options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace kovra::https

// URLs as our peers read them: the update channel's origin and download
// addresses, and the address the operator asks the Chrome diagnosis to open.
//
// The parser follows the generic syntax of RFC 3986 with the reading rules of
// the platform those peers were first written for: the scheme is
// lower-cased, the host (with any port) and the path are percent-decoded, a
// host may contain only the characters a registered name, an IP literal or a
// port may hold, and control characters anywhere refuse the whole text.
// Nothing here resolves names or touches the network.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kovra::url {

struct URL {
  std::string Scheme;     // lower case; empty for a relative reference
  std::string Opaque;     // the rest of "scheme:rest" when rest does not begin with "/"
  bool HasUser = false;   // an "@" introduced user information (even an empty one)
  std::string User;       // decoded user information
  std::string Host;       // decoded host, with ":port" when one was written
  std::string Path;       // decoded path
  std::string RawPath;    // the path as written, kept only when it differs from escape(Path)
  bool ForceQuery = false;  // the text held a "?" with nothing after it
  std::string RawQuery;   // the query as written, without "?"
  bool HasFragment = false;  // the text held a "#"
  std::string Fragment;   // decoded fragment

  // The path as it goes on the wire: RawPath when it is a valid spelling of
  // Path, else Path with the characters a path may not hold escaped.
  std::string EscapedPath() const;
  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The whole reference in its written form.
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Errors name the fault
// ("invalid port \":x\" after host", "invalid URL escape \"%zz\"", ...).
Result<URL> ParseURL(std::string_view raw);

// Resolves a relative path reference (no scheme, host, query or fragment)
// against base: the base path up to its last "/" followed by ref, with "." and
// ".." segments removed (RFC 3986 section 5.2).
URL ResolvePathReference(const URL& base, std::string_view ref);

// True when the decoded path holds a "." or ".." segment (an escaped dot
// counts, since URL.Path is decoded).
bool HasDotSegment(std::string_view path);

}  // namespace kovra::url

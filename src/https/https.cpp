// The portable part of the HTTPS client; each half (curl.cpp, winhttp.cpp)
// brings the transfer itself.
#include "https/internal/https.h"

#include "base/format.h"
#include "base/strings.h"

namespace kovra::https {

namespace internal {

Error checkRequest(const Request& request) {
  if (!request.url.starts_with("https://") || request.url.find_first_of(" \r\n\t") != std::string::npos) {
    return errorf("%w: %q", ErrBadURL, request.url);
  }
  if (request.maxBodyBytes <= 0) return errorf("https: GET %s: a body cap is required", request.url);
  return Error();
}

Error checkHeader(const std::string& url, const Header& header) {
  if (header.name.find_first_of(":\r\n") != std::string::npos || header.value.find_first_of("\r\n") != std::string::npos) {
    return errorf("https: GET %s: header %q is not valid", url, header.name);
  }
  return Error();
}

std::optional<Header> parseHeaderLine(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return Header{std::string(strings::trimSpace(line.substr(0, colon))), std::string(value)};
}

}  // namespace internal

std::optional<std::int64_t> Response::contentLength() const {
  auto v = header("Content-Length");
  if (!v) return std::nullopt;
  std::string_view t = strings::trimSpace(*v);
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : internal::headersOf(*s_)) {
    if (strings::equalFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

}  // namespace kovra::https

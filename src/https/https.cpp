// The portable part of the HTTPS client; each half (curl.cpp, winhttp.cpp)
// brings the transfer itself.
#include "https/internal/https.h"

#include "base/format.h"
#include "base/strings.h"

namespace kovra::https {

namespace internal {

Error CheckRequest(const Request& request) {
  if (!request.Url.starts_with("https://") || request.Url.find_first_of(" \r\n\t") != std::string::npos) {
    return Errorf("%w: %q", ErrBadURL, request.Url);
  }
  if (request.MaxBodyBytes <= 0) return Errorf("https: GET %s: a body cap is required", request.Url);
  return Error();
}

Error CheckHeader(const std::string& url, const Header& header) {
  if (header.Name.find_first_of(":\r\n") != std::string::npos || header.Value.find_first_of("\r\n") != std::string::npos) {
    return Errorf("https: GET %s: header %q is not valid", url, header.Name);
  }
  return Error();
}

std::optional<Header> ParseHeaderLine(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return Header{std::string(strings::TrimSpace(line.substr(0, colon))), std::string(value)};
}

}  // namespace internal

std::optional<std::int64_t> Response::ContentLength() const {
  auto v = Header("Content-Length");
  if (!v) return std::nullopt;
  std::string_view t = strings::TrimSpace(*v);
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& h : internal::HeadersOf(*s_)) {
    if (strings::EqualFold(h.Name, name)) return h.Value;
  }
  return std::nullopt;
}

}  // namespace kovra::https

// Local test sites for the browser diagnosis (sites.py, Python's standard
// library, the openssl command and certutil), native only.
//
// start() makes a temporary folder under $TMPDIR (else /tmp) holding a
// throw-away CA, a leaf for 127.0.0.1 and localhost, and home(): a HOME whose
// user NSS database (home()/.pki/nssdb) trusts the CA, which is all the
// browser needs to accept the HTTPS sites with its fixed command line. Give
// the browser that HOME (setenv("HOME", home()) before launching it). The
// pages are served on 127.0.0.1 over plain HTTP and HTTPS (ephemeral ports);
// closedPort() is held bound and never listens, so a connection to it is
// refused at once. Starting takes about 0.15 s; the destructor ends the server
// (a bounded wait, then a kill) and removes the folder. The server also ends
// by itself after 15 minutes, so a lost test leaves nothing behind.
//
// Build: add sites.cpp to the target's sources and define
// KOVRA_SITES_SCRIPT="${CMAKE_SOURCE_DIR}/tests/chromediag/sites.py".
//
// Pages (paths for url()); what one load of each does:
//   kClean      200, nothing else
//   kConsole    200; three console errors (console.error twice,
//               console.assert(false) once); two uncaught exceptions, a
//               TypeError then a ReferenceError
//   kSubFail    200; a script answering 404, an image answering 404, and an
//               image from closedPort() (net::ERR_CONNECTION_REFUSED)
//   kRedirect   301 -> /redirect/2, 302 -> kLanded (200)
//   kStall      200 document whose one image never arrives (its headers come
//               with a length, its body never): the page never finishes
//               loading (ReadyState stays "interactive")
//   kStallDoc   200 document without a length whose connection stays open
//               after the first part (ReadyState stays "loading")
//   status(n)   an HTML document answering n (404, 500, ...)
//   kPopups     200; once loaded it calls window.open twice (kClean,
//               kLanded; a headless browser blocks both, as no user gesture
//               came) and then sends the top frame to kElsewhere
//   kHuge       200, an 8 MiB HTML document with a length; huge(n) is n MiB
//               (1 to 64)
//   kDownload   an attachment (Content-Disposition: attachment,
//               "kovra-download.bin"), not a page; "?via=..." is ignored
//   kDownloadAnchor  200; once loaded a script clicks an anchor with a
//               download attribute to kDownload ("?via=anchor")
//   kDownloadPopup   200; once loaded it opens kDownload ("?via=popup") in
//               a popup
//   kLanded, kElsewhere   200 plain pages
// Every page body carries the text "kovra-site-<name>" (for kHuge: "huge",
// status(n): "status-<n>"); any other path answers 404 text.
#pragma once

#ifndef _WIN32
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::testsupport {
class Process;
}

namespace kovra::chromediag::testing {

inline constexpr std::string_view kClean = "/clean";
inline constexpr std::string_view kConsole = "/console";
inline constexpr std::string_view kSubFail = "/subfail";
inline constexpr std::string_view kRedirect = "/redirect";
inline constexpr std::string_view kLanded = "/landed";
inline constexpr std::string_view kStall = "/stall";
inline constexpr std::string_view kStallDoc = "/stall-doc";
inline constexpr std::string_view kPopups = "/popups";
inline constexpr std::string_view kElsewhere = "/elsewhere";
inline constexpr std::string_view kHuge = "/huge";
inline constexpr std::string_view kDownload = "/download/file";
inline constexpr std::string_view kDownloadAnchor = "/download/anchor";
inline constexpr std::string_view kDownloadPopup = "/download/popup";
std::string status(int code);  // "/status/<code>"
std::string huge(int mib);     // "/huge/<mib>"

class Sites {
 public:
  Sites() = default;
  ~Sites();
  Sites(const Sites&) = delete;
  Sites& operator=(const Sites&) = delete;

  // Empty on success, else why there are no sites.
  std::string start();

  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  int closedPort() const { return closedPort_; }
  // "http://127.0.0.1:<httpPort><path>", or https on httpsPort; host may be
  // "localhost" too (the leaf names both).
  std::string url(std::string_view path, bool https = false, std::string_view host = "127.0.0.1") const;
  std::string httpsUrl(std::string_view path) const { return url(path, true); }
  // An address nothing listens on: "http://127.0.0.1:<closedPort><path>".
  std::string closedUrl(std::string_view path = "/") const;

  // The HOME whose NSS database trusts the CA (writable by this process's
  // user; see handTo()).
  const std::string& home() const { return home_; }
  // The CA certificate (PEM), for a TLS client of the test's own.
  const std::string& caFile() const { return caFile_; }
  // Every request served so far, in order: "http /path" or "https /path"
  // (the query kept).
  std::vector<std::string> requests() const;

  // For a test that runs as root and starts the browser as another user:
  // gives home() to that user. Empty on success, else why not.
  std::string handTo(unsigned uid, unsigned gid) const;

 private:
  int httpPort_ = 0;
  int httpsPort_ = 0;
  int closedPort_ = 0;
  std::unique_ptr<testsupport::Process> server_;
  std::string dir_;
  std::string home_;
  std::string caFile_;
};

}  // namespace kovra::chromediag::testing
#endif

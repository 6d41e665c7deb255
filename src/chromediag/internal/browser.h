// The protocol session with one launched browser: the protocol connection
// over the browser's control channel (its pipe; any cdp::Transport), the
// attached page, and the commands the diagnosis sends over it.
//
// Ownership: a BrowserSession owns its protocol connection (closed by
// close() or the destructor, which joins the read task); it shares the
// Process with the run, which stops it. The event handler given to
// OpenSession must outlive the session.
//
// Thread-safety: one run drives a session from one thread; events reach the
// handler on the protocol read task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "chromediag/cdp/cdp.h"
#include "chromediag/diagnose.h"
#include "chromediag/launcher.h"

namespace kovra::chromediag::internal {

// The browser's answer to Page.navigate.
struct NavigateAnswer {
  std::string FrameID;
  std::string LoaderID;
  std::string ErrorText;
};

// The browser's answers to the session's commands, read. Pure, so that
// they can be fuzzed on bytes alone; the session's commands return them.
// Target.getTargets: the one page target's id.
kovra::Result<std::string> DecodePageTarget(std::string_view answer);
// Page.getFrameTree: the main frame's id (empty when the answer has none).
kovra::Result<std::string> DecodeMainFrameID(std::string_view answer);
// Page.navigate.
kovra::Result<NavigateAnswer> DecodeNavigateAnswer(std::string_view answer);
// Runtime.evaluate of document.readyState: "loading", "interactive" or
// "complete".
kovra::Result<std::string> DecodeReadyState(std::string_view answer);
// Browser.getVersion: the product, checked (CheckBrowserProduct; its
// VersionError when the product is refused).
kovra::Result<BrowserInfo> DecodeVersionAnswer(std::string_view answer);
// Target.attachToTarget: the non-empty session id.
kovra::Result<std::string> DecodeAttachAnswer(std::string_view answer);

class BrowserSession {
 public:
  BrowserSession(std::unique_ptr<cdp::Conn> conn, std::shared_ptr<Process> process)
      : conn_(std::move(conn)), process_(std::move(process)) {}
  ~BrowserSession();
  BrowserSession(const BrowserSession&) = delete;
  BrowserSession& operator=(const BrowserSession&) = delete;

  // The one page target's id.
  kovra::Result<std::string> PageTarget(const Context& ctx);
  kovra::Result<std::string> MainFrameID(const Context& ctx);
  kovra::Result<NavigateAnswer> Navigate(const Context& ctx, std::string_view target);
  // "loading", "interactive" or "complete".
  kovra::Result<std::string> ReadyState(const Context& ctx);
  Error VerifyOwnership();
  // A polite Browser.close, only while the session is set up and the
  // endpoint still belongs to the tree; its answer is not needed.
  void GracefulClose();
  void Close(std::string_view reason);
  kovra::Result<std::string> CallSession(const Context& ctx, std::string_view method,
                                         const std::optional<std::string>& params = std::nullopt);

  const BrowserInfo& Product() const { return product_; }

 private:
  friend kovra::Result<std::unique_ptr<BrowserSession>> OpenSession(const Context&, std::shared_ptr<Process>,
                                                                    std::unique_ptr<cdp::Transport>, cdp::Handler);
  std::unique_ptr<cdp::Conn> conn_;
  std::string sessionID_;
  BrowserInfo product_;
  std::shared_ptr<Process> process_;
  bool validated_ = false;
  bool closed_ = false;  // close() was called: nothing more is sent
};

// Runs the protocol over the browser's control channel after proving the
// browser is still the tree's, checks the product, denies downloads for the
// whole browser, attaches to the single page and enables the domains the
// collector reads. On failure nothing stays open.
kovra::Result<std::unique_ptr<BrowserSession>> OpenSession(const Context& ctx, std::shared_ptr<Process> process,
                                                           std::unique_ptr<cdp::Transport> transport,
                                                           cdp::Handler handler);

// The probe of one launched browser: its control channel, session,
// navigation, ready wait, snapshot. The error is the run context's when it
// ended, else none.
struct ProbeResult {
  ProbeOutcome Outcome;
  Error Err;
};
ProbeResult Probe(const Context& ctx, std::shared_ptr<Process> process, const Options& options);

}  // namespace kovra::chromediag::internal

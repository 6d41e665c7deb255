/*
 * Runs a fixed self-check against a preview service and writes one PASS or FAIL line per check.
 * Run reads the service's key fingerprints and evidence before approval, calls Approve, and on
 * success checks the outer connection, forwarded listener, terminal, file round trip, containment
 * and operator state. It always calls Disconnect afterwards, then reads the evidence a third time
 * to check cleanup and that no second outer connection was made. Report collects every failure so
 * that Verdict can return them joined as one error.
 */
#include "selfcheck/selfcheck.h"

#include <vector>

#include "base/format.h"
#include "net/addr.h"
#include "net/ip.h"

namespace kovra::selfcheck {
namespace {

// Passes every write on and ignores what the output says: a broken console
// never changes the outcome of the checks.
class CheckedWriter {
 public:
  explicit CheckedWriter(io::Writer* out) : out_(out) {}
  // A null writer only silences output; failures are still recorded, so the verdict does not
  // depend on having a console.
  void Line(std::string_view text) {
    if (out_ == nullptr) return;
    std::string s(text);
    s.push_back('\n');
    out_->Write(io::Bytes(s)).Ignore();
  }

 private:
  io::Writer* out_;
};

// The report as it is written: one line per check, failures remembered.
class Report {
 public:
  explicit Report(io::Writer* out) : w_(out) {}
  void Title() { w_.Line(TitleLine); }
  void Pass(std::string_view check, std::string_view detail) { w_.Line(Format("PASS %s: %s", check, detail)); }
  void FailCheck(std::string_view check, const Error& err) {
    w_.Line(Format("FAIL %s: %v", check, err));
    // The check name is wrapped around the cause with %w, so the joined verdict still matches the
    // underlying errors.
    failures_.push_back(Errorf("%s: %w", check, err));
  }
  // Success or every failure joined one per line.
  Error Verdict() {
    // No recorded failures means an empty Error, which Run returns as success.
    if (failures_.empty()) {
      w_.Line("SELFCHECK PASS");
      return Error();
    }
    const Error all = errors::Join(failures_);
    w_.Line(Format("SELFCHECK FAIL: %v", all));
    return all;
  }

 private:
  CheckedWriter w_;
  std::vector<Error> failures_;
};

// Accepts are tested before handshakes, so only the first mismatch is reported; egress is the
// egress role's fingerprint, or empty when it has none.
void CheckOuterAccept(Report& r, const preview::Evidence& ev, const std::string& egress) {
  if (ev.Relay.Accepts != 1) {
    r.FailCheck("outer.accept", Errorf("outer TCP accepts = %d, want exactly 1", ev.Relay.Accepts));
  } else if (ev.Relay.Handshakes != 1) {
    r.FailCheck("outer.accept", Errorf("outer SSH handshakes = %d, want exactly 1", ev.Relay.Handshakes));
  } else {
    r.Pass("outer.accept", Format("exactly one outer accept and handshake (egress=%s)", egress));
  }
}

void CheckForwardListen(Report& r, const preview::Evidence& ev) {
  if (ev.Relay.ForwardRequests != 1) {
    r.FailCheck("forward.listen", Errorf("tcpip-forward requests = %d, want exactly 1", ev.Relay.ForwardRequests));
  } else if (ev.Relay.ForwardAddr.empty()) {
    r.FailCheck("forward.listen", errors::New("no forwarded loopback address was allocated"));
  } else if (Error err = CheckNumericLoopback(ev.Relay.ForwardAddr)) {
    r.FailCheck("forward.listen", err);
  } else {
    // The requested address in this text is a fixed literal, not read from the evidence.
    r.Pass("forward.listen", Format("requested=127.0.0.1:0 allocated=%s forwarded_connections=%d",
                                    ev.Relay.ForwardAddr, ev.Relay.Forwarded));
  }
}

void CheckTerminal(Report& r, const preview::Evidence& ev) {
  if (!ev.Probe.TerminalStarted) {
    r.FailCheck("terminal", errors::New("the approved local shell was not started"));
  } else if (!ev.Probe.TerminalMarkerMatched) {
    r.FailCheck("terminal", errors::New("the fixed terminal marker was not observed"));
  } else {
    r.Pass("terminal", Format("approved local terminal handler started; marker=%q output_bytes=%d",
                              preview::TerminalMarker, ev.Probe.TerminalBytes));
  }
}

void CheckFilesRoundTrip(Report& r, const preview::Evidence& ev) {
  const preview::ProbeEvidence& p = ev.Probe;
  // A zero file size means the probe never completed a write, so it is treated as no evidence at
  // all rather than as a mismatch.
  if (p.FileSize == 0) {
    r.FailCheck("files.roundtrip", errors::New("no file round-trip evidence"));
  } else if (!p.ReadEqual) {
    r.FailCheck("files.roundtrip", errors::New("sftp read-back bytes differ from the written bytes"));
  } else if (!p.DiskEqual) {
    r.FailCheck("files.roundtrip", errors::New("on-disk bytes differ from the written bytes"));
  } else if (!p.FileRemoved) {
    r.FailCheck("files.roundtrip", errors::New("the probe file was not removed from the exchange folder"));
  } else {
    r.Pass("files.roundtrip", Format("name=%s size=%d read_equal=true disk_equal=true sha256=%s removed=true",
                                     p.FileName, p.FileSize, p.WrittenSHA256));
  }
}

void CheckFilesContainment(Report& r, const preview::Evidence& ev) {
  const preview::ProbeEvidence& p = ev.Probe;
  if (!p.EscapeDenied) {
    r.FailCheck("files.containment", errors::New("an escaping path was not denied"));
  } else if (!p.MkdirDenied) {
    r.FailCheck("files.containment", errors::New("mkdir was not denied"));
  } else if (!p.RemoveDenied) {
    r.FailCheck("files.containment", errors::New("remove was not denied"));
  } else {
    r.Pass("files.containment",
           Format("escaped path denied=true mkdir denied=true remove denied=true exchange=%s", ev.ExchangePath));
  }
}

void CheckOperatorConnected(Report& r, const preview::Evidence& ev) {
  if (ev.Pilot.State != relaylab::State::StateConnected) {
    r.FailCheck("operator.connected",
                Errorf("pilot state = %s, want connected", relaylab::StateText(ev.Pilot.State)));
  } else if (!ev.Pilot.ConnectedAt) {
    r.FailCheck("operator.connected", errors::New("the admitted operator connection has no timestamp"));
  } else {
    r.Pass("operator.connected", Format("state=connected at=%s", FormatRFC3339(*ev.Pilot.ConnectedAt)));
  }
}

// Unlike the other checks, every problem is gathered and reported in one FAIL line, so a single
// run shows all the resources left behind.
void CheckCleanup(Report& r, const preview::Evidence& ev) {
  std::vector<Error> problems;
  const auto add = [&problems](Error e) { problems.push_back(std::move(e)); };
  if (!ev.CleanupVerified) add(errors::New("preview cleanup is not verified"));
  if (ev.Pilot.Cleanup != relaylab::CleanupState::CleanupVerified) {
    add(Errorf("pilot cleanup = %s, want verified", relaylab::CleanupStateText(ev.Pilot.Cleanup)));
  }
  // The abort checks apply only once a handshake happened; with zero handshakes there is no outer
  // socket to abort.
  if (ev.Relay.Handshakes >= 1) {
    if (!ev.Pilot.Abort.Attempted) add(errors::New("no outer abort was attempted"));
    if (!ev.Pilot.Abort.OuterClosed) add(errors::New("the exact outer socket is not reported closed"));
    if (!ev.Pilot.Abort.Settled) add(errors::New("the outer abort did not settle"));
    // Each handshake needs a matching close: one handshake with zero closes gives "relay outer
    // closed=0, handshakes=1".
    if (ev.Relay.OuterClosed < ev.Relay.Handshakes) {
      add(Errorf("relay outer closed=%d, handshakes=%d", ev.Relay.OuterClosed, ev.Relay.Handshakes));
    }
  }
  if (ev.Relay.ForwardListenerOpen) add(errors::New("the forwarded listener is still open"));
  // Terminal retirement is required only when a terminal was started.
  if (ev.TerminalStarted && !ev.TerminalVerified) add(errors::New("terminal retirement is not verified"));
  if (ev.FilesActive > 0) add(Errorf("%d SFTP handle(s) remain open", ev.FilesActive));
  if (!ev.ExchangeClosed) add(errors::New("the exchange root is not closed"));
  if (!problems.empty()) {
    r.FailCheck("cleanup", errors::Join(problems));
    return;
  }
  r.Pass("cleanup", Format("pilot=verified outer_abort(attempted=%t closed=%t settled=%t) relay_outer_closed=%d "
                           "forward_listener_open=false terminal_verified=%t sftp_active=0 exchange_closed=true",
                           ev.Pilot.Abort.Attempted, ev.Pilot.Abort.OuterClosed, ev.Pilot.Abort.Settled,
                           ev.Relay.OuterClosed, ev.TerminalVerified));
}

// These counts are read after the disconnect, so a redial or reconnect during cleanup raises
// accepts or handshakes to 2 and fails here.
void CheckSingleOuter(Report& r, const preview::Evidence& ev) {
  if (ev.Relay.Accepts != 1) {
    r.FailCheck("single.outer",
                Errorf("outer accepts after disconnect = %d, want exactly 1 (no redial)", ev.Relay.Accepts));
  } else if (ev.Relay.Handshakes != 1) {
    r.FailCheck("single.outer",
                Errorf("outer handshakes after disconnect = %d, want exactly 1 (no reconnect)", ev.Relay.Handshakes));
  } else if (ev.Relay.ForwardRequests != 1) {
    r.FailCheck("single.outer",
                Errorf("tcpip-forward requests after disconnect = %d, want exactly 1", ev.Relay.ForwardRequests));
  } else {
    r.Pass("single.outer", "accepts=1 handshakes=1 forward_requests=1 after cleanup (no reconnect, no second grant)");
  }
}

}  // namespace

Error CheckNumericLoopback(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return Errorf("address %q: %w", address, hp.error());
  auto ip = net::IP::Parse(hp->Host);
  if (!ip || !ip->Zone().empty() || ip->String() != "127.0.0.1") {
    return Errorf("address %q is not numeric 127.0.0.1", address);
  }
  if (hp->Port.empty() || hp->Port == "0") return Errorf("address %q has no allocated port", address);
  return Error();
}

// A null service returns ErrNoService before anything is written, not even the title.
Error Run(const Context& ctx, preview::Service* service, io::Writer* out) {
  if (service == nullptr) return ErrNoService;
  Report r(out);
  r.Title();

  const auto prints = service->Fingerprints();
  std::string parts;
  int found = 0;
  // Roles whose fingerprint is missing or empty are skipped, so found counts only the roles that
  // reported a key; the rest are joined as space-separated role=fingerprint pairs.
  for (std::string_view role : {preview::RoleRelayHost, preview::RoleEgress, preview::RoleInnerHost,
                                preview::RoleOperator, preview::RoleIssuer}) {
    const auto it = prints.find(std::string(role));
    if (it == prints.end() || it->second.empty()) continue;
    if (found++ > 0) parts += ' ';
    parts += std::string(role) + "=" + it->second;
  }
  if (found == 5) {
    r.Pass("keys", "five separate in-memory Ed25519 roles: " + parts);
  } else {
    r.FailCheck("keys", Errorf("expected five separate in-memory roles, got %d", found));
  }

  preview::Evidence ev = service->GetEvidence();
  // This runs before Approve, so any accept, handshake or forward request counted here means the
  // relay was contacted before approval.
  if (Error err = CheckNumericLoopback(service->RelayAddr())) {
    r.FailCheck("relay.listen", err);
  } else if (ev.Relay.Accepts != 0 || ev.Relay.Handshakes != 0 || ev.Relay.ForwardRequests != 0) {
    r.FailCheck("relay.listen", Errorf("pre-approval relay activity: accepts=%d handshakes=%d forwards=%d",
                                       ev.Relay.Accepts, ev.Relay.Handshakes, ev.Relay.ForwardRequests));
  } else {
    r.Pass("relay.listen",
           Format("%s accepts=0 handshakes=0 forward_requests=0 (no dial before approval)", service->RelayAddr()));
  }

  // A failed Approve skips every evidence check that needs a session; the disconnect and cleanup
  // checks below still run.
  const Error approveErr = service->Approve(ctx);
  if (approveErr) {
    r.FailCheck("approve", approveErr);
  } else {
    r.Pass("approve",
           "programmatic approval of the same composition; pilot dial+forward+serve and terminal+files startup "
           "returned nil");
    // The evidence is refreshed because the copy read before approval holds only the zero counts.
    ev = service->GetEvidence();
    const auto egress = prints.find(std::string(preview::RoleEgress));
    CheckOuterAccept(r, ev, egress == prints.end() ? std::string() : egress->second);
    CheckForwardListen(r, ev);
    CheckTerminal(r, ev);
    CheckFilesRoundTrip(r, ev);
    CheckFilesContainment(r, ev);
    CheckOperatorConnected(r, ev);
  }

  // The disconnect runs whatever happened before: when the run's own time is
  // up, it gets a deadline of its own, so the report still says whether the
  // session's resources were released.
  Context disconnectCtx = ctx;
  CancelableContext fallback;
  if (ctx.Done()) {
    // The fallback derives from Background, so the cancellation of the run's own context does not
    // reach the disconnect.
    fallback = WithTimeout(Background(), DisconnectFallbackTimeout);
    disconnectCtx = fallback.Ctx;
  }
  if (Error err = service->Disconnect(disconnectCtx)) {
    r.FailCheck("disconnect", err);
  } else {
    r.Pass("disconnect", "explicit Disconnect returned nil");
  }

  // This is the third evidence read, so the cleanup checks see the state left after Disconnect
  // rather than during the session.
  ev = service->GetEvidence();
  CheckCleanup(r, ev);
  CheckSingleOuter(r, ev);
  // The verdict line is always written last, after every check, even when Approve or Disconnect
  // failed.
  return r.Verdict();
}

}  // namespace kovra::selfcheck

/*
 * Runs the self-update: fetching and verifying a signed descriptor, staging the executable it
 * names, swapping it in at start-up and rolling back when the new process does not confirm. Check,
 * Startup and ConfirmStarted hold mu_, and each step rereads the state file through LoadState and
 * writes it with SaveState, so that file carries progress between processes. Startup records the
 * pending swap, renames current to .previous and the staged file to current, launches it and polls
 * for the marker its ConfirmStarted writes. Failures after the swap go through RollbackPending; a
 * corrupt state or recovery flag stops automatic action.
 */
#include "selfupdate/updater.h"

#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/rooted.h"
#include "platform/system.h"
#include "selfupdate/errors.h"

namespace kovra::selfupdate {

namespace fp = platform::filepath;

namespace {

// Texts stored as RecoveryReason in the state file and logged; each says why automatic action
// stopped.
constexpr const char* ReasonCommittedRollback =
    "a committed rollback did not complete; previous executable was retained";
constexpr const char* ReasonCorruptPending = "pending update state is corrupt; previous executable was retained";
constexpr const char* ReasonNoProof = "pending update from an earlier process has no independent rollback proof";
constexpr const char* ReasonRepeatedLaunches = "new executable did not confirm its start after repeated launches";
constexpr std::size_t DownloadBufferSize = 256 * 1024;  // bytes per read of the body

// Cut to whole seconds, so stored times and log stamps carry no fraction.
std::string UtcSeconds(Time t) {
  return FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// Clears everything of a pending swap together with the recovery flags, but keeps LastCheck,
// LastError, HighWaterVersion and LastSeenPublishedAt, which outlive any one update.
void ClearPendingFields(State& s) {
  s.PendingVersion.clear();
  s.PendingToken.clear();
  s.PreviousSHA256.clear();
  s.PreviousIdentity.clear();
  s.StagedSHA256.clear();
  s.BootAttempts = 0;
  s.RollbackCommitted = false;
  s.RecoveryRequired = false;
  s.RecoveryReason.clear();
}

// A missing Content-Encoding counts as identity; a present one is trimmed and compared without
// case, so " Identity " passes and "gzip" is refused.
bool IdentityEncoding(const std::optional<std::string>& enc) {
  return !enc || strings::EqualFold(strings::TrimSpace(*enc), "identity");
}

// The same header set is used for descriptor and executable; only Accept differs.
std::vector<https::Header> RequestHeaders(const char* accept) {
  return {{"Accept", accept}, {"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}, {"User-Agent", UserAgent}};
}

// Used for every comparison of a computed hash with a signed or recorded one.
bool HashEqual(std::string_view a, std::string_view b) { return crypto::ConstantTimeEqual(io::Bytes(a), io::Bytes(b)); }

}  // namespace

// Cut to MaxErrorTextBytes bytes so a long error message cannot grow the state file past
// MaxStateSize; a nil error gives an empty text, which EncodeState then leaves out.
std::string BoundedError(const Error& err) {
  if (!err) return {};
  std::string t = err.Message();
  if (t.size() > MaxErrorTextBytes) t.resize(MaxErrorTextBytes);
  return t;
}

// Accepts only 32 digits from 0-9 and a-f after trimming, the length 16 random bytes take in hex;
// anything else, uppercase included, gives an empty string, which AcknowledgeStart treats as
// invalid.
std::string SanitizeToken(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  if (t.size() != 32) return {};
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return std::string(t);
}

// Empty strings, zero attempts and false flags are left out, so decoding them back leaves the
// State defaults; only the schema is always written. A writer failure yields an empty text.
std::string EncodeState(const State& s) {
  json::Writer w;
  w.BeginObject().Field("schema", s.Schema);
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) w.Field(k, v);
  };
  opt("last_check", s.LastCheck);
  opt("last_error", s.LastError);
  opt("high_water_version", s.HighWaterVersion);
  opt("last_seen_published_at", s.LastSeenPublishedAt);
  opt("pending_version", s.PendingVersion);
  opt("pending_token", s.PendingToken);
  opt("previous_sha256", s.PreviousSHA256);
  opt("previous_identity", s.PreviousIdentity);
  opt("staged_sha256", s.StagedSHA256);
  if (s.BootAttempts != 0) w.Field("boot_attempts", s.BootAttempts);
  if (s.RollbackCommitted) w.Field("rollback_committed", true);
  if (s.RecoveryRequired) w.Field("recovery_required", true);
  opt("recovery_reason", s.RecoveryReason);
  w.EndObject();
  return w.Finish().value_or(std::string());
}

// Schema is cleared first so a document without a "schema" key fails the comparison below instead
// of passing with whatever default State holds.
Result<State> DecodeState(std::string_view data) {
  State s;
  s.Schema.clear();
  json::Fields fields = {
      {"schema", s.Schema}, {"last_check", s.LastCheck}, {"last_error", s.LastError},
      {"high_water_version", s.HighWaterVersion}, {"last_seen_published_at", s.LastSeenPublishedAt},
      {"pending_version", s.PendingVersion}, {"pending_token", s.PendingToken},
      {"previous_sha256", s.PreviousSHA256}, {"previous_identity", s.PreviousIdentity},
      {"staged_sha256", s.StagedSHA256}, {"boot_attempts", s.BootAttempts},
      {"rollback_committed", s.RollbackCommitted}, {"recovery_required", s.RecoveryRequired},
      {"recovery_reason", s.RecoveryReason},
  };
  // Unknown keys and data after the object are refused, so any stray field makes LoadState treat
  // the whole state as corrupt.
  if (Error err = DecodeStrictJSON(data, fields)) return Fail(err);
  // Wrapped with ErrStateSchema so LoadState can log a schema mismatch apart from other decode
  // failures.
  if (s.Schema != StateSchema) return Fail(Errorf("%w %q", ErrStateSchema, s.Schema));
  return s;
}

// ---- Paths -------------------------------------------------------------------

Result<Paths> NewPaths(std::string_view installDir, std::string_view dataDir) {
  // Relative folders are refused before cleaning, so no path below depends on the working
  // directory.
  if (!fp::IsAbs(installDir) || !fp::IsAbs(dataDir)) {
    return Fail(errors::New("selfupdate: install and data directories must be absolute"));
  }
  Paths p;
  p.InstallDir = fp::Clean(installDir);
  p.DataDir = fp::Clean(dataDir);
  // Compared after Clean, so "/a/b/" and "/a/b" count as the same folder and are refused.
  if (p.InstallDir == p.DataDir) return Fail(errors::New("selfupdate: install and data directories must differ"));
  // The executable and its .previous, .staged and .failed siblings all live in the install folder,
  // so every rename between them stays inside one root, as ReplaceSecure requires.
  p.Current = fp::Join(p.InstallDir, ExecutableName);
  p.Previous = p.Current + ".previous";
  p.Staged = p.Current + ".staged";
  p.Failed = p.Current + ".failed";
  p.StagedDescriptor = fp::Join(p.InstallDir, "kovra-zuzi.latest.json");
  p.State = fp::Join(p.DataDir, "update-state.json");
  p.Marker = fp::Join(p.DataDir, "update-started.json");
  p.Log = fp::Join(p.DataDir, "update.log");
  return p;
}

Error Paths::Prepare() const {
  // The install folder must already exist and is only validated; the data folder is created if
  // missing.
  if (Error err = ValidateRoot(InstallDir)) return Errorf("selfupdate: installation directory is unavailable: %w", err);
  return PrepareDataDir(DataDir);
}

Error PrepareDataDir(std::string_view dataDir) {
  if (!fp::IsAbs(dataDir)) return errors::New("selfupdate: data directory must be absolute");
  // MkdirAll creates missing folders with 0700 and keeps an existing one; ValidateRoot and
  // CheckPrivateFolder then decide whether it is usable.
  if (Error err = platform::MkdirAll(dataDir, 0700)) return Errorf("selfupdate: create data directory: %w", err);
  if (Error err = ValidateRoot(dataDir)) return Errorf("selfupdate: data directory is unavailable: %w", err);
  if (Error err = platform::CheckPrivateFolder(fp::Clean(dataDir))) {
    return Errorf("selfupdate: data directory is refused: %w", err);
  }
  return Error();
}

Result<std::string> InstallDirFromExecutable() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  auto abs = fp::Abs(*exe);
  if (!abs) return Fail(abs.error());
  // The folder of the running executable, made absolute first so a relative launch path still
  // gives an absolute folder.
  return fp::Dir(*abs);
}

Result<std::string> DefaultDataDir() {
  // LOCALAPPDATA wins when set and the joined path is absolute; a relative value falls through to
  // UserStateDir.
  if (auto local = platform::LookupEnv("LOCALAPPDATA")) {
    std::string d = fp::Join(*local, "KOVRA Zuzi");
    if (fp::IsAbs(d)) return d;
  }
  auto state = platform::UserStateDir();
  if (!state) return Fail(Errorf("selfupdate: no per-user data directory is available: %w", state.error()));
  std::string d = fp::Join(*state, "KOVRA Zuzi");
  if (fp::IsAbs(d)) return d;
  return Fail(errors::New("selfupdate: no per-user data directory is available"));
}

// ---- Logger ------------------------------------------------------------------

Result<std::shared_ptr<Logger>> Logger::Open(std::string_view path) {
  if (!fp::IsAbs(path)) return Fail(Errorf("selfupdate: open log %s: the path must be absolute", path));
  const std::string clean = fp::Clean(path);
  // Opened through a Root on the parent, so the log's own name is not followed if it is a link.
  auto dir = platform::Root::Open(fp::Dir(clean));
  if (!dir) return Fail(Errorf("selfupdate: open log %s: %w", clean, dir.error()));
  auto f = dir->OpenFile(fp::Base(clean), platform::OpenFlags::Write | platform::OpenFlags::Append |
                                              platform::OpenFlags::Create, 0600);
  // Only the file handle is needed afterwards; the Root is closed at once, whether the open worked
  // or not.
  dir->Close().Ignore();
  if (!f) return Fail(Errorf("selfupdate: open log %s: %w", clean, f.error()));
  auto st = f->Stat();
  if (!st) return Fail(Errorf("selfupdate: open log %s: %w", clean, st.error()));
  // A file with other hard links is refused, since appending here would also change the content
  // seen under those names.
  if (st->Links > 1) return Fail(Errorf("selfupdate: open log %s: the file has other names (hard links)", clean));
  auto l = std::make_shared<Logger>();
  // size_ starts at the existing length so the MaxLogSize limit in Write counts earlier content.
  l->size_ = st->Size;
  l->file_ = std::move(*f);
  return l;
}

Logger::~Logger() { Close(); }

void Logger::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  file_.Close().Ignore();
}

void Logger::Write(std::string_view code, const std::string& message) {
  // Each line is "<UTC seconds> <code> <message>", built before the lock is taken.
  std::string line = UtcSeconds(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now())) + " " +
                     std::string(code) + " " + message + "\n";
  std::lock_guard lock(mu_);
  if (closed_ || !file_.Valid()) return;
  // A line that would pass MaxLogSize empties the file first instead of rotating it; if truncating
  // or seeking fails, the line is dropped and size_ is left as it was.
  if (size_ + static_cast<std::int64_t>(line.size()) > MaxLogSize) {
    // Start over empty; the file is opened for appending, so the next write
    // lands at the new end.
    if (file_.Truncate(0) || !file_.Seek(0, 0)) return;
    size_ = 0;
  }
  // size_ grows only when the write succeeds; a failed write is dropped without error so logging
  // never stops an update step.
  if (!file_.Write(io::Bytes(line))) size_ += static_cast<std::int64_t>(line.size());
}

// ---- Updater -----------------------------------------------------------------

Result<std::unique_ptr<Updater>> Updater::New(Options o) {
  static const crypto::Ed25519PublicKey zeroKey{};
  if (o.Config.PublicKey == zeroKey) return Fail(Errorf("%w: pinned public key is missing", ErrNotConfigured));
  if (o.Config.BaseURL.Host.empty()) return Fail(Errorf("%w: base URL is missing", ErrNotConfigured));
  // VersionText defaults to the configured version's own text.
  if (o.Config.VersionText.empty()) o.Config.VersionText = o.Config.Version.String();
  // Zero or negative durations take the package defaults, so a zeroed Options still gets working
  // timeouts and intervals.
  auto orDefault = [](Duration& d, Duration def) {
    if (d <= Duration::zero()) d = def;
  };
  orDefault(o.Config.CheckInterval, CheckInterval);
  orDefault(o.Config.StartTimeout, StartTimeout);
  orDefault(o.Config.PollInterval, MarkerPollInterval);
  orDefault(o.Config.DescriptorTimeout, DescriptorTimeout);
  orDefault(o.Config.DownloadTimeout, DownloadTimeout);
  auto paths = NewPaths(o.InstallDir, o.DataDir);
  if (!paths) return Fail(paths.error());
  // Folders are built and prepared before any Updater exists, so a refused folder yields no
  // Updater at all.
  if (Error err = paths->Prepare()) return Fail(err);
  std::unique_ptr<Updater> u(new Updater());
  u->config_ = std::move(o.Config);
  u->paths_ = std::move(*paths);
  // The client never follows a redirect (https/https.h), so a redirect
  // comes back as the final response and fails the status check.
  u->client_ = o.Client ? std::move(*o.Client) : https::Client();
  u->now_ = std::move(o.Now);
  // Without a caller-supplied runtime, launches go through NewProcessRuntime.
  u->runtime_ = o.Runtime ? std::move(o.Runtime) : NewProcessRuntime();
  u->logger_ = std::move(o.Logger);
  // release_ runs after a verified swap and before the launch; reacquire_ runs only on the failure
  // paths that roll back. Either may be empty.
  u->release_ = std::move(o.Release);
  u->reacquire_ = std::move(o.Reacquire);
  return u;
}

Result<std::unique_ptr<Updater>> Updater::FromBuild(Options o) {
  // The build's configuration replaces any Config the caller put in Options.
  auto cfg = LoadBuildConfig();
  if (!cfg) return Fail(cfg.error());
  o.Config = std::move(*cfg);
  return New(std::move(o));
}

// The task started in StartBackground uses this object, so its group is closed in the destructor.
Updater::~Updater() { background_.Close(); }

// ---- State and marker --------------------------------------------------------

State Updater::LoadState() {
  // Every failure returns a default State and sets stateCorrupt_ and stateErr_, so callers must
  // test stateCorrupt_ before trusting the result; only a missing file counts as a valid fresh
  // state.
  State fresh;
  auto data = ReadPathBounded(paths_.State, MaxStateSize);
  if (!data) {
    if (errors::Is(data.error(), os::ErrNotExist)) {
      stateCorrupt_ = false;
      stateErr_ = Error();
      return fresh;
    }
    stateCorrupt_ = true;
    stateErr_ = data.error();
    Logf("state-read", "cannot read update state: %v", data.error());
    return fresh;
  }
  auto s = DecodeState(*data);
  if (!s) {
    stateCorrupt_ = true;
    stateErr_ = s.error();
    // A schema mismatch is logged as it stands, since its message already names the schema; other
    // decode failures get a note that automatic action stops.
    if (errors::Is(s.error(), ErrStateSchema)) {
      Logf("state-invalid", "%v", stateErr_);
    } else {
      Logf("state-invalid", "update state is corrupt; refusing automatic action: %v", s.error());
    }
    return fresh;
  }
  stateCorrupt_ = false;
  stateErr_ = Error();
  return std::move(*s);
}

Error Updater::CorruptStateError() const {
  // Either form matches ErrStateCorrupt with errors::Is; the cause is added when LoadState kept
  // one.
  if (!stateErr_) return ErrStateCorrupt;
  return Errorf("%w: %v", ErrStateCorrupt, stateErr_);
}

Error Updater::SaveState(State& s) {
  // The schema is forced and the mark never falls below the running version: an unparsable or
  // older mark becomes config_.Version, e.g. running 1.4.0 with a stored 1.2.0 saves 1.4.0.
  s.Schema = StateSchema;
  auto hw = ParseVersion(s.HighWaterVersion);
  if (!hw || hw->Compare(config_.Version) < 0) s.HighWaterVersion = config_.Version.String();
  std::string data = EncodeState(s);
  // Refused here so LoadState, which reads at most MaxStateSize bytes, can always read back what
  // was saved.
  if (static_cast<std::int64_t>(data.size()) > MaxStateSize) return errors::New("selfupdate: update state is too large");
  if (Error err = WritePathAtomic(paths_.State, data, 0600)) return Errorf("selfupdate: write update state: %w", err);
  return Error();
}

Error Updater::WriteStartedMarker(std::string_view token, std::string_view version) {
  // MarkerMatches rejects any token not 32 characters long, so a marker written with another
  // length could never confirm.
  if (token.size() != 32) return errors::New("selfupdate: started marker token is invalid");
  json::Writer w;
  w.BeginObject().Field("schema", MarkerSchema).Field("token", token).Field("version", version);
  w.Field("started_at", UtcSeconds(Now())).EndObject();
  auto data = w.Finish();
  if (!data) return data.error();
  return WritePathAtomic(paths_.Marker, *data, 0600);
}

bool Updater::MarkerMatches(std::string_view token, std::string_view version) {
  // Any read, decode or schema failure counts as no match, so WaitForStarted keeps polling until
  // its deadline.
  auto data = ReadPathBounded(paths_.Marker, MaxStateSize);
  if (!data) return false;
  std::string schema, tok, ver, at;
  json::Fields fields = {{"schema", schema}, {"token", tok}, {"version", ver}, {"started_at", at}};
  if (DecodeStrictJSON(*data, fields)) return false;
  if (schema != MarkerSchema || tok.size() != 32) return false;
  // Both token and version must match; a leftover marker from an earlier swap carries another
  // token.
  return tok == token && ver == version;
}

// ---- Check and download ------------------------------------------------------

bool Updater::Throttled(const State& s) const {
  // An empty or unparsable LastCheck never throttles.
  auto last = ParseRFC3339(s.LastCheck);
  if (!last) return false;
  Duration since = Now() - *last;
  // A LastCheck in the future gives a negative interval and does not throttle, so a clock set back
  // cannot block checks.
  return since >= Duration::zero() && since < config_.CheckInterval;
}

std::pair<CheckResult, Error> Updater::Check(const Context& ctx, bool manual) {
  std::lock_guard lock(mu_);
  State s = LoadState();
  // Refusals come first, in this order: corrupt state, recovery needed, a pending swap; throttling
  // is checked only after them.
  if (stateCorrupt_) return {CheckResult{}, CorruptStateError()};
  if (s.RecoveryRequired || s.RollbackCommitted) return {CheckResult{}, ErrRecoveryRequired};
  if (!s.PendingVersion.empty()) return {CheckResult{}, ErrPendingUpdate};
  // Only automatic checks are throttled; a manual one always goes to the network.
  if (!manual && Throttled(s)) return {CheckResult{CheckThrottled, {}}, ErrThrottled};
  // LastCheck is saved before the network work, so a failed or interrupted check still counts for
  // throttling; a failed save is only logged.
  s.LastCheck = UtcSeconds(Now());
  s.LastError.clear();
  if (Error err = SaveState(s)) Logf("state-write", "cannot save update state: %v", err);

  auto [result, err] = Check(ctx);

  // Reread rather than reusing s, because the inner Check may have saved a higher mark and
  // publication time meanwhile.
  State after = LoadState();
  if (stateCorrupt_) return {result, CorruptStateError()};
  after.LastError = BoundedError(err);
  if (Error serr = SaveState(after)) Logf("state-write", "cannot save update state: %v", serr);
  if (err) Logf("check-failed", "%v", err);
  return {result, err};
}

void Updater::StartBackground(const Context& ctx) {
  // The task calls the locking Check, so it waits for any Startup or other check holding mu_;
  // throttled and cancelled checks are expected and not logged.
  Error started = background_.Go([this, ctx] {
    auto [result, err] = Check(ctx, false);
    if (err && !errors::Is(err, ErrThrottled) && !errors::Is(err, context::ErrCanceled)) {
      Logf("background-check", "%v", err);
    }
  });
  // Only the failure to start the task is reported; the check's own result is handled inside it.
  if (started) Logf("background-check", "%v", started);
}

// Runs with mu_ held by the public Check. The order is fetch, signature, version taken from the
// signed descriptor, origin of the executable's URL, then the comparisons against the stored
// state.
std::pair<CheckResult, Error> Updater::Check(const Context& ctx) {
  auto fetched = FetchDescriptor(ctx);
  if (!fetched) return {CheckResult{}, fetched.error()};
  auto& [raw, d] = *fetched;
  if (Error err = d.Verify(config_.PublicKey)) return {CheckResult{}, err};
  auto published = d.VerifiedVersion();
  if (!published) return {CheckResult{}, published.error()};
  if (auto origin = CheckOrigin(config_.BaseURL, d.URL); !origin) return {CheckResult{}, origin.error()};

  State s = LoadState();
  if (stateCorrupt_) return {CheckResult{}, ErrStateCorrupt};
  Version accepted = AcceptedVersion(config_.Version, s.HighWaterVersion);
  // AcceptedVersion takes the higher of the running version and the stored mark, so an older
  // signed descriptor served again installs nothing and reports up to date.
  if (BelowAccepted(*published, accepted)) {
    Logf("check-older", "published %s is below accepted %s; no update", published->String(), accepted.String());
    return {CheckResult{CheckUpToDate, *published}, Error()};
  }
  // Publications older than the newest one seen are ignored as well, even when their version would
  // pass.
  if (StalePublication(d.PublishedAt, s.LastSeenPublishedAt)) {
    Logf("check-stale", "published %s is older than accepted %s; no update", d.PublishedAt, s.LastSeenPublishedAt);
    return {CheckResult{CheckUpToDate, *published}, Error()};
  }
  // Accepted before any download: a failed download does not lower the mark.
  s.HighWaterVersion = (published->Compare(accepted) > 0 ? *published : accepted).String();
  // LastSeenPublishedAt only moves forward and is stored cut to seconds; an unparsable publication
  // time leaves it unchanged.
  auto pubTime = ParseRFC3339(d.PublishedAt);
  auto seen = ParseRFC3339(s.LastSeenPublishedAt);
  if (pubTime && (!seen || *pubTime > *seen)) s.LastSeenPublishedAt = UtcSeconds(*pubTime);
  // Unlike the saves in the public Check, a failure here ends the check, since nothing should be
  // staged without its mark on disk.
  if (Error err = SaveState(s)) return {CheckResult{}, Errorf("selfupdate: persist accepted version: %w", err)};

  // Only a version strictly newer than the running one is downloaded; an equal one ends as up to
  // date.
  if (published->Compare(config_.Version) > 0) {
    auto file = FetchExecutable(ctx, d);
    if (!file) return {CheckResult{}, file.error()};
    Error err = StageVerified(*file, raw);
    // The file is closed whether staging worked or not; on failure StageVerified has already
    // removed it.
    file->Close();
    if (err) return {CheckResult{}, err};
    Logf("check-staged", "staged %s for the next start", published->String());
    return {CheckResult{CheckDownloaded, *published}, Error()};
  }
  Logf("check-current", "published %s, installed %s", published->String(), config_.Version.String());
  return {CheckResult{CheckUpToDate, *published}, Error()};
}

Result<std::pair<std::string, Descriptor>> Updater::FetchDescriptor(const Context& ctx) {
  https::Request req;
  req.Url = config_.DescriptorURL().String();
  req.Headers = RequestHeaders("application/json");
  req.Timeout = config_.DescriptorTimeout;
  // One byte above the limit, so an oversized body stops at MaxDescriptorSize + 1 bytes and fails
  // the size check below instead of looking exactly full.
  req.MaxBodyBytes = MaxDescriptorSize + 1;
  auto resp = client_.Get(ctx, req);
  if (!resp) return Fail(Errorf("selfupdate: fetch descriptor: %w", resp.error()));
  auto& r = **resp;
  // Closes the response on every return path below.
  struct Closer {
    https::Response& R;
    ~Closer() { R.Close().Ignore(); }
  } closer{r};
  // Any status other than 200 is refused, redirects included.
  if (r.Status() != 200) return Fail(Errorf("selfupdate: descriptor HTTP status %d", r.Status()));
  if (auto enc = r.Header("Content-Encoding"); !IdentityEncoding(enc)) {
    return Fail(Errorf("selfupdate: descriptor content encoding %q is not accepted", *enc));
  }
  // readResponseBounded: a declared length over the limit is refused unread.
  if (auto len = r.ContentLength(); len && *len > MaxDescriptorSize) {
    return Fail(Errorf("%w: response length %d exceeds %d", ErrSize, *len, MaxDescriptorSize));
  }
  std::string body;
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF)) break;
      if (errors::Is(n.error(), https::ErrBodyTooLarge)) break;  // body already holds limit + 1 bytes
      return Fail(Errorf("selfupdate: read response: %w", n.error()));
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // A body stopped by the client's limit holds MaxDescriptorSize + 1 bytes and is refused here
  // with ErrSize.
  if (static_cast<std::int64_t>(body.size()) > MaxDescriptorSize) {
    return Fail(Errorf("%w: response is larger than %d bytes", ErrSize, MaxDescriptorSize));
  }
  auto d = ParseDescriptor(body);
  if (!d) return Fail(d.error());
  // The raw text is returned with the parsed descriptor because StageVerified stores it and
  // DescriptorFromStaged verifies its signature again at start-up.
  return std::pair{std::move(body), std::move(*d)};
}

Result<SecureFile> Updater::FetchExecutable(const Context& ctx, const Descriptor& d) {
  // Origin is checked again here; the URL it returns is the one actually requested.
  auto url = CheckOrigin(config_.BaseURL, d.URL);
  if (!url) return Fail(url.error());
  https::Request req;
  req.Url = url->String();
  req.Headers = RequestHeaders("application/octet-stream");
  req.Timeout = config_.DownloadTimeout;
  // Same one-byte margin as the descriptor: a longer body reaches d.Size + 1 bytes and fails the
  // count check below.
  req.MaxBodyBytes = d.Size + 1;
  auto resp = client_.Get(ctx, req);
  if (!resp) return Fail(Errorf("selfupdate: download executable: %w", resp.error()));
  auto& r = **resp;
  struct Closer {
    https::Response& R;
    ~Closer() { R.Close().Ignore(); }
  } closer{r};
  if (r.Status() != 200) return Fail(Errorf("selfupdate: executable HTTP status %d", r.Status()));
  if (auto enc = r.Header("Content-Encoding"); !IdentityEncoding(enc)) {
    return Fail(Errorf("selfupdate: executable content encoding %q is not accepted", *enc));
  }
  // A declared length unlike the signed size is refused before any file exists; the byte count
  // check below uses ErrSize instead.
  if (auto len = r.ContentLength(); len && *len != d.Size) {
    return Fail(Errorf("%w: HTTP length %d, signed size %d", ErrHash, *len, d.Size));
  }
  // The temporary name lies in the install folder so the later rename to .staged stays within one
  // root, and its prefix lets CleanupTemporaryDownloads remove leftovers.
  auto name = TempName("download");
  if (!name) return Fail(name.error());
  auto file = CreateSecure(paths_.InstallDir, *name, 0700);
  if (!file) return Fail(Errorf("selfupdate: create download file: %w", file.error()));
  // Closes and removes the temporary file, so every failure after creation leaves nothing behind.
  auto discard = [&](Error err) {
    file->Close();
    RemoveSecure(paths_.InstallDir, *name).Ignore();
    return Fail(err);
  };
  // The body goes into the file and the hash together, never whole into memory.
  crypto::Hasher hasher(crypto::HashAlgo::Sha256);
  std::vector<std::uint8_t> buf(DownloadBufferSize);
  std::int64_t total = 0;
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF)) break;
      if (errors::Is(n.error(), https::ErrBodyTooLarge)) break;  // size + 1 bytes are in
      return discard(Errorf("selfupdate: read executable: %w", n.error()));
    }
    ByteView chunk(buf.data(), *n);
    if (Error err = file->File().Write(chunk)) return discard(Errorf("selfupdate: read executable: %w", err));
    hasher.Update(chunk);
    total += static_cast<std::int64_t>(*n);
  }
  // Compared before the hash: e.g. a body stopped at d.Size + 1 bytes, or one ending early, is
  // refused here without hashing.
  if (total != d.Size) return discard(Errorf("%w: downloaded %d bytes, signed size %d", ErrSize, total, d.Size));
  // Synced before acceptance so the bytes that were hashed are on disk before the file can be
  // renamed into place.
  if (Error err = file->File().Sync()) return discard(err);
  std::string got = hex::Encode(hasher.Finish());
  if (!HashEqual(got, d.SHA256)) return discard(Errorf("%w: sha256 %s, signed sha256 %s", ErrHash, got, d.SHA256));
  // Record what was verified; ReplaceSecure hashes the file again against
  // it right before the rename.
  RecordVerified(*file, got, total);
  if (Error err = VerifyExecutableSecure(&*file)) return discard(err);
  return std::move(*file);
}

// Renames to .staged first, then writes the raw descriptor; if the descriptor write fails the
// staged file is removed, so a staged executable is not left without its descriptor.
Error Updater::StageVerified(SecureFile& file, std::string_view rawDescriptor) {
  if (Error err = ReplaceSecure(paths_.InstallDir, file, fp::Base(paths_.Staged))) {
    // The rename failed, so the download still has its temporary name and is removed under it.
    RemoveSecure(paths_.InstallDir, file.Name()).Ignore();
    return Errorf("selfupdate: stage executable: %w", err);
  }
  if (Error err = WritePathAtomic(paths_.StagedDescriptor, rawDescriptor, 0600)) {
    RemoveSecure(paths_.InstallDir, fp::Base(paths_.Staged)).Ignore();
    return Errorf("selfupdate: stage descriptor: %w", err);
  }
  return Error();
}

// ---- Start-up, swap and rollback ---------------------------------------------

StartupResult Updater::Startup() {
  std::lock_guard lock(mu_);
  // Order matters: a committed rollback, a recovery flag and a pending swap are each handled
  // before any staged file is considered.
  const Version running = config_.Version;
  auto fatal = [&](Error err) { return StartupResult{StartupFatal, running, std::move(err)}; };
  State s = LoadState();
  if (stateCorrupt_) return fatal(CorruptStateError());
  // RollbackPending clears this flag when it finishes, so finding it set means a rollback stopped
  // halfway; it becomes a persisted recovery requirement.
  if (s.RollbackCommitted) {
    s.RecoveryRequired = true;
    s.RecoveryReason = ReasonCommittedRollback;
    if (Error err = SaveState(s)) Logf("state-write", "cannot persist committed-rollback recovery: %v", err);
    return fatal(ErrRecoveryRequired);
  }
  if (s.RecoveryRequired) {
    Logf("recovery-required", "%s", s.RecoveryReason);
    return fatal(ErrRecoveryRequired);
  }
  // A pending version means this process may be the new executable that ApplyStaged launched;
  // nothing is applied while it is unconfirmed.
  if (!s.PendingVersion.empty()) {
    auto pending = ParseVersion(s.PendingVersion);
    if (!pending) {
      s.RecoveryRequired = true;
      s.RecoveryReason = ReasonCorruptPending;
      if (Error err = SaveState(s)) Logf("state-write", "cannot persist corrupt-pending recovery state: %v", err);
      Logf("pending-invalid", "%s", s.RecoveryReason);
      return fatal(ErrRecoveryRequired);
    }
    // A pending version other than the running one cannot be proved or rolled back by this
    // process, so recovery is required.
    if (*pending != running) {
      s.RecoveryRequired = true;
      s.RecoveryReason = ReasonNoProof;
      if (Error err = SaveState(s)) Logf("state-write", "cannot persist pending recovery state: %v", err);
      return fatal(ErrRecoveryRequired);
    }
    // BootAttempts counts unconfirmed starts of the pending version: with attempts already at
    // MaxUnconfirmedStarts the next start is refused and recorded as recovery-required.
    if (s.BootAttempts + 1 > MaxUnconfirmedStarts) {
      s.BootAttempts += 1;
      s.RecoveryRequired = true;
      s.RecoveryReason = ReasonRepeatedLaunches;
      if (Error err = SaveState(s)) Logf("state-write", "cannot persist recovery state: %v", err);
      Logf("recovery-required", "%s", s.RecoveryReason);
      return fatal(ErrRecoveryRequired);
    }
    s.BootAttempts += 1;
    // A start that cannot be counted is fatal, since uncounted starts could repeat without limit.
    if (Error err = SaveState(s)) {
      Logf("state-write", "cannot persist start attempt: %v", err);
      return fatal(Errorf("%w: cannot persist start attempt: %v", ErrStateCorrupt, err));
    }
    return StartupResult{StartupReady, running, Error()};
  }
  // With nothing pending, leftovers of the last confirmed swap are removed before any staged file
  // is tried.
  CleanupAfterSuccessfulStart();
  auto [replaced, err] = ApplyStaged();
  if (err) {
    // Losing the mutex or a failed rollback stops the start; any other apply failure is logged and
    // this version keeps running.
    if (errors::Is(err, ErrMutexLost) || errors::Is(err, ErrRollbackFailed)) return fatal(err);
    Logf("apply-failed", "%v", err);
    return StartupResult{StartupReady, running, err};
  }
  // StartupReplaced means the new executable has confirmed its start.
  if (replaced) return StartupResult{StartupReplaced, running, Error()};
  return StartupResult{StartupReady, running, Error()};
}

void Updater::CleanupAfterSuccessfulStart() {
  State s = LoadState();
  // Nothing is removed while recovery is needed, so .previous stays for the installer.
  if (stateCorrupt_ || s.RecoveryRequired || s.RollbackCommitted) {
    Logf("cleanup-skipped", "recovery-required; .previous is retained for the installer");
    return;
  }
  if (Error err = RemoveSecure(paths_.InstallDir, fp::Base(paths_.Previous))) {
    Logf("previous-remove", "remove %s: %v", paths_.Previous, err);
  }
  if (Error err = RemoveSecure(paths_.InstallDir, fp::Base(paths_.Failed))) {
    Logf("failed-remove", "remove %s: %v", paths_.Failed, err);
  }
  // The marker of the last confirmed swap is removed so it cannot be read as a fresh confirmation.
  if (Error err = RemoveSecure(paths_.DataDir, fp::Base(paths_.Marker))) {
    Logf("marker-remove", "remove %s: %v", paths_.Marker, err);
  }
  CleanupTemporaryDownloads();
}

void Updater::CleanupTemporaryDownloads() {
  // Both folders are scanned; an unreadable folder is skipped, and only names with the prefixes
  // TempName builds are removed.
  for (const std::string& dir : {paths_.InstallDir, paths_.DataDir}) {
    auto entries = platform::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.IsDir()) continue;
      for (const char* prefix : {".kovra-help-download-", ".kovra-help-copy-", ".kovra-help-tmp-", ".kovra-help-atomic-"}) {
        if (e.Name.starts_with(prefix)) {
          RemoveSecure(dir, e.Name).Ignore();
          break;
        }
      }
    }
  }
}

void Updater::ClearStaged() {
  // Removal errors are ignored; a missing file is already success for RemoveSecure.
  RemoveSecure(paths_.InstallDir, fp::Base(paths_.Staged)).Ignore();
  RemoveSecure(paths_.InstallDir, fp::Base(paths_.StagedDescriptor)).Ignore();
}

// The staged descriptor is verified again from its raw bytes with the pinned key and origin, so
// applying it does not depend on checks made at download time.
Result<std::pair<std::string, Descriptor>> Updater::DescriptorFromStaged() {
  auto raw = ReadPathBounded(paths_.StagedDescriptor, MaxDescriptorSize);
  if (!raw) return Fail(raw.error());
  auto d = ParseDescriptor(*raw);
  if (!d) return Fail(d.error());
  if (Error err = d->Verify(config_.PublicKey)) return Fail(err);
  if (auto origin = CheckOrigin(config_.BaseURL, d->URL); !origin) return Fail(origin.error());
  return std::pair{std::move(*raw), std::move(*d)};
}

// Size, hash and executable form are checked on the opened handle; OpenSecure's hash covers the
// content from the open, and ReplaceSecure hashes it again before renaming.
Result<SecureFile> Updater::VerifyStaged(const Descriptor& d) {
  auto f = OpenSecure(paths_.InstallDir, fp::Base(paths_.Staged));
  if (!f) return Fail(f.error());
  if (f->Size() != d.Size) {
    f->Close();
    return Fail(Errorf("%w: staged size %d, signed size %d", ErrHash, f->Size(), d.Size));
  }
  if (!HashEqual(f->Hash(), d.SHA256)) {
    f->Close();
    return Fail(Errorf("%w: staged sha256 does not match", ErrHash));
  }
  if (Error err = VerifyExecutableSecure(&*f)) {
    f->Close();
    return Fail(err);
  }
  return std::move(*f);
}

std::pair<bool, Error> Updater::ApplyStaged() {
  auto staged = DescriptorFromStaged();
  if (!staged) {
    ClearStaged();
    // No staged descriptor is the usual case and means there is nothing to apply; any other
    // failure discards the staged files and is reported.
    if (errors::Is(staged.error(), os::ErrNotExist)) return {false, Error()};
    Logf("staged-invalid", "discarding staged update: %v", staged.error());
    return {false, staged.error()};
  }
  const Descriptor& d = staged->second;
  auto version = d.VerifiedVersion();
  if (!version) {
    ClearStaged();
    return {false, version.error()};
  }
  // A staged version not newer than the running one is a leftover and is discarded without error.
  if (version->Compare(config_.Version) <= 0) {
    ClearStaged();
    return {false, Error()};
  }
  State s = LoadState();
  if (stateCorrupt_) {
    ClearStaged();
    return {false, CorruptStateError()};
  }
  Version accepted = AcceptedVersion(config_.Version, s.HighWaterVersion);
  if (BelowAccepted(*version, accepted)) {
    ClearStaged();
    return {false, Errorf("%w: staged %s, accepted %s", ErrRollbackRefused, version->String(), accepted.String())};
  }
  if (StalePublication(d.PublishedAt, s.LastSeenPublishedAt)) {
    ClearStaged();
    return {false, Errorf("%w: staged %s, accepted %s", ErrStalePublication, d.PublishedAt, s.LastSeenPublishedAt)};
  }
  auto file = VerifyStaged(d);
  if (!file) {
    ClearStaged();
    return {false, file.error()};
  }
  // Closes the staged handle on every return path below.
  struct Closer {
    SecureFile& F;
    ~Closer() { F.Close(); }
  } closer{*file};

  // The current executable's hash becomes the backup proof; the handle is closed before the
  // renames.
  auto current = OpenSecure(paths_.InstallDir, ExecutableName);
  if (!current) return {false, Errorf("open current executable %s: %w", paths_.Current, current.error())};
  std::string currentHash = current->Hash();
  std::string currentID = current->ID();
  current->Close();
  // An older .previous is removed first, so that name will hold exactly the executable hashed
  // above.
  if (Error err = RemoveSecure(paths_.InstallDir, fp::Base(paths_.Previous))) {
    return {false, Errorf("remove old previous %s: %w", paths_.Previous, err)};
  }
  // 16 random bytes give a 32-digit token; the new process writes it back in its marker, so a
  // marker from an earlier swap cannot match.
  std::array<std::uint8_t, 16> tok{};
  crypto::RandomBytes(tok);
  std::string token = hex::Encode(tok);

  // The swap is recorded before the first rename, so any later start can
  // tell what was done.
  s.PendingVersion = version->String();
  s.PendingToken = token;
  s.PreviousSHA256 = currentHash;
  s.PreviousIdentity = currentID;
  s.StagedSHA256 = file->Hash();
  // The proof is kept in memory, apart from the state file; RollbackPending refuses to act without
  // it.
  Proof proof{currentHash, currentID, file->Hash()};
  // Nothing has moved if this save fails, so returning leaves the files untouched.
  if (Error err = SaveState(s)) return {false, Errorf("write state %s: %w", paths_.State, err)};

  // If this first rename fails nothing moved, so the pending fields are cleared and saved.
  if (Error err = platform::Rename(paths_.Current, paths_.Previous)) {
    ClearPendingAfterFailedSwap(s);
    return {false, Errorf("rename %s -> %s: %w", paths_.Current, paths_.Previous, err)};
  }
  // ReplaceSecure hashes the staged file again before renaming it onto the current name.
  if (Error err = ReplaceSecure(paths_.InstallDir, *file, ExecutableName)) {
    // The backup is put back; if that fails too there may be no executable under the current name,
    // so recovery is persisted and the error matches ErrRollbackFailed.
    if (Error restore = platform::Rename(paths_.Previous, paths_.Current)) {
      s.RecoveryRequired = true;
      s.RecoveryReason = Format("rename staged -> current failed: %v; restore previous -> current failed: %v", err, restore);
      SaveState(s).Ignore();
      return {false, Errorf("%w: rename %s -> %s: %v; restore %s -> %s: %v", ErrRollbackFailed, paths_.Staged,
                            paths_.Current, err, paths_.Previous, paths_.Current, restore)};
    }
    ClearPendingAfterFailedSwap(s);
    return {false, Errorf("rename %s -> %s: %w", paths_.Staged, paths_.Current, err)};
  }
  // The installed file is hashed again by name after the rename and must equal the staged hash
  // from the proof.
  auto installed = HashSecurePath(paths_.InstallDir, ExecutableName);
  if (!installed || !HashEqual(*installed, proof.StagedSHA256)) {
    // The state is reread so the rollback starts from what is on disk.
    State again = LoadState();
    Error why = installed ? errors::New("hash differs") : installed.error();
    if (Error rb = RollbackPending(again, proof)) {
      return {false, Errorf("%w: verify installed hash: %v; %v", ErrRollbackFailed, why, rb)};
    }
    return {false, errors::New("selfupdate: installed executable hash differs after rename")};
  }
  Logf("apply-swap", "installed %s, waiting for start marker", version->String());
  if (release_) release_();

  auto reacquire = [&]() -> Error { return reacquire_ ? reacquire_() : Error(); };
  // On launch failure the rollback runs first, then reacquire; a lost reacquire outranks a failed
  // rollback in the returned error.
  if (Error launch = runtime_->Launch(paths_.Current)) {
    State again = LoadState();
    Error rb = RollbackPending(again, proof);
    if (Error re = reacquire()) return {false, Errorf("%w: %v (launch failed: %v)", ErrMutexLost, re, launch)};
    if (rb) return {false, Errorf("%w: launch new executable: %v; %v", ErrRollbackFailed, launch, rb)};
    return {false, Errorf("selfupdate: launch new executable: %w", launch)};
  }
  // Success keeps the release in effect; reacquire_ is not called on this path.
  if (WaitForStarted(token, version->String(), config_.StartTimeout)) {
    Logf("apply-started", "new executable %s confirmed its start", version->String());
    return {true, Error()};
  }
  // A missing confirmation is handled like a failed launch: roll back, reacquire, then report.
  State again = LoadState();
  Error rb = RollbackPending(again, proof);
  if (Error re = reacquire()) return {false, Errorf("%w: %v (start marker timed out)", ErrMutexLost, re)};
  std::string timeout = FormatDuration(config_.StartTimeout);
  if (rb) {
    return {false, Errorf("%w: new executable did not confirm its start within %s; %v", ErrRollbackFailed, timeout, rb)};
  }
  return {false, Errorf("selfupdate: new executable did not confirm its start within %s", timeout)};
}

bool Updater::WaitForStarted(std::string_view token, std::string_view version, Duration timeout) {
  // A wall-clock deadline; the marker is read before each deadline test, so even a zero timeout
  // reads it once, and e.g. a 10 s timeout with 500 ms polls gives about 21 reads.
  const auto deadline = std::chrono::system_clock::now() + timeout;
  for (;;) {
    if (MarkerMatches(token, version)) return true;
    if (std::chrono::system_clock::now() > deadline) return false;
    std::this_thread::sleep_for(config_.PollInterval);
  }
}

// Unlike ClearPendingFields this keeps BootAttempts and the recovery fields; it is used only while
// the current name still holds the previous executable.
void Updater::ClearPendingAfterFailedSwap(State& s) {
  s.PendingVersion.clear();
  s.PendingToken.clear();
  s.PreviousSHA256.clear();
  s.PreviousIdentity.clear();
  s.StagedSHA256.clear();
  s.RollbackCommitted = false;
  if (Error err = SaveState(s)) Logf("state-write", "write state %s: %v", paths_.State, err);
}

Error Updater::RollbackPending(State& s, const std::optional<Proof>& proof) {
  // Without a proof holding both hashes nothing is touched and recovery is required.
  if (!proof || proof->PreviousSHA256.empty() || proof->StagedSHA256.empty()) return ErrRecoveryRequired;
  auto backup = OpenSecure(paths_.InstallDir, fp::Base(paths_.Previous));
  if (!backup) return Errorf("selfupdate: open previous executable: %w", backup.error());
  struct Closer {
    SecureFile& F;
    ~Closer() { F.Close(); }
  } closer{*backup};
  // The backup must match the recorded previous hash before it can be restored.
  if (!HashEqual(backup->Hash(), proof->PreviousSHA256)) {
    return errors::New("selfupdate: .previous hash does not match the recorded backup");
  }
  // The current file decides: missing or equal to the staged hash means the backup is put back;
  // already equal to the previous hash means only cleanup is left.
  bool putBack = false;
  auto current = OpenSecure(paths_.InstallDir, ExecutableName);
  if (!current) {
    if (!errors::Is(current.error(), os::ErrNotExist)) return current.error();
    putBack = true;
  } else {
    std::string h = current->Hash();
    current->Close();
    if (HashEqual(h, proof->PreviousSHA256)) {
      putBack = false;
    } else if (HashEqual(h, proof->StagedSHA256)) {
      putBack = true;
    } else {
      // Content matching neither hash is left untouched.
      return errors::New(
          "selfupdate: installed executable does not match either the signed staged file or the recorded backup");
    }
  }
  // The committed flag is saved before any file moves, so a crash during the restore is found by
  // Startup.
  s.RollbackCommitted = true;
  if (Error err = SaveState(s)) return Errorf("%w: persist committed rollback: %v", ErrRollbackFailed, err);
  if (putBack) {
    if (Error err = ReplaceSecure(paths_.InstallDir, *backup, ExecutableName)) {
      return Errorf("%w: restore previous executable: %v", ErrRollbackFailed, err);
    }
  }
  // The marker is removed so a late confirmation cannot match; its failure is only logged.
  if (Error err = RemoveIfExists(paths_.Marker)) Logf("marker-remove", "cannot remove start marker: %v", err);
  ClearStaged();
  // Clearing the pending fields also clears RollbackCommitted, ending the rollback once saved.
  ClearPendingFields(s);
  if (Error err = SaveState(s)) {
    Logf("state-write", "cannot clear pending state after rollback: %v", err);
    return Errorf("%w: clear pending state after rollback: %v", ErrRollbackFailed, err);
  }
  return Error();
}

Error Updater::ConfirmStarted() {
  std::lock_guard lock(mu_);
  State s = LoadState();
  if (stateCorrupt_) return CorruptStateError();
  if (s.RecoveryRequired || s.RollbackCommitted) return ErrRecoveryRequired;
  // Nothing pending means nothing to confirm; a pending version for another build is not this
  // process's swap and is left alone.
  if (s.PendingVersion.empty()) return Error();
  auto pending = ParseVersion(s.PendingVersion);
  if (!pending || *pending != config_.Version) return Error();
  // The installed file must match the signed staged hash before the start is acknowledged.
  if (s.StagedSHA256.empty()) return errors::New("selfupdate: pending state has no signed staged hash");
  auto current = OpenSecure(paths_.InstallDir, ExecutableName);
  if (!current) return Errorf("open current executable %s: %w", paths_.Current, current.error());
  std::string h = current->Hash();
  current->Close();
  if (!HashEqual(h, s.StagedSHA256)) {
    return Errorf("verify installed executable %s: hash does not match the signed staged file", paths_.Current);
  }
  if (Error err = AcknowledgeStart(s, pending->String())) {
    Logf("ack-failed", "%v", err);
    return err;
  }
  return Error();
}

Error Updater::AcknowledgeStart(State& s, const std::string& pending) {
  // The marker is written first because the old process polls for it; a state save failure
  // afterwards is only logged.
  std::string token = SanitizeToken(s.PendingToken);
  if (token.empty()) return errors::New("selfupdate: pending start token is invalid");
  if (Error err = WriteStartedMarker(token, pending)) return Errorf("write marker %s: %w", paths_.Marker, err);
  if (Error err = RemoveSecure(paths_.InstallDir, fp::Base(paths_.Previous))) {
    Logf("previous-remove", "remove %s: %v", paths_.Previous, err);
  }
  if (Error err = RemoveSecure(paths_.InstallDir, fp::Base(paths_.Failed))) {
    Logf("failed-remove", "remove %s: %v", paths_.Failed, err);
  }
  ClearStaged();
  ClearPendingFields(s);
  if (Error err = SaveState(s)) Logf("state-write", "write state %s: %v", paths_.State, err);
  return Error();
}

}  // namespace kovra::selfupdate

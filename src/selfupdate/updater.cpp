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

constexpr const char* ReasonCommittedRollback =
    "a committed rollback did not complete; previous executable was retained";
constexpr const char* ReasonCorruptPending = "pending update state is corrupt; previous executable was retained";
constexpr const char* ReasonNoProof = "pending update from an earlier process has no independent rollback proof";
constexpr const char* ReasonRepeatedLaunches = "new executable did not confirm its start after repeated launches";
constexpr std::size_t DownloadBufferSize = 256 * 1024;  // bytes per read of the body

std::string utcSeconds(Time t) {
  return formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

void clearPendingFields(State& s) {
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

bool identityEncoding(const std::optional<std::string>& enc) {
  return !enc || strings::equalFold(strings::trimSpace(*enc), "identity");
}

std::vector<https::Header> requestHeaders(const char* accept) {
  return {{"Accept", accept}, {"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}, {"User-Agent", UserAgent}};
}

bool hashEqual(std::string_view a, std::string_view b) { return crypto::constantTimeEqual(io::bytes(a), io::bytes(b)); }

}  // namespace

std::string boundedError(const Error& err) {
  if (!err) return {};
  std::string t = err.message();
  if (t.size() > MaxErrorTextBytes) t.resize(MaxErrorTextBytes);
  return t;
}

std::string sanitizeToken(std::string_view text) {
  std::string_view t = strings::trimSpace(text);
  if (t.size() != 32) return {};
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return std::string(t);
}

std::string encodeState(const State& s) {
  json::Writer w;
  w.beginObject().field("schema", s.Schema);
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) w.field(k, v);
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
  if (s.BootAttempts != 0) w.field("boot_attempts", s.BootAttempts);
  if (s.RollbackCommitted) w.field("rollback_committed", true);
  if (s.RecoveryRequired) w.field("recovery_required", true);
  opt("recovery_reason", s.RecoveryReason);
  w.endObject();
  return w.finish().value_or(std::string());
}

Result<State> decodeState(std::string_view data) {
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
  if (Error err = decodeStrictJSON(data, fields)) return fail(err);
  if (s.Schema != StateSchema) return fail(errorf("%w %q", ErrStateSchema, s.Schema));
  return s;
}

// ---- Paths -------------------------------------------------------------------

Result<Paths> NewPaths(std::string_view installDir, std::string_view dataDir) {
  if (!fp::isAbs(installDir) || !fp::isAbs(dataDir)) {
    return fail(errors::New("selfupdate: install and data directories must be absolute"));
  }
  Paths p;
  p.InstallDir = fp::clean(installDir);
  p.DataDir = fp::clean(dataDir);
  if (p.InstallDir == p.DataDir) return fail(errors::New("selfupdate: install and data directories must differ"));
  p.Current = fp::join(p.InstallDir, ExecutableName);
  p.Previous = p.Current + ".previous";
  p.Staged = p.Current + ".staged";
  p.Failed = p.Current + ".failed";
  p.StagedDescriptor = fp::join(p.InstallDir, "kovra-zuzi.latest.json");
  p.State = fp::join(p.DataDir, "update-state.json");
  p.Marker = fp::join(p.DataDir, "update-started.json");
  p.Log = fp::join(p.DataDir, "update.log");
  return p;
}

Error Paths::Prepare() const {
  if (Error err = validateRoot(InstallDir)) return errorf("selfupdate: installation directory is unavailable: %w", err);
  return PrepareDataDir(DataDir);
}

Error PrepareDataDir(std::string_view dataDir) {
  if (!fp::isAbs(dataDir)) return errors::New("selfupdate: data directory must be absolute");
  if (Error err = platform::mkdirAll(dataDir, 0700)) return errorf("selfupdate: create data directory: %w", err);
  if (Error err = validateRoot(dataDir)) return errorf("selfupdate: data directory is unavailable: %w", err);
  if (Error err = platform::checkPrivateFolder(fp::clean(dataDir))) {
    return errorf("selfupdate: data directory is refused: %w", err);
  }
  return Error();
}

Result<std::string> InstallDirFromExecutable() {
  auto exe = platform::executablePath();
  if (!exe) return fail(exe.error());
  auto abs = fp::abs(*exe);
  if (!abs) return fail(abs.error());
  return fp::dir(*abs);
}

Result<std::string> DefaultDataDir() {
  if (auto local = platform::lookupEnv("LOCALAPPDATA")) {
    std::string d = fp::join(*local, "KOVRA Zuzi");
    if (fp::isAbs(d)) return d;
  }
  auto state = platform::userStateDir();
  if (!state) return fail(errorf("selfupdate: no per-user data directory is available: %w", state.error()));
  std::string d = fp::join(*state, "KOVRA Zuzi");
  if (fp::isAbs(d)) return d;
  return fail(errors::New("selfupdate: no per-user data directory is available"));
}

// ---- Logger ------------------------------------------------------------------

Result<std::shared_ptr<Logger>> Logger::Open(std::string_view path) {
  if (!fp::isAbs(path)) return fail(errorf("selfupdate: open log %s: the path must be absolute", path));
  const std::string clean = fp::clean(path);
  auto dir = platform::Root::open(fp::dir(clean));
  if (!dir) return fail(errorf("selfupdate: open log %s: %w", clean, dir.error()));
  auto f = dir->openFile(fp::base(clean), platform::OpenFlags::Write | platform::OpenFlags::Append |
                                              platform::OpenFlags::Create, 0600);
  (void)dir->close();
  if (!f) return fail(errorf("selfupdate: open log %s: %w", clean, f.error()));
  auto st = f->stat();
  if (!st) return fail(errorf("selfupdate: open log %s: %w", clean, st.error()));
  if (st->links > 1) return fail(errorf("selfupdate: open log %s: the file has other names (hard links)", clean));
  auto l = std::make_shared<Logger>();
  l->size_ = st->size;
  l->file_ = std::move(*f);
  return l;
}

Logger::~Logger() { Close(); }

void Logger::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  (void)file_.close();
}

void Logger::write(std::string_view code, const std::string& message) {
  std::string line = utcSeconds(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now())) + " " +
                     std::string(code) + " " + message + "\n";
  std::lock_guard lock(mu_);
  if (closed_ || !file_.valid()) return;
  if (size_ + static_cast<std::int64_t>(line.size()) > maxLogSize) {
    // Start over empty; the file is opened for appending, so the next write
    // lands at the new end.
    if (file_.truncate(0) || !file_.seek(0, 0)) return;
    size_ = 0;
  }
  if (!file_.write(io::bytes(line))) size_ += static_cast<std::int64_t>(line.size());
}

// ---- Updater -----------------------------------------------------------------

Result<std::unique_ptr<Updater>> Updater::New(Options o) {
  static const crypto::Ed25519PublicKey zeroKey{};
  if (o.Config.PublicKey == zeroKey) return fail(errorf("%w: pinned public key is missing", ErrNotConfigured));
  if (o.Config.BaseURL.Host.empty()) return fail(errorf("%w: base URL is missing", ErrNotConfigured));
  if (o.Config.VersionText.empty()) o.Config.VersionText = o.Config.Version.String();
  auto orDefault = [](Duration& d, Duration def) {
    if (d <= Duration::zero()) d = def;
  };
  orDefault(o.Config.CheckInterval, CheckInterval);
  orDefault(o.Config.StartTimeout, StartTimeout);
  orDefault(o.Config.PollInterval, MarkerPollInterval);
  orDefault(o.Config.DescriptorTimeout, DescriptorTimeout);
  orDefault(o.Config.DownloadTimeout, DownloadTimeout);
  auto paths = NewPaths(o.InstallDir, o.DataDir);
  if (!paths) return fail(paths.error());
  if (Error err = paths->Prepare()) return fail(err);
  std::unique_ptr<Updater> u(new Updater());
  u->config_ = std::move(o.Config);
  u->paths_ = std::move(*paths);
  // The client never follows a redirect (https/https.h), so a redirect
  // comes back as the final response and fails the status check.
  u->client_ = o.Client ? std::move(*o.Client) : https::Client();
  u->now_ = std::move(o.Now);
  u->runtime_ = o.Runtime ? std::move(o.Runtime) : processRuntime();
  u->logger_ = std::move(o.Logger);
  u->release_ = std::move(o.Release);
  u->reacquire_ = std::move(o.Reacquire);
  return u;
}

Result<std::unique_ptr<Updater>> Updater::FromBuild(Options o) {
  auto cfg = LoadBuildConfig();
  if (!cfg) return fail(cfg.error());
  o.Config = std::move(*cfg);
  return New(std::move(o));
}

Updater::~Updater() { background_.close(); }

// ---- State and marker --------------------------------------------------------

State Updater::loadState() {
  State fresh;
  auto data = readPathBounded(paths_.State, MaxStateSize);
  if (!data) {
    if (errors::is(data.error(), os::ErrNotExist)) {
      stateCorrupt_ = false;
      stateErr_ = Error();
      return fresh;
    }
    stateCorrupt_ = true;
    stateErr_ = data.error();
    logf("state-read", "cannot read update state: %v", data.error());
    return fresh;
  }
  auto s = decodeState(*data);
  if (!s) {
    stateCorrupt_ = true;
    stateErr_ = s.error();
    if (errors::is(s.error(), ErrStateSchema)) {
      logf("state-invalid", "%v", stateErr_);
    } else {
      logf("state-invalid", "update state is corrupt; refusing automatic action: %v", s.error());
    }
    return fresh;
  }
  stateCorrupt_ = false;
  stateErr_ = Error();
  return std::move(*s);
}

Error Updater::corruptStateError() const {
  if (!stateErr_) return ErrStateCorrupt;
  return errorf("%w: %v", ErrStateCorrupt, stateErr_);
}

Error Updater::saveState(State& s) {
  s.Schema = StateSchema;
  auto hw = ParseVersion(s.HighWaterVersion);
  if (!hw || hw->Compare(config_.Version) < 0) s.HighWaterVersion = config_.Version.String();
  std::string data = encodeState(s);
  if (static_cast<std::int64_t>(data.size()) > MaxStateSize) return errors::New("selfupdate: update state is too large");
  if (Error err = writePathAtomic(paths_.State, data, 0600)) return errorf("selfupdate: write update state: %w", err);
  return Error();
}

Error Updater::writeStartedMarker(std::string_view token, std::string_view version) {
  if (token.size() != 32) return errors::New("selfupdate: started marker token is invalid");
  json::Writer w;
  w.beginObject().field("schema", MarkerSchema).field("token", token).field("version", version);
  w.field("started_at", utcSeconds(now())).endObject();
  auto data = w.finish();
  if (!data) return data.error();
  return writePathAtomic(paths_.Marker, *data, 0600);
}

bool Updater::markerMatches(std::string_view token, std::string_view version) {
  auto data = readPathBounded(paths_.Marker, MaxStateSize);
  if (!data) return false;
  std::string schema, tok, ver, at;
  json::Fields fields = {{"schema", schema}, {"token", tok}, {"version", ver}, {"started_at", at}};
  if (decodeStrictJSON(*data, fields)) return false;
  if (schema != MarkerSchema || tok.size() != 32) return false;
  return tok == token && ver == version;
}

// ---- Check and download ------------------------------------------------------

bool Updater::throttled(const State& s) const {
  auto last = parseRFC3339(s.LastCheck);
  if (!last) return false;
  Duration since = now() - *last;
  return since >= Duration::zero() && since < config_.CheckInterval;
}

std::pair<CheckResult, Error> Updater::Check(const Context& ctx, bool manual) {
  std::lock_guard lock(mu_);
  State s = loadState();
  if (stateCorrupt_) return {CheckResult{}, corruptStateError()};
  if (s.RecoveryRequired || s.RollbackCommitted) return {CheckResult{}, ErrRecoveryRequired};
  if (!s.PendingVersion.empty()) return {CheckResult{}, ErrPendingUpdate};
  if (!manual && throttled(s)) return {CheckResult{CheckThrottled, {}}, ErrThrottled};
  s.LastCheck = utcSeconds(now());
  s.LastError.clear();
  if (Error err = saveState(s)) logf("state-write", "cannot save update state: %v", err);

  auto [result, err] = check(ctx);

  State after = loadState();
  if (stateCorrupt_) return {result, corruptStateError()};
  after.LastError = boundedError(err);
  if (Error serr = saveState(after)) logf("state-write", "cannot save update state: %v", serr);
  if (err) logf("check-failed", "%v", err);
  return {result, err};
}

void Updater::StartBackground(const Context& ctx) {
  Error started = background_.go([this, ctx] {
    auto [result, err] = Check(ctx, false);
    if (err && !errors::is(err, ErrThrottled) && !errors::is(err, context::ErrCanceled)) {
      logf("background-check", "%v", err);
    }
  });
  if (started) logf("background-check", "%v", started);
}

std::pair<CheckResult, Error> Updater::check(const Context& ctx) {
  auto fetched = fetchDescriptor(ctx);
  if (!fetched) return {CheckResult{}, fetched.error()};
  auto& [raw, d] = *fetched;
  if (Error err = d.Verify(config_.PublicKey)) return {CheckResult{}, err};
  auto published = d.VerifiedVersion();
  if (!published) return {CheckResult{}, published.error()};
  if (auto origin = checkOrigin(config_.BaseURL, d.URL); !origin) return {CheckResult{}, origin.error()};

  State s = loadState();
  if (stateCorrupt_) return {CheckResult{}, ErrStateCorrupt};
  Version accepted = acceptedVersion(config_.Version, s.HighWaterVersion);
  if (belowAccepted(*published, accepted)) {
    logf("check-older", "published %s is below accepted %s; no update", published->String(), accepted.String());
    return {CheckResult{CheckUpToDate, *published}, Error()};
  }
  if (stalePublication(d.PublishedAt, s.LastSeenPublishedAt)) {
    logf("check-stale", "published %s is older than accepted %s; no update", d.PublishedAt, s.LastSeenPublishedAt);
    return {CheckResult{CheckUpToDate, *published}, Error()};
  }
  // Accepted before any download: a failed download does not lower the mark.
  s.HighWaterVersion = (published->Compare(accepted) > 0 ? *published : accepted).String();
  auto pubTime = parseRFC3339(d.PublishedAt);
  auto seen = parseRFC3339(s.LastSeenPublishedAt);
  if (pubTime && (!seen || *pubTime > *seen)) s.LastSeenPublishedAt = utcSeconds(*pubTime);
  if (Error err = saveState(s)) return {CheckResult{}, errorf("selfupdate: persist accepted version: %w", err)};

  if (published->Compare(config_.Version) > 0) {
    auto file = fetchExecutable(ctx, d);
    if (!file) return {CheckResult{}, file.error()};
    Error err = stageVerified(*file, raw);
    file->Close();
    if (err) return {CheckResult{}, err};
    logf("check-staged", "staged %s for the next start", published->String());
    return {CheckResult{CheckDownloaded, *published}, Error()};
  }
  logf("check-current", "published %s, installed %s", published->String(), config_.Version.String());
  return {CheckResult{CheckUpToDate, *published}, Error()};
}

Result<std::pair<std::string, Descriptor>> Updater::fetchDescriptor(const Context& ctx) {
  https::Request req;
  req.url = config_.DescriptorURL().String();
  req.headers = requestHeaders("application/json");
  req.timeout = config_.DescriptorTimeout;
  req.maxBodyBytes = MaxDescriptorSize + 1;
  auto resp = client_.get(ctx, req);
  if (!resp) return fail(errorf("selfupdate: fetch descriptor: %w", resp.error()));
  auto& r = **resp;
  struct Closer {
    https::Response& r;
    ~Closer() { (void)r.close(); }
  } closer{r};
  if (r.status() != 200) return fail(errorf("selfupdate: descriptor HTTP status %d", r.status()));
  if (auto enc = r.header("Content-Encoding"); !identityEncoding(enc)) {
    return fail(errorf("selfupdate: descriptor content encoding %q is not accepted", *enc));
  }
  // readResponseBounded: a declared length over the limit is refused unread.
  if (auto len = r.contentLength(); len && *len > MaxDescriptorSize) {
    return fail(errorf("%w: response length %d exceeds %d", ErrSize, *len, MaxDescriptorSize));
  }
  std::string body;
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = r.read(buf);
    if (!n) {
      if (errors::is(n.error(), io::ErrEOF)) break;
      if (errors::is(n.error(), https::ErrBodyTooLarge)) break;  // body already holds limit + 1 bytes
      return fail(errorf("selfupdate: read response: %w", n.error()));
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  if (static_cast<std::int64_t>(body.size()) > MaxDescriptorSize) {
    return fail(errorf("%w: response is larger than %d bytes", ErrSize, MaxDescriptorSize));
  }
  auto d = ParseDescriptor(body);
  if (!d) return fail(d.error());
  return std::pair{std::move(body), std::move(*d)};
}

Result<SecureFile> Updater::fetchExecutable(const Context& ctx, const Descriptor& d) {
  auto url = checkOrigin(config_.BaseURL, d.URL);
  if (!url) return fail(url.error());
  https::Request req;
  req.url = url->String();
  req.headers = requestHeaders("application/octet-stream");
  req.timeout = config_.DownloadTimeout;
  req.maxBodyBytes = d.Size + 1;
  auto resp = client_.get(ctx, req);
  if (!resp) return fail(errorf("selfupdate: download executable: %w", resp.error()));
  auto& r = **resp;
  struct Closer {
    https::Response& r;
    ~Closer() { (void)r.close(); }
  } closer{r};
  if (r.status() != 200) return fail(errorf("selfupdate: executable HTTP status %d", r.status()));
  if (auto enc = r.header("Content-Encoding"); !identityEncoding(enc)) {
    return fail(errorf("selfupdate: executable content encoding %q is not accepted", *enc));
  }
  if (auto len = r.contentLength(); len && *len != d.Size) {
    return fail(errorf("%w: HTTP length %d, signed size %d", ErrHash, *len, d.Size));
  }
  auto name = tempName("download");
  if (!name) return fail(name.error());
  auto file = createSecure(paths_.InstallDir, *name, 0700);
  if (!file) return fail(errorf("selfupdate: create download file: %w", file.error()));
  auto discard = [&](Error err) {
    file->Close();
    (void)removeSecure(paths_.InstallDir, *name);
    return fail(err);
  };
  // The body goes into the file and the hash together, never whole into memory.
  crypto::Hasher hasher(crypto::HashAlgo::Sha256);
  std::vector<std::uint8_t> buf(DownloadBufferSize);
  std::int64_t total = 0;
  for (;;) {
    auto n = r.read(buf);
    if (!n) {
      if (errors::is(n.error(), io::ErrEOF)) break;
      if (errors::is(n.error(), https::ErrBodyTooLarge)) break;  // size + 1 bytes are in
      return discard(errorf("selfupdate: read executable: %w", n.error()));
    }
    ByteView chunk(buf.data(), *n);
    if (Error err = file->file().write(chunk)) return discard(errorf("selfupdate: read executable: %w", err));
    hasher.update(chunk);
    total += static_cast<std::int64_t>(*n);
  }
  if (total != d.Size) return discard(errorf("%w: downloaded %d bytes, signed size %d", ErrSize, total, d.Size));
  if (Error err = file->file().sync()) return discard(err);
  std::string got = hex::encode(hasher.finish());
  if (!hashEqual(got, d.SHA256)) return discard(errorf("%w: sha256 %s, signed sha256 %s", ErrHash, got, d.SHA256));
  // Record what was verified; replaceSecure hashes the file again against
  // it right before the rename.
  recordVerified(*file, got, total);
  if (Error err = verifyExecutableSecure(&*file)) return discard(err);
  return std::move(*file);
}

Error Updater::stageVerified(SecureFile& file, std::string_view rawDescriptor) {
  if (Error err = replaceSecure(paths_.InstallDir, file, fp::base(paths_.Staged))) {
    (void)removeSecure(paths_.InstallDir, file.Name());
    return errorf("selfupdate: stage executable: %w", err);
  }
  if (Error err = writePathAtomic(paths_.StagedDescriptor, rawDescriptor, 0600)) {
    (void)removeSecure(paths_.InstallDir, fp::base(paths_.Staged));
    return errorf("selfupdate: stage descriptor: %w", err);
  }
  return Error();
}

// ---- Start-up, swap and rollback ---------------------------------------------

StartupResult Updater::Startup() {
  std::lock_guard lock(mu_);
  const Version running = config_.Version;
  auto fatal = [&](Error err) { return StartupResult{StartupFatal, running, std::move(err)}; };
  State s = loadState();
  if (stateCorrupt_) return fatal(corruptStateError());
  if (s.RollbackCommitted) {
    s.RecoveryRequired = true;
    s.RecoveryReason = ReasonCommittedRollback;
    if (Error err = saveState(s)) logf("state-write", "cannot persist committed-rollback recovery: %v", err);
    return fatal(ErrRecoveryRequired);
  }
  if (s.RecoveryRequired) {
    logf("recovery-required", "%s", s.RecoveryReason);
    return fatal(ErrRecoveryRequired);
  }
  if (!s.PendingVersion.empty()) {
    auto pending = ParseVersion(s.PendingVersion);
    if (!pending) {
      s.RecoveryRequired = true;
      s.RecoveryReason = ReasonCorruptPending;
      if (Error err = saveState(s)) logf("state-write", "cannot persist corrupt-pending recovery state: %v", err);
      logf("pending-invalid", "%s", s.RecoveryReason);
      return fatal(ErrRecoveryRequired);
    }
    if (*pending != running) {
      s.RecoveryRequired = true;
      s.RecoveryReason = ReasonNoProof;
      if (Error err = saveState(s)) logf("state-write", "cannot persist pending recovery state: %v", err);
      return fatal(ErrRecoveryRequired);
    }
    if (s.BootAttempts + 1 > MaxUnconfirmedStarts) {
      s.BootAttempts += 1;
      s.RecoveryRequired = true;
      s.RecoveryReason = ReasonRepeatedLaunches;
      if (Error err = saveState(s)) logf("state-write", "cannot persist recovery state: %v", err);
      logf("recovery-required", "%s", s.RecoveryReason);
      return fatal(ErrRecoveryRequired);
    }
    s.BootAttempts += 1;
    if (Error err = saveState(s)) {
      logf("state-write", "cannot persist start attempt: %v", err);
      return fatal(errorf("%w: cannot persist start attempt: %v", ErrStateCorrupt, err));
    }
    return StartupResult{StartupReady, running, Error()};
  }
  cleanupAfterSuccessfulStart();
  auto [replaced, err] = applyStaged();
  if (err) {
    if (errors::is(err, ErrMutexLost) || errors::is(err, ErrRollbackFailed)) return fatal(err);
    logf("apply-failed", "%v", err);
    return StartupResult{StartupReady, running, err};
  }
  if (replaced) return StartupResult{StartupReplaced, running, Error()};
  return StartupResult{StartupReady, running, Error()};
}

void Updater::cleanupAfterSuccessfulStart() {
  State s = loadState();
  if (stateCorrupt_ || s.RecoveryRequired || s.RollbackCommitted) {
    logf("cleanup-skipped", "recovery-required; .previous is retained for the installer");
    return;
  }
  if (Error err = removeSecure(paths_.InstallDir, fp::base(paths_.Previous))) {
    logf("previous-remove", "remove %s: %v", paths_.Previous, err);
  }
  if (Error err = removeSecure(paths_.InstallDir, fp::base(paths_.Failed))) {
    logf("failed-remove", "remove %s: %v", paths_.Failed, err);
  }
  if (Error err = removeSecure(paths_.DataDir, fp::base(paths_.Marker))) {
    logf("marker-remove", "remove %s: %v", paths_.Marker, err);
  }
  cleanupTemporaryDownloads();
}

void Updater::cleanupTemporaryDownloads() {
  for (const std::string& dir : {paths_.InstallDir, paths_.DataDir}) {
    auto entries = platform::readDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.isDir()) continue;
      for (const char* prefix : {".kovra-help-download-", ".kovra-help-copy-", ".kovra-help-tmp-", ".kovra-help-atomic-"}) {
        if (e.name.starts_with(prefix)) {
          (void)removeSecure(dir, e.name);
          break;
        }
      }
    }
  }
}

void Updater::clearStaged() {
  (void)removeSecure(paths_.InstallDir, fp::base(paths_.Staged));
  (void)removeSecure(paths_.InstallDir, fp::base(paths_.StagedDescriptor));
}

Result<std::pair<std::string, Descriptor>> Updater::descriptorFromStaged() {
  auto raw = readPathBounded(paths_.StagedDescriptor, MaxDescriptorSize);
  if (!raw) return fail(raw.error());
  auto d = ParseDescriptor(*raw);
  if (!d) return fail(d.error());
  if (Error err = d->Verify(config_.PublicKey)) return fail(err);
  if (auto origin = checkOrigin(config_.BaseURL, d->URL); !origin) return fail(origin.error());
  return std::pair{std::move(*raw), std::move(*d)};
}

Result<SecureFile> Updater::verifyStaged(const Descriptor& d) {
  auto f = openSecure(paths_.InstallDir, fp::base(paths_.Staged));
  if (!f) return fail(f.error());
  if (f->Size() != d.Size) {
    f->Close();
    return fail(errorf("%w: staged size %d, signed size %d", ErrHash, f->Size(), d.Size));
  }
  if (!hashEqual(f->Hash(), d.SHA256)) {
    f->Close();
    return fail(errorf("%w: staged sha256 does not match", ErrHash));
  }
  if (Error err = verifyExecutableSecure(&*f)) {
    f->Close();
    return fail(err);
  }
  return std::move(*f);
}

std::pair<bool, Error> Updater::applyStaged() {
  auto staged = descriptorFromStaged();
  if (!staged) {
    clearStaged();
    if (errors::is(staged.error(), os::ErrNotExist)) return {false, Error()};
    logf("staged-invalid", "discarding staged update: %v", staged.error());
    return {false, staged.error()};
  }
  const Descriptor& d = staged->second;
  auto version = d.VerifiedVersion();
  if (!version) {
    clearStaged();
    return {false, version.error()};
  }
  if (version->Compare(config_.Version) <= 0) {
    clearStaged();
    return {false, Error()};
  }
  State s = loadState();
  if (stateCorrupt_) {
    clearStaged();
    return {false, corruptStateError()};
  }
  Version accepted = acceptedVersion(config_.Version, s.HighWaterVersion);
  if (belowAccepted(*version, accepted)) {
    clearStaged();
    return {false, errorf("%w: staged %s, accepted %s", ErrRollbackRefused, version->String(), accepted.String())};
  }
  if (stalePublication(d.PublishedAt, s.LastSeenPublishedAt)) {
    clearStaged();
    return {false, errorf("%w: staged %s, accepted %s", ErrStalePublication, d.PublishedAt, s.LastSeenPublishedAt)};
  }
  auto file = verifyStaged(d);
  if (!file) {
    clearStaged();
    return {false, file.error()};
  }
  struct Closer {
    SecureFile& f;
    ~Closer() { f.Close(); }
  } closer{*file};

  auto current = openSecure(paths_.InstallDir, ExecutableName);
  if (!current) return {false, errorf("open current executable %s: %w", paths_.Current, current.error())};
  std::string currentHash = current->Hash();
  std::string currentID = current->ID();
  current->Close();
  if (Error err = removeSecure(paths_.InstallDir, fp::base(paths_.Previous))) {
    return {false, errorf("remove old previous %s: %w", paths_.Previous, err)};
  }
  std::array<std::uint8_t, 16> tok{};
  crypto::randomBytes(tok);
  std::string token = hex::encode(tok);

  // The swap is recorded before the first rename, so any later start can
  // tell what was done.
  s.PendingVersion = version->String();
  s.PendingToken = token;
  s.PreviousSHA256 = currentHash;
  s.PreviousIdentity = currentID;
  s.StagedSHA256 = file->Hash();
  Proof proof{currentHash, currentID, file->Hash()};
  if (Error err = saveState(s)) return {false, errorf("write state %s: %w", paths_.State, err)};

  if (Error err = platform::rename(paths_.Current, paths_.Previous)) {
    clearPendingAfterFailedSwap(s);
    return {false, errorf("rename %s -> %s: %w", paths_.Current, paths_.Previous, err)};
  }
  if (Error err = replaceSecure(paths_.InstallDir, *file, ExecutableName)) {
    if (Error restore = platform::rename(paths_.Previous, paths_.Current)) {
      s.RecoveryRequired = true;
      s.RecoveryReason = format("rename staged -> current failed: %v; restore previous -> current failed: %v", err, restore);
      (void)saveState(s);
      return {false, errorf("%w: rename %s -> %s: %v; restore %s -> %s: %v", ErrRollbackFailed, paths_.Staged,
                            paths_.Current, err, paths_.Previous, paths_.Current, restore)};
    }
    clearPendingAfterFailedSwap(s);
    return {false, errorf("rename %s -> %s: %w", paths_.Staged, paths_.Current, err)};
  }
  auto installed = hashSecurePath(paths_.InstallDir, ExecutableName);
  if (!installed || !hashEqual(*installed, proof.stagedSHA256)) {
    State again = loadState();
    Error why = installed ? errors::New("hash differs") : installed.error();
    if (Error rb = rollbackPending(again, proof)) {
      return {false, errorf("%w: verify installed hash: %v; %v", ErrRollbackFailed, why, rb)};
    }
    return {false, errors::New("selfupdate: installed executable hash differs after rename")};
  }
  logf("apply-swap", "installed %s, waiting for start marker", version->String());
  if (release_) release_();

  auto reacquire = [&]() -> Error { return reacquire_ ? reacquire_() : Error(); };
  if (Error launch = runtime_->Launch(paths_.Current)) {
    State again = loadState();
    Error rb = rollbackPending(again, proof);
    if (Error re = reacquire()) return {false, errorf("%w: %v (launch failed: %v)", ErrMutexLost, re, launch)};
    if (rb) return {false, errorf("%w: launch new executable: %v; %v", ErrRollbackFailed, launch, rb)};
    return {false, errorf("selfupdate: launch new executable: %w", launch)};
  }
  if (waitForStarted(token, version->String(), config_.StartTimeout)) {
    logf("apply-started", "new executable %s confirmed its start", version->String());
    return {true, Error()};
  }
  State again = loadState();
  Error rb = rollbackPending(again, proof);
  if (Error re = reacquire()) return {false, errorf("%w: %v (start marker timed out)", ErrMutexLost, re)};
  std::string timeout = formatDuration(config_.StartTimeout);
  if (rb) {
    return {false, errorf("%w: new executable did not confirm its start within %s; %v", ErrRollbackFailed, timeout, rb)};
  }
  return {false, errorf("selfupdate: new executable did not confirm its start within %s", timeout)};
}

bool Updater::waitForStarted(std::string_view token, std::string_view version, Duration timeout) {
  const auto deadline = std::chrono::system_clock::now() + timeout;
  for (;;) {
    if (markerMatches(token, version)) return true;
    if (std::chrono::system_clock::now() > deadline) return false;
    std::this_thread::sleep_for(config_.PollInterval);
  }
}

void Updater::clearPendingAfterFailedSwap(State& s) {
  s.PendingVersion.clear();
  s.PendingToken.clear();
  s.PreviousSHA256.clear();
  s.PreviousIdentity.clear();
  s.StagedSHA256.clear();
  s.RollbackCommitted = false;
  if (Error err = saveState(s)) logf("state-write", "write state %s: %v", paths_.State, err);
}

Error Updater::rollbackPending(State& s, const std::optional<Proof>& proof) {
  if (!proof || proof->previousSHA256.empty() || proof->stagedSHA256.empty()) return ErrRecoveryRequired;
  auto backup = openSecure(paths_.InstallDir, fp::base(paths_.Previous));
  if (!backup) return errorf("selfupdate: open previous executable: %w", backup.error());
  struct Closer {
    SecureFile& f;
    ~Closer() { f.Close(); }
  } closer{*backup};
  if (!hashEqual(backup->Hash(), proof->previousSHA256)) {
    return errors::New("selfupdate: .previous hash does not match the recorded backup");
  }
  bool putBack = false;
  auto current = openSecure(paths_.InstallDir, ExecutableName);
  if (!current) {
    if (!errors::is(current.error(), os::ErrNotExist)) return current.error();
    putBack = true;
  } else {
    std::string h = current->Hash();
    current->Close();
    if (hashEqual(h, proof->previousSHA256)) {
      putBack = false;
    } else if (hashEqual(h, proof->stagedSHA256)) {
      putBack = true;
    } else {
      return errors::New(
          "selfupdate: installed executable does not match either the signed staged file or the recorded backup");
    }
  }
  s.RollbackCommitted = true;
  if (Error err = saveState(s)) return errorf("%w: persist committed rollback: %v", ErrRollbackFailed, err);
  if (putBack) {
    if (Error err = replaceSecure(paths_.InstallDir, *backup, ExecutableName)) {
      return errorf("%w: restore previous executable: %v", ErrRollbackFailed, err);
    }
  }
  if (Error err = removeIfExists(paths_.Marker)) logf("marker-remove", "cannot remove start marker: %v", err);
  clearStaged();
  clearPendingFields(s);
  if (Error err = saveState(s)) {
    logf("state-write", "cannot clear pending state after rollback: %v", err);
    return errorf("%w: clear pending state after rollback: %v", ErrRollbackFailed, err);
  }
  return Error();
}

Error Updater::ConfirmStarted() {
  std::lock_guard lock(mu_);
  State s = loadState();
  if (stateCorrupt_) return corruptStateError();
  if (s.RecoveryRequired || s.RollbackCommitted) return ErrRecoveryRequired;
  if (s.PendingVersion.empty()) return Error();
  auto pending = ParseVersion(s.PendingVersion);
  if (!pending || *pending != config_.Version) return Error();
  if (s.StagedSHA256.empty()) return errors::New("selfupdate: pending state has no signed staged hash");
  auto current = openSecure(paths_.InstallDir, ExecutableName);
  if (!current) return errorf("open current executable %s: %w", paths_.Current, current.error());
  std::string h = current->Hash();
  current->Close();
  if (!hashEqual(h, s.StagedSHA256)) {
    return errorf("verify installed executable %s: hash does not match the signed staged file", paths_.Current);
  }
  if (Error err = acknowledgeStart(s, pending->String())) {
    logf("ack-failed", "%v", err);
    return err;
  }
  return Error();
}

Error Updater::acknowledgeStart(State& s, const std::string& pending) {
  std::string token = sanitizeToken(s.PendingToken);
  if (token.empty()) return errors::New("selfupdate: pending start token is invalid");
  if (Error err = writeStartedMarker(token, pending)) return errorf("write marker %s: %w", paths_.Marker, err);
  if (Error err = removeSecure(paths_.InstallDir, fp::base(paths_.Previous))) {
    logf("previous-remove", "remove %s: %v", paths_.Previous, err);
  }
  if (Error err = removeSecure(paths_.InstallDir, fp::base(paths_.Failed))) {
    logf("failed-remove", "remove %s: %v", paths_.Failed, err);
  }
  clearStaged();
  clearPendingFields(s);
  if (Error err = saveState(s)) logf("state-write", "write state %s: %v", paths_.State, err);
  return Error();
}

}  // namespace kovra::selfupdate

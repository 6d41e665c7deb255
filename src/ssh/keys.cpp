/*
 * Reads and writes OpenSSH public keys and authorized-keys lines, and signs with ed25519.
 * PublicKey::Parse keeps the whole wire form and checks that the body has the right shape. Only
 * ssh-ed25519 keys keep their 32 raw bytes and can Verify. Certificates are accepted once their
 * nonce reads, and the other listed types are accepted by counting their length-prefixed fields.
 * ParseAuthorizedKey skips blank and '#' lines, splits off an options field when the first word is
 * not a known type, and passes the rest to ParseKeyFields. It returns the first key line it finds,
 * with the text after that line in Rest.
 */
#include "ssh/keys.h"

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/encoding.h"

namespace kovra::ssh {

namespace {

// Types we parse only to name them: each entry is the type and the number of
// length-prefixed fields that follow it in the wire form.
struct ForeignType {
  std::string_view Name;
  int Fields;
};
constexpr std::array<ForeignType, 7> ForeignTypes = {{
    {"ssh-rsa", 2},                                // e, n
    {"ssh-dss", 4},                                // p, q, g, y
    {"ecdsa-sha2-nistp256", 2},                    // curve, Q
    {"ecdsa-sha2-nistp384", 2},
    {"ecdsa-sha2-nistp521", 2},
    {"sk-ecdsa-sha2-nistp256@openssh.com", 3},     // curve, Q, application
    {"sk-ssh-ed25519@openssh.com", 2},             // key, application
}};

// True only when there is at least one character before the suffix, so the bare suffix alone is
// not a certificate type.
bool IsCertType(std::string_view t) {
  constexpr std::string_view suffix = "-cert-v01@openssh.com";
  return t.size() > suffix.size() && t.substr(t.size() - suffix.size()) == suffix;
}

// ParseAuthorizedKey uses this to tell a leading key type from a leading options field, so any
// name ending in the certificate suffix counts.
bool KnownType(std::string_view t) {
  if (t == KeyEd25519 || IsCertType(t)) return true;
  return std::any_of(ForeignTypes.begin(), ForeignTypes.end(), [&](const ForeignType& f) { return f.Name == t; });
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Strips CR and LF as well as blanks, so a line taken from a CRLF file ends cleanly.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsSpace(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Splits the options field off a line: it ends at the first blank outside
// double quotes. Returns false for an unterminated quote.
bool SplitOptions(std::string_view line, std::vector<std::string>& options, std::string_view& after) {
  bool quoted = false;
  std::size_t start = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    char c = line[i];
    // An escaped quote inside quotes skips both characters, so it neither ends the quoted part nor
    // is seen as a separator.
    if (c == '\\' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == ',') {
      // Options are kept as raw text, quotes and backslashes included. For example, command="a
      // \"b\"",no-pty ssh-ed25519 ... gives two options, and after starts at the blank.
      options.emplace_back(line.substr(start, i - start));
      start = i + 1;
    } else if (IsSpace(c)) {
      break;
    }
  }
  // An unterminated quote fails the whole split.
  if (quoted) return false;
  // The last option is pushed when the loop stops at a blank or at the end. With no blank, after
  // is empty and ParseKeyFields then reports ErrNoKeyFound.
  options.emplace_back(line.substr(start, i - start));
  for (const auto& o : options) {
    // A leading, doubled or trailing comma leaves an empty option and fails.
    if (o.empty()) return false;
  }
  after = line.substr(i);
  return true;
}

// Parses "type base64 [comment]".
Result<AuthorizedKey> ParseKeyFields(std::string_view line) {
  line = Trim(line);
  std::size_t sp = 0;
  while (sp < line.size() && !IsSpace(line[sp])) ++sp;
  std::string_view type = line.substr(0, sp);
  std::string_view rest = Trim(line.substr(sp));
  std::size_t sp2 = 0;
  while (sp2 < rest.size() && !IsSpace(rest[sp2])) ++sp2;
  std::string_view b64 = rest.substr(0, sp2);
  // The comment is everything after the base64 field, inner blanks included.
  std::string_view comment = Trim(rest.substr(sp2));
  if (type.empty() || b64.empty()) return Fail(ErrNoKeyFound);
  if (!KnownType(type)) return Fail(ErrUnknownKeyType);
  auto blob = base64::Decode(b64);
  if (!blob) return Fail(Errorf("%w: key is not valid base64", ErrMalformedKey));
  auto key = PublicKey::Parse(*blob);
  if (!key) return Fail(key.error());
  // The type named on the line must match the type inside the decoded blob.
  if (key->Type() != type) return Fail(Errorf("%w: line names %q but the key is %q", ErrMalformedKey, type, key->Type()));
  AuthorizedKey out;
  out.Type = std::string(type);
  out.Key = std::move(*key);
  out.Comment = std::string(comment);
  return out;
}

class Ed25519Signer final : public Signer {
 public:
  explicit Ed25519Signer(const crypto::Ed25519KeyPair& pair)
      : priv_(pair.Priv), pub_(ssh::PublicKey::FromEd25519(pair.Pub)) {}
  ~Ed25519Signer() override { crypto::Wipe(priv_); }
  const ssh::PublicKey& PublicKey() const override { return pub_; }
  Result<Bytes> Sign(ByteView data) const override {
    // The signature blob is the string ssh-ed25519 followed by a string holding the 64-byte
    // signature, which is the form Verify reads.
    crypto::Ed25519Signature sig = crypto::Ed25519Sign(priv_, data);
    Buffer b(256);
    b.String(KeyEd25519).String(ByteView(sig));
    return b.Take();
  }

 private:
  crypto::Ed25519PrivateKey priv_;
  ssh::PublicKey pub_;
};

}  // namespace

Result<PublicKey> PublicKey::Parse(ByteView wire) {
  Reader r(wire);
  auto type = r.Text();
  if (!type) return Fail(Errorf("%w: %w", ErrMalformedKey, type.error()));
  PublicKey key;
  key.type_ = *type;
  // The entire input is stored, type field included.
  key.wire_.assign(wire.begin(), wire.end());
  if (*type == KeyEd25519) {
    auto raw = r.String();
    // The body must be exactly one 32-byte string with nothing after it.
    if (!raw || raw->size() != 32 || !r.empty()) return Fail(Errorf("%w: bad ssh-ed25519 body", ErrMalformedKey));
    std::copy(raw->begin(), raw->end(), key.ed_.begin());
    return key;
  }
  if (IsCertType(*type)) {
    // A certificate starts with a nonce; its body is never interpreted here.
    auto nonce = r.String();
    if (!nonce) return Fail(Errorf("%w: bad certificate body", ErrMalformedKey));
    // Bytes after the nonce are not checked here, unlike the other types.
    return key;
  }
  for (const auto& f : ForeignTypes) {
    if (f.Name != *type) continue;
    for (int i = 0; i < f.Fields; ++i) {
      auto field = r.String();
      if (!field) return Fail(Errorf("%w: bad %s body", ErrMalformedKey, *type));
    }
    // Trailing bytes after the expected field count are rejected.
    if (!r.empty()) return Fail(Errorf("%w: bad %s body", ErrMalformedKey, *type));
    return key;
  }
  return Fail(Errorf("%w %q", ErrUnknownKeyType, *type));
}

PublicKey PublicKey::FromEd25519(const crypto::Ed25519PublicKey& raw) {
  PublicKey key;
  key.type_ = std::string(KeyEd25519);
  key.ed_ = raw;
  Buffer b(64);
  b.String(KeyEd25519).String(ByteView(raw));
  key.wire_ = b.Take();
  return key;
}

Error PublicKey::Verify(ByteView data, ByteView signatureBlob) const {
  // Any key type other than ed25519 returns ErrKeyCannotVerify, not ErrBadSignature.
  if (!IsEd25519()) return ErrKeyCannotVerify;
  Reader r(signatureBlob);
  auto format = r.String();
  if (!format) return ErrBadSignature;
  auto sig = r.String();
  if (!sig || !r.empty()) return ErrBadSignature;
  // The format must name ssh-ed25519 and the signature must be 64 bytes.
  if (TextOf(*format) != KeyEd25519 || sig->size() != 64) return ErrBadSignature;
  if (!crypto::Ed25519Verify(ed_, data, *sig)) return ErrBadSignature;
  return {};
}

// Compares the marshalled wire forms in constant time.
bool SameKey(const PublicKey& a, const PublicKey& b) { return crypto::ConstantTimeEqual(a.Marshal(), b.Marshal()); }

std::string FingerprintSHA256(const PublicKey& key) {
  auto digest = crypto::Sha256(key.Marshal());
  // Unpadded base64 of the 32-byte digest gives 43 characters after the prefix.
  return "SHA256:" + base64::Encode(ByteView(digest), base64::RawStd);
}

std::string AuthorizedKeyLine(const PublicKey& key, std::string_view comment) {
  // Uses padded base64, unlike the fingerprint.
  std::string line = key.Type() + " " + base64::Encode(key.Marshal(), base64::Std);
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

std::shared_ptr<const Signer> NewEd25519Signer(const crypto::Ed25519KeyPair& pair) {
  return std::make_shared<Ed25519Signer>(pair);
}

std::shared_ptr<const Signer> GenerateEd25519Signer() {
  crypto::Ed25519KeyPair pair = crypto::Ed25519Generate();
  auto signer = NewEd25519Signer(pair);
  // The signer keeps its own copy of the private key, so this local one can be wiped.
  crypto::Wipe(pair.Priv);
  return signer;
}

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view in) {
  while (!in.empty()) {
    std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    std::string_view after = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    std::string_view t = Trim(line);
    if (t.empty() || t.front() == '#') {
      in = after;
      continue;
    }
    std::size_t sp = 0;
    while (sp < t.size() && !IsSpace(t[sp])) ++sp;
    Result<AuthorizedKey> parsed;
    // A known first word means the line has no options field.
    if (KnownType(t.substr(0, sp))) {
      parsed = ParseKeyFields(t);
    } else {
      std::vector<std::string> options;
      std::string_view keyPart;
      if (!SplitOptions(t, options, keyPart)) return Fail(Errorf("%w: malformed options", ErrNoKeyFound));
      parsed = ParseKeyFields(keyPart);
      if (parsed) parsed->Options = std::move(options);
    }
    // A malformed key line ends the search with its error, and later lines are not tried.
    if (!parsed) return parsed;
    parsed->Rest = std::string(after);
    return parsed;
  }
  return Fail(ErrNoKeyFound);
}

}  // namespace kovra::ssh

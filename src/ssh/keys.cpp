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
  std::string_view name;
  int fields;
};
constexpr std::array<ForeignType, 7> kForeignTypes = {{
    {"ssh-rsa", 2},                                // e, n
    {"ssh-dss", 4},                                // p, q, g, y
    {"ecdsa-sha2-nistp256", 2},                    // curve, Q
    {"ecdsa-sha2-nistp384", 2},
    {"ecdsa-sha2-nistp521", 2},
    {"sk-ecdsa-sha2-nistp256@openssh.com", 3},     // curve, Q, application
    {"sk-ssh-ed25519@openssh.com", 2},             // key, application
}};

bool isCertType(std::string_view t) {
  constexpr std::string_view suffix = "-cert-v01@openssh.com";
  return t.size() > suffix.size() && t.substr(t.size() - suffix.size()) == suffix;
}

bool knownType(std::string_view t) {
  if (t == KeyEd25519 || isCertType(t)) return true;
  return std::any_of(kForeignTypes.begin(), kForeignTypes.end(), [&](const ForeignType& f) { return f.name == t; });
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (isSpace(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (isSpace(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Splits the options field off a line: it ends at the first blank outside
// double quotes. Returns false for an unterminated quote.
bool splitOptions(std::string_view line, std::vector<std::string>& options, std::string_view& after) {
  bool quoted = false;
  std::size_t start = 0;
  std::size_t i = 0;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && quoted && i + 1 < line.size() && line[i + 1] == '"') {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == ',') {
      options.emplace_back(line.substr(start, i - start));
      start = i + 1;
    } else if (isSpace(c)) {
      break;
    }
  }
  if (quoted) return false;
  options.emplace_back(line.substr(start, i - start));
  for (const auto& o : options) {
    if (o.empty()) return false;
  }
  after = line.substr(i);
  return true;
}

// Parses "type base64 [comment]".
Result<AuthorizedKey> parseKeyFields(std::string_view line) {
  line = trim(line);
  std::size_t sp = 0;
  while (sp < line.size() && !isSpace(line[sp])) ++sp;
  std::string_view type = line.substr(0, sp);
  std::string_view rest = trim(line.substr(sp));
  std::size_t sp2 = 0;
  while (sp2 < rest.size() && !isSpace(rest[sp2])) ++sp2;
  std::string_view b64 = rest.substr(0, sp2);
  std::string_view comment = trim(rest.substr(sp2));
  if (type.empty() || b64.empty()) return fail(ErrNoKeyFound);
  if (!knownType(type)) return fail(ErrUnknownKeyType);
  auto blob = base64::decode(b64);
  if (!blob) return fail(errorf("%w: key is not valid base64", ErrMalformedKey));
  auto key = PublicKey::parse(*blob);
  if (!key) return fail(key.error());
  if (key->type() != type) return fail(errorf("%w: line names %q but the key is %q", ErrMalformedKey, type, key->type()));
  AuthorizedKey out;
  out.type = std::string(type);
  out.key = std::move(*key);
  out.comment = std::string(comment);
  return out;
}

class Ed25519Signer final : public Signer {
 public:
  explicit Ed25519Signer(const crypto::Ed25519KeyPair& pair)
      : priv_(pair.priv), pub_(PublicKey::fromEd25519(pair.pub)) {}
  ~Ed25519Signer() override { crypto::wipe(priv_); }
  const PublicKey& publicKey() const override { return pub_; }
  Result<Bytes> sign(ByteView data) const override {
    crypto::Ed25519Signature sig = crypto::ed25519Sign(priv_, data);
    Buffer b(256);
    b.string(KeyEd25519).string(ByteView(sig));
    return b.take();
  }

 private:
  crypto::Ed25519PrivateKey priv_;
  PublicKey pub_;
};

}  // namespace

Result<PublicKey> PublicKey::parse(ByteView wire) {
  Reader r(wire);
  auto type = r.text();
  if (!type) return fail(errorf("%w: %w", ErrMalformedKey, type.error()));
  PublicKey key;
  key.type_ = *type;
  key.wire_.assign(wire.begin(), wire.end());
  if (*type == KeyEd25519) {
    auto raw = r.string();
    if (!raw || raw->size() != 32 || !r.empty()) return fail(errorf("%w: bad ssh-ed25519 body", ErrMalformedKey));
    std::copy(raw->begin(), raw->end(), key.ed_.begin());
    return key;
  }
  if (isCertType(*type)) {
    // A certificate starts with a nonce; its body is never interpreted here.
    auto nonce = r.string();
    if (!nonce) return fail(errorf("%w: bad certificate body", ErrMalformedKey));
    return key;
  }
  for (const auto& f : kForeignTypes) {
    if (f.name != *type) continue;
    for (int i = 0; i < f.fields; ++i) {
      auto field = r.string();
      if (!field) return fail(errorf("%w: bad %s body", ErrMalformedKey, *type));
    }
    if (!r.empty()) return fail(errorf("%w: bad %s body", ErrMalformedKey, *type));
    return key;
  }
  return fail(errorf("%w %q", ErrUnknownKeyType, *type));
}

PublicKey PublicKey::fromEd25519(const crypto::Ed25519PublicKey& raw) {
  PublicKey key;
  key.type_ = std::string(KeyEd25519);
  key.ed_ = raw;
  Buffer b(64);
  b.string(KeyEd25519).string(ByteView(raw));
  key.wire_ = b.take();
  return key;
}

Error PublicKey::verify(ByteView data, ByteView signatureBlob) const {
  if (!isEd25519()) return ErrKeyCannotVerify;
  Reader r(signatureBlob);
  auto format = r.string();
  if (!format) return ErrBadSignature;
  auto sig = r.string();
  if (!sig || !r.empty()) return ErrBadSignature;
  if (textOf(*format) != KeyEd25519 || sig->size() != 64) return ErrBadSignature;
  if (!crypto::ed25519Verify(ed_, data, *sig)) return ErrBadSignature;
  return {};
}

bool sameKey(const PublicKey& a, const PublicKey& b) { return crypto::constantTimeEqual(a.marshal(), b.marshal()); }

std::string fingerprintSHA256(const PublicKey& key) {
  auto digest = crypto::sha256(key.marshal());
  return "SHA256:" + base64::encode(ByteView(digest), base64::RawStd);
}

std::string authorizedKeyLine(const PublicKey& key, std::string_view comment) {
  std::string line = key.type() + " " + base64::encode(key.marshal(), base64::Std);
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

std::shared_ptr<const Signer> newEd25519Signer(const crypto::Ed25519KeyPair& pair) {
  return std::make_shared<Ed25519Signer>(pair);
}

std::shared_ptr<const Signer> generateEd25519Signer() {
  crypto::Ed25519KeyPair pair = crypto::ed25519Generate();
  auto signer = newEd25519Signer(pair);
  crypto::wipe(pair.priv);
  return signer;
}

Result<AuthorizedKey> parseAuthorizedKey(std::string_view in) {
  while (!in.empty()) {
    std::size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    std::string_view after = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    std::string_view t = trim(line);
    if (t.empty() || t.front() == '#') {
      in = after;
      continue;
    }
    std::size_t sp = 0;
    while (sp < t.size() && !isSpace(t[sp])) ++sp;
    Result<AuthorizedKey> parsed;
    if (knownType(t.substr(0, sp))) {
      parsed = parseKeyFields(t);
    } else {
      std::vector<std::string> options;
      std::string_view keyPart;
      if (!splitOptions(t, options, keyPart)) return fail(errorf("%w: malformed options", ErrNoKeyFound));
      parsed = parseKeyFields(keyPart);
      if (parsed) parsed->options = std::move(options);
    }
    if (!parsed) return parsed;
    parsed->rest = std::string(after);
    return parsed;
  }
  return fail(ErrNoKeyFound);
}

}  // namespace kovra::ssh

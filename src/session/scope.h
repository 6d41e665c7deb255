// The support scopes: what an invite grants and what the consent page asks
// the user to allow. One type for both, so that a scope the invite verified
// is the very value the consent page shows.
//
// Thread-safety: values; the three known scopes are constants.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovra::session {

// One support capability by its wire name. Any string can be held (a payload
// or a consent request may carry an unknown one, which ParseScopes and the
// consent request's validation refuse); three are known.
class Scope {
 public:
  Scope() = default;
  Scope(std::string name) : name_(std::move(name)) {}  // NOLINT: implicit, like a string
  Scope(const char* name) : name_(name) {}             // NOLINT

  const std::string& Name() const { return name_; }
  // The wire name (also what %v and %q print).
  std::string String() const { return name_; }

  friend bool operator==(const Scope&, const Scope&) = default;

 private:
  std::string name_;
};

inline const Scope ScopeTerminal{"terminal"};
inline const Scope ScopeFiles{"files"};
inline const Scope ScopeChrome{"chrome"};

// The known scope with this exact (case-sensitive) name, or nothing.
std::optional<Scope> ScopeOf(std::string_view name);

// A set of known scopes: bit 1 terminal, 2 files, 4 chrome.
class ScopeSet {
 public:
  ScopeSet() = default;
  explicit ScopeSet(std::uint8_t bits) : bits_(bits) {}

  // The bit of a known scope (exact, case-sensitive name); 0 for any other.
  static std::uint8_t BitOf(const Scope& scope);

  std::uint8_t Bits() const { return bits_; }
  bool empty() const { return bits_ == 0; }
  bool Has(const Scope& scope) const;
  void Add(const Scope& scope) { bits_ |= BitOf(scope); }
  // The members in canonical order: terminal, files, chrome.
  std::vector<Scope> List() const;

  friend bool operator==(ScopeSet, ScopeSet) = default;

 private:
  std::uint8_t bits_ = 0;
};

}  // namespace kovra::session

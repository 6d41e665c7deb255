/*
 * Maps the three known wire names to scopes and keeps a set of known scopes as the bits 1, 2 and
 * 4, listing members back in the fixed order terminal, files, chrome.
 */
#include "session/scope.h"

namespace kovra::session {

std::optional<Scope> ScopeOf(std::string_view name) {
  for (const Scope* known : {&ScopeTerminal, &ScopeFiles, &ScopeChrome}) {
    if (known->Name() == name) return *known;
  }
  return std::nullopt;
}

std::uint8_t ScopeSet::BitOf(const Scope& scope) {
  if (scope == ScopeTerminal) return 1;
  if (scope == ScopeFiles) return 2;
  if (scope == ScopeChrome) return 4;
  return 0;
}

bool ScopeSet::Has(const Scope& scope) const {
  const std::uint8_t bit = BitOf(scope);
  // An unknown scope has bit 0, so it is never a member, even when the set was built from raw
  // bits.
  return bit != 0 && (bits_ & bit) != 0;
}

std::vector<Scope> ScopeSet::List() const {
  std::vector<Scope> out;
  for (const Scope* s : {&ScopeTerminal, &ScopeFiles, &ScopeChrome}) {
    if (Has(*s)) out.push_back(*s);
  }
  return out;
}

}  // namespace kovra::session

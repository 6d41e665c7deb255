// The placeholder rule every build setting with a placeholder test shares:
// each stand-in a template may leave is caught in any letter case (the
// dotted capital I included), and real values of each kind of setting
// (address, URL, key) are not.
#include "base/buildsetting.h"

#include <gtest/gtest.h>

#include <string>

namespace kovra::buildsetting {
namespace {

TEST(BuildSettingPlaceholder, Table) {
  struct Case {
    std::string value;
    bool placeholder;
  } cases[] = {
      {"REPLACE_WITH_RELAY:22", true},
      {"relay.placeholder.test:22", true},
      {"https://PLACEHOLDER/updates/zuzi/", true},
      {"relay-ChangeMe:22", true},
      {"https://updates.EXAMPLE.invalid/updates/zuzi/", true},
      {"https://updates.EXAMPLE.\xC4\xB0NVAL\xC4\xB0" "D/updates/zuzi/", true},  // dotted capital I
      {"${KOVRA_RELAY}", true},
      {"<relay:22>", true},
      {"<release key>", true},
      {"ssh-ed25519 AAAA <key here>", true},
      {"relay.example.com:22", false},
      {"[2001:db8::7]:443", false},
      {"https://updates.example.com/updates/zuzi/", false},
      {"https://updates.example.invalidated.com/", true},
      {"https://updates.example.com/${path}/", false},  // "${" counts only at the start
      {"relay.example.\xC4\xB1nvalid:22", false},        // a dotless i is another letter
      {"7d2b0fb2c6d74f3f1e3e1c1e9f0e5a4b0c0d9e8f7a6b5c4d3e2f1a0b9c8d7e6f", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlaceholder(c.value), c.placeholder) << c.value;
}

}  // namespace
}  // namespace kovra::buildsetting

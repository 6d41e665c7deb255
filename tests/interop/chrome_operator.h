// The operator side of the chrome channel tests: an approved inner session
// server whose chrome handler runs the diagnoser a test gives, and OpenSSH's
// ssh (through one control master, as the session admits one connection)
// asking for the "kovra-chrome" subsystem. Native only.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "chromediag/channel.h"
#include "tests/interop/openssh_operator.h"

namespace kovra::chromediag::testing {

using namespace std::chrono_literals;
using ssh::interop::ProcessResult;
using ssh::interop::TempDir;

inline std::string jsonLine(const chromediag::Result& r) { return r.ToJSON().value_or("<unencodable>") + "\n"; }

class ChromeOperatorFixture : public ::testing::Test, protected session::testing::OpenSSHOperator {
 protected:
  // The diagnosis the handler runs; asked once, in SetUp.
  virtual ChromeDiagnoser makeDiagnoser() = 0;
  // The invite names OpenSSH's key, or our own client's.
  virtual bool opensshOperator() const { return true; }

  void SetUp() override {
    if (opensshOperator()) makeOperatorKey();
    approve(session::Handlers{nullptr, nullptr, NewChromeHandler(makeDiagnoser())});
  }

  void TearDown() override {
    master.reset();
    if (ctl && expectCleanCleanup) {
      const Error err = ctl->Disconnect(WithTimeout(Background(), 20s).Ctx);
      EXPECT_FALSE(err) << err.Message();
    }
  }

  // `ssh -s kovra-chrome` with `input` on its standard input.
  ProcessResult chrome(const std::string& input, const std::string& subsystem = "kovra-chrome") {
    dir.write("input", input);
    return ssh::interop::run(command({"ssh", "-s"}, {"kovra@127.0.0.1", subsystem}), 60s, dir.file("input"));
  }

  bool expectCleanCleanup = true;
};

}  // namespace kovra::chromediag::testing

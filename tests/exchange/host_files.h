// Files written and read beside the exchange folder with the platform's
// plain file calls, the way another program of the user would.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "platform/fs.h"

namespace kovra::exchange::testing {

inline Error writeHostFile(const std::string& path, std::string_view data) {
  using platform::OpenFlags;
  Result<platform::File> f =
      platform::OpenFile(path, OpenFlags::Write | OpenFlags::Create | OpenFlags::Truncate, 0644);
  if (!f) return f.error();
  if (Error err = f->Write(io::Bytes(data))) return err;
  return f->Close();
}

}  // namespace kovra::exchange::testing

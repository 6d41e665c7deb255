/*
 * Carries out the shared command-line and file work of the tools. Run passes argv[1] to a Command,
 * whose handler usually calls ParseArgs and reports through Usage (exit 2) or Failure (exit 1).
 * ReadBounded is the one reading loop; ReadWhole and ReadKeyFile build on it and differ in how
 * they treat a file past its limit. CreateKeyFile writes the hex line that ReadKeyFile parses, and
 * both wipe their intermediate hex text, decoded bytes and private key copies before returning.
 */
#include "common/toolkit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>
#include <utility>

#include "base/encoding.h"
#include "base/format.h"

namespace kovra::tools {
namespace {

Error TooLarge(const Tool& tool, const std::string& path, std::size_t limit) {
  return ToolError(tool, Format("%s is larger than %d bytes", path, limit));
}

}  // namespace

int Usage(const Tool& tool, const std::string& problem) {
  // The "%.*s" form prints string_views that need not end in a NUL; the usage text directly
  // follows the problem line.
  std::fprintf(stderr, "%.*s: %s\n%.*s", static_cast<int>(tool.Name.size()), tool.Name.data(), problem.c_str(),
               static_cast<int>(tool.Usage.size()), tool.Usage.data());
  return ExitUsage;
}

int Failure(const Error& err) {
  std::fprintf(stderr, "%s\n", err.Message().c_str());
  return ExitError;
}

Error ToolError(const Tool& tool, std::string_view text) {
  std::string message(tool.Name);
  message += ": ";
  message += text;
  return errors::New(std::move(message));
}

int Run(const Tool& tool, int argc, char** argv, std::initializer_list<Command> commands) {
  // Below 2 there is no command word after the program name.
  if (argc < 2) return Usage(tool, "a command is required");
  const std::string_view command = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  for (const Command& c : commands) {
    // Commands are matched before the help words, so a command named "help" would win.
    if (command == c.Name) return c.Run(rest);
  }
  if (command == "-h" || command == "--help" || command == "help") {
    std::fwrite(tool.Usage.data(), 1, tool.Usage.size(), stdout);
    return ExitOK;
  }
  return Usage(tool, Format("unknown command %q", command));
}

const std::string* Args::Get(std::string_view name) const {
  // The map's std::less<> comparator lets find take the string_view without building a
  // std::string.
  auto it = Flags.find(name);
  return it == Flags.end() ? nullptr : &it->second;
}

Result<Args> ParseArgs(const std::vector<std::string>& argv, std::initializer_list<std::string_view> known) {
  Args args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {  // everything after it is positional
      args.Positional.insert(args.Positional.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    }
    if (!a.starts_with("--")) {
      args.Positional.push_back(a);
      continue;
    }
    // "--ttl=5m" splits at the first '=' into "ttl" and "5m"; "--ttl 5m" takes the next element as
    // the value and skips it through ++i.
    std::string name = a.substr(2);
    std::string value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      if (i + 1 >= argv.size()) return Fail(Errorf("flag --%s needs a value", name));
      value = argv[++i];
    }
    bool ok = false;
    // Linear scan; an empty known list, as Keygen passes, rejects every flag.
    for (std::string_view k : known) ok = ok || k == name;
    if (!ok) return Fail(Errorf("unknown flag --%s", name));
    if (args.Flags.contains(name)) return Fail(Errorf("flag --%s given twice", name));
    args.Flags.emplace(std::move(name), std::move(value));
  }
  return args;
}

// The source is left at -1 so its destructor does not close the moved descriptor.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Error File::Close(const std::string& path) {
  // fd_ becomes -1 before closing, so the destructor never closes it a second time, even when
  // close fails.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return ErrnoError(errno, "close " + path);
  return {};
}

Result<File> OpenRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + path));
  return Result<File>(std::in_place, fd);
}

Result<std::string> ReadBounded(const std::string& path, std::size_t limit, bool& more) {
  auto file = OpenRead(path);
  if (!file) return Fail(file.error());
  std::string data;
  char buf[65536];
  more = false;
  for (;;) {
    const ssize_t n = ::read(file->Fd(), buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried, not reported.
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read " + path));
    }
    if (n == 0) break;
    // data.size() never exceeds limit, so room cannot underflow. With limit 1024, 1000 bytes held
    // and a read of 100, room is 24: those 24 are kept and more is set. A file of exactly limit
    // bytes ends on a zero read with more false.
    const std::size_t room = limit - data.size();
    if (static_cast<std::size_t>(n) > room) {
      data.append(buf, room);
      more = true;
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<std::string> ReadWhole(const Tool& tool, const std::string& path, std::size_t limit) {
  bool more = false;
  auto data = ReadBounded(path, limit, more);
  // A read failure passes through unchanged; only a successful but cut-off read becomes the
  // too-large error.
  if (data && more) return Fail(TooLarge(tool, path, limit));
  return data;
}

void WipeString(std::string& s) {
  if (!s.empty()) crypto::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
}

Result<crypto::Ed25519KeyPair> ReadKeyFile(const Tool& tool, const std::string& path, const KeyFileRules& rules) {
  bool more = false;
  auto text = ReadBounded(path, KeyFileMax, more);
  if (!text) return Fail(text.error());
  // With Oversize::NotAKey the cut-off text goes on and fails below with the key-format message,
  // because ok requires !more.
  if (more && rules.Oversize == KeyFileRules::Oversize::TooLarge) {
    WipeString(*text);
    return Fail(TooLarge(tool, path, KeyFileMax));
  }
  const std::string_view dropped = rules.End == KeyFileRules::End::LineEndOrSpace ? "\r\n " : "\r\n";
  std::string_view hexText = *text;
  while (!hexText.empty() && dropped.find(hexText.back()) != std::string_view::npos) hexText.remove_suffix(1);
  auto bytes = hex::Decode(hexText);
  WipeString(*text);
  crypto::Ed25519PrivateKey priv{};
  // The 128 hex characters decode to 64 bytes, which must match priv.size().
  const bool ok = !more && bytes && bytes->size() == priv.size();
  if (ok) std::copy(bytes->begin(), bytes->end(), priv.begin());
  if (bytes) crypto::Wipe(*bytes);
  if (!ok) return Fail(ToolError(tool, Format("key file %s must hold 128 hex characters (seed and public key)", path)));
  auto pair = crypto::Ed25519FromPrivate(priv);
  crypto::Wipe(priv);
  // %w wraps the library error so callers can still match its cause.
  if (!pair) return Fail(Errorf("%s: key file %s: %w", tool.Name, path, pair.error()));
  return *pair;
}

Result<crypto::Ed25519PublicKey> CreateKeyFile(const std::string& path) {
  if (Error err = crypto::Init()) return Fail(err);
  crypto::Ed25519KeyPair pair = crypto::Ed25519Generate();
  std::string line = hex::Encode(std::span<const std::uint8_t>(pair.Priv)) + "\n";
  crypto::Wipe(pair.Priv);

  // Created new and private: an existing file is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    WipeString(line);
    return Fail(ErrnoError(errno, "create " + path));
  }
  File file(fd);
  Error err;
  // The umask may have taken bits away but never adds any; set exactly 0600.
  if (::fchmod(fd, 0600) != 0) err = ErrnoError(errno, "chmod " + path);
  std::size_t written = 0;
  // Loops until every byte is written, as write may be short.
  while (!err && written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError(errno, "write " + path);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // fsync runs before close, so success is only returned once the data has been flushed.
  if (!err && ::fsync(fd) != 0) err = ErrnoError(errno, "sync " + path);
  WipeString(line);
  // A close failure is reported only when nothing failed earlier.
  if (Error closeErr = file.Close(path); !err) err = closeErr;
  if (err) {
    ::unlink(path.c_str());
    return Fail(err);
  }
  return pair.Pub;
}

int Keygen(const Tool& tool, const std::vector<std::string>& argv) {
  // No flags are known, so keygen accepts only the one positional KEYFILE.
  auto args = ParseArgs(argv, {});
  if (!args) return Usage(tool, args.error().Message());
  if (args->Positional.size() != 1) return Usage(tool, "keygen needs exactly one KEYFILE");
  auto pub = CreateKeyFile(args->Positional[0]);
  if (!pub) return Failure(pub.error());
  std::printf("%s\n", hex::Encode(std::span<const std::uint8_t>(*pub)).c_str());
  return ExitOK;
}

}  // namespace kovra::tools

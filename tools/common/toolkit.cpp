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

Error tooLarge(const Tool& tool, const std::string& path, std::size_t limit) {
  return toolError(tool, format("%s is larger than %d bytes", path, limit));
}

}  // namespace

int usage(const Tool& tool, const std::string& problem) {
  std::fprintf(stderr, "%.*s: %s\n%.*s", static_cast<int>(tool.name.size()), tool.name.data(), problem.c_str(),
               static_cast<int>(tool.usage.size()), tool.usage.data());
  return kExitUsage;
}

int failure(const Error& err) {
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return kExitError;
}

Error toolError(const Tool& tool, std::string_view text) {
  std::string message(tool.name);
  message += ": ";
  message += text;
  return errors::New(std::move(message));
}

int run(const Tool& tool, int argc, char** argv, std::initializer_list<Command> commands) {
  if (argc < 2) return usage(tool, "a command is required");
  const std::string_view command = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  for (const Command& c : commands) {
    if (command == c.name) return c.run(rest);
  }
  if (command == "-h" || command == "--help" || command == "help") {
    std::fwrite(tool.usage.data(), 1, tool.usage.size(), stdout);
    return kExitOK;
  }
  return usage(tool, format("unknown command %q", command));
}

const std::string* Args::get(std::string_view name) const {
  auto it = flags.find(name);
  return it == flags.end() ? nullptr : &it->second;
}

Result<Args> parseArgs(const std::vector<std::string>& argv, std::initializer_list<std::string_view> known) {
  Args args;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") {  // everything after it is positional
      args.positional.insert(args.positional.end(), argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end());
      break;
    }
    if (!a.starts_with("--")) {
      args.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    std::string value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else {
      if (i + 1 >= argv.size()) return fail(errorf("flag --%s needs a value", name));
      value = argv[++i];
    }
    bool ok = false;
    for (std::string_view k : known) ok = ok || k == name;
    if (!ok) return fail(errorf("unknown flag --%s", name));
    if (args.flags.contains(name)) return fail(errorf("flag --%s given twice", name));
    args.flags.emplace(std::move(name), std::move(value));
  }
  return args;
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Error File::close(const std::string& path) {
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return errnoError(errno, "close " + path);
  return {};
}

Result<File> openRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno, "open " + path));
  return Result<File>(std::in_place, fd);
}

Result<std::string> readBounded(const std::string& path, std::size_t limit, bool& more) {
  auto file = openRead(path);
  if (!file) return fail(file.error());
  std::string data;
  char buf[65536];
  more = false;
  for (;;) {
    const ssize_t n = ::read(file->fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(errno, "read " + path));
    }
    if (n == 0) break;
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

Result<std::string> readWhole(const Tool& tool, const std::string& path, std::size_t limit) {
  bool more = false;
  auto data = readBounded(path, limit, more);
  if (data && more) return fail(tooLarge(tool, path, limit));
  return data;
}

void wipeString(std::string& s) {
  if (!s.empty()) crypto::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
}

Result<crypto::Ed25519KeyPair> readKeyFile(const Tool& tool, const std::string& path, const KeyFileRules& rules) {
  bool more = false;
  auto text = readBounded(path, kKeyFileMax, more);
  if (!text) return fail(text.error());
  if (more && rules.oversize == KeyFileRules::Oversize::TooLarge) {
    wipeString(*text);
    return fail(tooLarge(tool, path, kKeyFileMax));
  }
  const std::string_view dropped = rules.end == KeyFileRules::End::LineEndOrSpace ? "\r\n " : "\r\n";
  std::string_view hexText = *text;
  while (!hexText.empty() && dropped.find(hexText.back()) != std::string_view::npos) hexText.remove_suffix(1);
  auto bytes = hex::decode(hexText);
  wipeString(*text);
  crypto::Ed25519PrivateKey priv{};
  const bool ok = !more && bytes && bytes->size() == priv.size();
  if (ok) std::copy(bytes->begin(), bytes->end(), priv.begin());
  if (bytes) crypto::wipe(*bytes);
  if (!ok) return fail(toolError(tool, format("key file %s must hold 128 hex characters (seed and public key)", path)));
  auto pair = crypto::ed25519FromPrivate(priv);
  crypto::wipe(priv);
  if (!pair) return fail(errorf("%s: key file %s: %w", tool.name, path, pair.error()));
  return *pair;
}

Result<crypto::Ed25519PublicKey> createKeyFile(const std::string& path) {
  if (Error err = crypto::init()) return fail(err);
  crypto::Ed25519KeyPair pair = crypto::ed25519Generate();
  std::string line = hex::encode(std::span<const std::uint8_t>(pair.priv)) + "\n";
  crypto::wipe(pair.priv);

  // Created new and private: an existing file is never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    wipeString(line);
    return fail(errnoError(errno, "create " + path));
  }
  File file(fd);
  Error err;
  // The umask may have taken bits away but never adds any; set exactly 0600.
  if (::fchmod(fd, 0600) != 0) err = errnoError(errno, "chmod " + path);
  std::size_t written = 0;
  while (!err && written < line.size()) {
    const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errnoError(errno, "write " + path);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = errnoError(errno, "sync " + path);
  wipeString(line);
  if (Error closeErr = file.close(path); !err) err = closeErr;
  if (err) {
    ::unlink(path.c_str());
    return fail(err);
  }
  return pair.pub;
}

int keygen(const Tool& tool, const std::vector<std::string>& argv) {
  auto args = parseArgs(argv, {});
  if (!args) return usage(tool, args.error().message());
  if (args->positional.size() != 1) return usage(tool, "keygen needs exactly one KEYFILE");
  auto pub = createKeyFile(args->positional[0]);
  if (!pub) return failure(pub.error());
  std::printf("%s\n", hex::encode(std::span<const std::uint8_t>(*pub)).c_str());
  return kExitOK;
}

}  // namespace kovra::tools

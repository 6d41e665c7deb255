// What the deployment tools share: their command-line shape, how they read
// files with a bound, and how they create and read an Ed25519 key file.
// Native (POSIX) only, like the tools themselves.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"

namespace kovra::tools {

inline constexpr int ExitOK = 0;
inline constexpr int ExitError = 1;
inline constexpr int ExitUsage = 2;

// Which tool speaks: its own messages start with "NAME: ", and a usage error
// is followed by the usage text.
struct Tool {
  std::string_view Name;   // e.g. "kovra-invite"
  std::string_view Usage;  // the whole usage text, ending in a line feed
};

// Prints "NAME: problem" and the usage text to standard error; returns ExitUsage.
int Usage(const Tool& tool, const std::string& problem);
// Prints the error's text to standard error; returns ExitError.
int Failure(const Error& err);
// An error whose text is "NAME: text".
Error ToolError(const Tool& tool, std::string_view text);

// A subcommand: its name and what runs it with the arguments after the name;
// returns the exit code.
struct Command {
  std::string_view Name;
  int (*Run)(const std::vector<std::string>& argv);
};

// "TOOL COMMAND ARGS...": runs the command named by argv[1]; "help", "-h" and
// "--help" print the usage text to standard output, anything else is a usage
// error. Returns the exit code.
int Run(const Tool& tool, int argc, char** argv, std::initializer_list<Command> commands);

// Flags ("--name value" or "--name=value") and positional arguments.
struct Args {
  std::map<std::string, std::string, std::less<>> Flags;
  std::vector<std::string> Positional;

  // The flag's value, or null when it was not given.
  const std::string* Get(std::string_view name) const;
};

// Everything after "--" is positional. A flag that is not in `known`, one
// given twice or one without a value is an error (for a usage message).
Result<Args> ParseArgs(const std::vector<std::string>& argv, std::initializer_list<std::string_view> known);

// An owned file descriptor.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File& operator=(File&&) = delete;
  int Fd() const { return fd_; }
  // Closes now and reports a failure (a full disk may surface only here).
  Error Close(const std::string& path);

 private:
  int fd_;
};

Result<File> OpenRead(const std::string& path);

// Reads up to limit bytes of the file; `more` tells whether anything followed.
Result<std::string> ReadBounded(const std::string& path, std::size_t limit, bool& more);
// The whole file, or "NAME: PATH is larger than LIMIT bytes" when it holds more.
Result<std::string> ReadWhole(const Tool& tool, const std::string& path, std::size_t limit);

// Overwrites the string's bytes (it held key material).
void WipeString(std::string& s);

// A key file holds 128 hex characters, the seed and then the public key, and
// at most KeyFileMax bytes in all. Each tool keeps the reading rules its
// operators' key files were written for.
inline constexpr std::size_t KeyFileMax = 1024;  // bytes; keygen writes 129
struct KeyFileRules {
  // What may follow the hex: line ends only, or spaces too.
  enum class End { LineEnd, LineEndOrSpace };
  // What an oversized file is told: that it is too large, or that it is no key file.
  enum class Oversize { TooLarge, NotAKey };
  End End = End::LineEnd;
  Oversize Oversize = Oversize::TooLarge;
};

// The key pair in the file; the public half must belong to the seed. The
// caller wipes the private key when done.
Result<crypto::Ed25519KeyPair> ReadKeyFile(const Tool& tool, const std::string& path, const KeyFileRules& rules);

// A new key pair into path, created new with mode 0600 (an existing file is
// refused, never overwritten); returns the public key.
Result<crypto::Ed25519PublicKey> CreateKeyFile(const std::string& path);

// "TOOL keygen KEYFILE": a new key pair into KEYFILE, created new with mode
// 0600 (an existing file is refused, never overwritten); prints the public
// key in hex. Returns the exit code.
int Keygen(const Tool& tool, const std::vector<std::string>& argv);

}  // namespace kovra::tools

// A pseudo-terminal for one child process: Windows' pseudo-console (ConPTY)
// or a POSIX pseudo-terminal pair.
//
// The program writes the child's keyboard input and reads its screen output
// (on Windows: VT sequences rendered by the console host). The child is
// attached by Job::CreateSuspended with StartOptions::terminal.
//
// Windows: two anonymous pipes, not inheritable, and CreatePseudoConsole.
// The three pseudo-console functions are looked up in kernel32 at run time
// (ErrPseudoConsoleUnavailable when one is missing), so the program still
// starts on a system without them. The console's own pipe ends are closed in
// this process right after creation: the console host holds duplicates, and
// only without our copies does the output reach its end when the console
// closes.
//
// POSIX: posix_openpt (close-on-exec from birth, which openpty cannot give),
// the slave opened from the master (TIOCGPTPEER), the size set with
// TIOCSWINSZ. The slave is handed to the child at its start and then closed
// here, so the output ends once every process holding the slave is gone.
//
// Thread-safety: read() from one thread, write() from another, resize() and
// CloseConsole() from any; each direction must not be used by two threads at
// once. Destruction needs exclusive access (no call may still be running).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"

namespace kovra::platform {

struct TerminalSize {
  std::uint16_t Columns = 0;
  std::uint16_t Rows = 0;
};

// Largest columns or rows value (the Windows console's limit, kept on both
// halves so that both refuse the same sizes).
inline constexpr std::uint16_t MaxTerminalDimension = 32767;

inline const Error ErrTerminalSize =
    errors::New("platform: terminal dimensions must be between 1 and 32767");
inline const Error ErrPseudoConsoleUnavailable =
    errors::New("platform: pseudo-console is not available on this system");
inline const Error ErrTerminalClosed = errors::New("platform: pseudo-terminal is closed");

namespace internal {
struct TerminalState;
}

class PseudoTerminal {
 public:
  // Both dimensions must be 1 to MaxTerminalDimension (ErrTerminalSize).
  static Result<PseudoTerminal> Open(TerminalSize size);

  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(PseudoTerminal&&) noexcept;
  PseudoTerminal& operator=(PseudoTerminal&&) noexcept;
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  bool Valid() const;

  // The child's output: at least one byte, or io::ErrEOF once the output has
  // ended (Windows: after CloseConsole(), when the console host has written
  // its last bytes; POSIX: when no process holds the slave any more, or
  // after CloseConsole() once the bytes already written are read). Blocks
  // until then; the owner ends the wait by ending the child or closing the
  // console.
  Result<std::size_t> Read(std::span<std::uint8_t> buf);

  // Input for the child, written completely, or an error (ErrTerminalClosed
  // after CloseConsole(); a broken pipe once the console is gone). Blocks
  // while the child does not read.
  Error Write(std::span<const std::uint8_t> data);

  // Sets the size (ErrTerminalSize for a bad one, ErrTerminalClosed after
  // CloseConsole()). Windows: ResizePseudoConsole; its HRESULT comes back as
  // a SystemError (Wine answers E_NOTIMPL). POSIX: TIOCSWINSZ on the master,
  // which also signals the foreground process group (SIGWINCH).
  Error Resize(TerminalSize size);

  // Closes the console. Windows: ClosePseudoConsole, which ends the attached
  // processes and may block until the console host has finished (keep
  // reading the output meanwhile). POSIX: marks the terminal closed, so that
  // blocked and later reads and writes end (descriptors are released by the
  // destructor, when no call can still use them). Idempotent: later calls
  // return at once.
  void CloseConsole();

  explicit PseudoTerminal(std::unique_ptr<internal::TerminalState> s);
  // For Job::CreateSuspended.
  internal::TerminalState* State() const { return s_.get(); }

 private:
  std::unique_ptr<internal::TerminalState> s_;
};

}  // namespace kovra::platform

// The consent page in a text terminal: the native twin of the consent
// window. It shows the lines of the consent model (the same Russian texts and
// state changes), takes the user's choice from the keyboard and drives the
// same Controller as the window, through the same page logic
// (ConsentPage, internal/page.h): approve, disconnect and close run the same
// transitions, the controller's slow calls run in the background, closing
// while access may be live revokes first, and the page's end revokes within
// the same 2-second bound.
//
// Keys (one line each: type it and press Enter; only the actions the page
// lists are accepted, others are refused with a short line):
//   1      approve ("Разрешить подключение")
//   2      disconnect ("Отключить")
//   3      close ("Закрыть")
//   Enter  alone: close, the default action as in the window. Enter never
//          approves.
// End of input, a read error, an output that can no longer be written, and
// SIGINT, SIGTERM or SIGHUP are a close request from a user who is no longer
// there:
// it revokes first, as the window's close box does, and the page closes once
// the revoke is verified, or at the latest after Console::CloseWait (then
// with the page's own bounded exit revoke). A second such signal ends the
// wait at once.
//
// Output is plain UTF-8 lines (no escape sequences): the page is printed
// again whenever what it shows changes, so it reads well in a log too.
//
// Thread-safety: runs on the calling thread; one page per process at a time.
// The page is posix/console.cpp, built only in the native tree; the Windows
// tree has the consent window instead, and RunConsole says so there.
#pragma once

#include <chrono>
#include <memory>

#include "base/error.h"
#include "base/time.h"
#include "consent/consent.h"

namespace kovra::consent {

// A build without a POSIX terminal (Windows) has no console page.
inline const Error ErrNoConsole = errors::New("consent: this build has no console page");

// Where the page reads its keys and writes its lines, and its timings.
struct Console {
  int Input = 0;   // lines of keys; not owned, left blocking as it is
  int Output = 1;  // the page's lines; not owned
  // How often the controller's status is polled (the window's timer).
  Duration Tick = std::chrono::seconds(1);
  // How long a close request without a user (end of input, a signal) waits
  // for its revoke before the page ends with its own bounded revoke.
  Duration CloseWait = std::chrono::seconds(15);
  // SIGINT, SIGTERM and SIGHUP close the page while it runs (the previous
  // handlers are restored afterwards); SIGPIPE is ignored meanwhile, so that
  // a closed output is an error and not the end of the process.
  bool Signals = true;
};

// Runs the page until the user closes it, on standard input and output with
// the default timings unless `console` says otherwise.
// Empty: closed with nothing to revoke, or after a verified revoke. An error
// matching ErrConsentCleanupUnverified: closed without a verified revoke.
// Anything else: the request was refused ("consent page rejected: %w"), a
// page already runs in this process, the terminal failed before the page was
// shown, or `ready` failed.
[[nodiscard]] Error RunConsole(const Request& request, std::shared_ptr<Controller> controller, ReadyFn ready,
                               const Console& console = Console{});

}  // namespace kovra::consent

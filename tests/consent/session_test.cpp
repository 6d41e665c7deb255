// Property: the consent page never claims more than is verified. Access reads
// as closed only after a verified cleanup, a failed or late completion never
// pulls the state back, stale controller reports cannot overwrite teardown
// status, StateEnded is final, and every state renders its exact wording,
// title and enabled buttons, always display-safe.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/error.h"
#include "consent/consent.h"
#include "consent/internal/rules.h"

namespace kovra::consent {
namespace {

// Passed as a failed controller result to CompleteApprove and CompleteDisconnect; no expectation
// in this file reads its message.
const Error errFailed = errors::New("controller failed");

// The version "2.0.1" reappears in every expected title, the operator's display name in the
// operator line, and the three scopes, in this order, as "терминал, файлы, диагностика Chrome" in
// the scopes line.
Request request() {
  return Request{Operator{"Анна Петрова", "op-7"}, {session::ScopeTerminal, session::ScopeFiles, session::ScopeChrome}, "2.0.1",
                 ""};
}

// EXPECT_TRUE rather than ASSERT_TRUE, because gtest's ASSERT macros can only be used in functions
// returning void; a failed New is still reported with its message.
Session fresh() {
  auto s = New(request());
  EXPECT_TRUE(s) << s.error().Message();
  return std::move(*s);
}

// Code and problem default to empty, so report(LifecycleCleanupPending) equals the bare status a
// session records for itself when a disconnect begins or a call fails, as later expectations
// compare.
ControllerStatus report(Lifecycle l, std::string code = "", std::string problem = "") {
  return ControllerStatus{l, std::move(code), std::move(problem)};
}

// Named ways to reach each state (and connection) through the public
// operations only, so the tests see what the window can produce.
struct Path {
  // Shown through SCOPED_TRACE, so a failing expectation names the path that built its session.
  const char* name;
  // A plain function pointer, so the capture-less lambdas below convert to it; an ASSERT_TRUE
  // inside one stops only that lambda, and the test then fails on the state it checks.
  void (*steps)(Session&);
};

// A fresh session: nothing begun, nothing reported.
const Path awaiting{"awaiting consent", [](Session&) {}};
const Path approving{"approving", [](Session& s) { ASSERT_TRUE(s.BeginApprove()); }};
// The report arrives while the approval call is still in flight: the state stays approving, but
// the connection becomes awaiting operator, as the View table expects.
const Path approvingWaiting{"approving, operator awaited", [](Session& s) {
                               ASSERT_TRUE(s.BeginApprove());
                               s.ApplyStatus(report(LifecycleAwaitingOperator, "waiting-operator"));
                             }};
// A successful approval with no report yet gives an active session whose connection is unknown.
const Path activeUnknown{"active, connection unknown", [](Session& s) {
                            ASSERT_TRUE(s.BeginApprove());
                            s.CompleteApprove({});
                          }};
const Path activeWaiting{"active, operator awaited", [](Session& s) {
                            ASSERT_TRUE(s.BeginApprove());
                            s.CompleteApprove({});
                            s.ApplyStatus(report(LifecycleAwaitingOperator, "waiting-operator"));
                          }};
const Path activeConnected{"active, operator connected", [](Session& s) {
                              ASSERT_TRUE(s.BeginApprove());
                              s.CompleteApprove({});
                              s.ApplyStatus(report(LifecycleConnected, "operator-connected"));
                            }};
const Path activeGone{"active, operator disconnected", [](Session& s) {
                         ASSERT_TRUE(s.BeginApprove());
                         s.CompleteApprove({});
                         s.ApplyStatus(report(LifecycleOperatorDisconnected, "operator-gone"));
                       }};
// Differs from pending only by the user's disconnect call still in flight; the View table expects
// disconnect disabled here and enabled there.
const Path disconnecting{"disconnecting, call in flight", [](Session& s) {
                            ASSERT_TRUE(s.BeginApprove());
                            s.CompleteApprove({});
                            ASSERT_TRUE(s.BeginDisconnect());
                          }};
// Here the controller, not the user, reports cleanup pending, which moves an active session to
// disconnecting with no call in flight.
const Path pending{"disconnecting, reported by the controller", [](Session& s) {
                      ASSERT_TRUE(s.BeginApprove());
                      s.CompleteApprove({});
                      s.ApplyStatus(report(LifecycleCleanupPending, "cleanup-pending"));
                    }};
// A failed approval goes straight to cleanup failed, not back to awaiting consent.
const Path failed{"cleanup failed", [](Session& s) {
                     ASSERT_TRUE(s.BeginApprove());
                     s.CompleteApprove(errFailed);
                   }};
// A verified-cleanup report ends an active session without any disconnect call.
const Path ended{"ended", [](Session& s) {
                    ASSERT_TRUE(s.BeginApprove());
                    s.CompleteApprove({});
                    s.ApplyStatus(report(LifecycleCleanupVerified, "cleanup-verified"));
                  }};

// Each call builds a new session, so no two cases share state.
Session reach(const Path& path) {
  Session s = fresh();
  path.steps(s);
  return s;
}

// Expected as the consent line only in the awaiting and both approving rows; every other state
// shows an empty consent line.
const std::string consentText =
    "До нажатия «Разрешить подключение» каналы закрыты. Согласие относится только к указанному "
    "оператору и только к этому сеансу.";

TEST(View, EveryStateRendersItsExactPage) {
  struct Case {
    const Path* path;
    State state;
    Connection connection;
    std::string titleState;
    std::string status;
    std::string local;
    bool approve;
    bool disconnect;
    bool consent;
  };
  // One row per path; the two disconnecting rows differ only in whether disconnect is enabled, and
  // the four active rows differ in title and wording by the reported connection.
  const std::vector<Case> cases = {
      {&awaiting, StateAwaitingConsent, ConnectionUnknown, "согласие на сеанс поддержки",
       "Ожидание вашего согласия. Каналы закрыты, удалённого доступа нет.", "не сообщено", true,
       false, true},
      {&approving, StateApproving, ConnectionUnknown, "подключение выполняется",
       "Подключение выполняется. Каналы ещё не подтверждены; «Отключить» отменяет запуск.",
       "не сообщено", false, true, true},
      {&approvingWaiting, StateApproving, ConnectionAwaitingOperator, "ожидание оператора",
       "ОЖИДАНИЕ ОПЕРАТОРА. Согласие дано; оператор ещё не подключён. «Отключить» или закрытие окна "
       "прекращают ожидание и сеанс.",
       "ожидание оператора", false, true, true},
      {&activeWaiting, StateActive, ConnectionAwaitingOperator, "ожидание оператора",
       "СЕАНС ОДОБРЕН. ОЖИДАНИЕ ОПЕРАТОРА: оператор ещё не подключён. Доступ выдан этому оператору и "
       "только на этот сеанс. «Отключить» или закрытие окна прекращают сеанс.",
       "ожидание оператора", false, true, false},
      {&activeConnected, StateActive, ConnectionConnected, "сеанс поддержки активен",
       "ОПЕРАТОР ПОДКЛЮЧЁН. Сеанс поддержки активен. Доступ выдан этому оператору и только на этот "
       "сеанс. «Отключить» или закрытие окна прекращают каналы.",
       "оператор подключён", false, true, false},
      {&activeGone, StateActive, ConnectionDisconnected, "сеанс одобрен",
       "ОПЕРАТОР НЕ ПОДКЛЮЧЁН. Согласие остаётся активным. Кнопки «Отключить» и «Закрыть» доступны. "
       "Автоматического переподключения нет.",
       "оператор не подключён", false, true, false},
      {&activeUnknown, StateActive, ConnectionUnknown, "сеанс одобрен",
       "СЕАНС ОДОБРЕН. Состояние подключения оператора ещё не сообщено. Доступ выдан этому оператору "
       "и только на этот сеанс. «Отключить» или закрытие окна прекращают каналы.",
       "не сообщено", false, true, false},
      {&disconnecting, StateDisconnecting, ConnectionUnknown, "очистка выполняется",
       "ИДЁТ ОЧИСТКА. Доступ не считается закрытым, пока очистка не подтверждена.",
       "очистка не подтверждена", false, false, false},
      {&pending, StateDisconnecting, ConnectionUnknown, "очистка выполняется",
       "ИДЁТ ОЧИСТКА. Доступ не считается закрытым, пока очистка не подтверждена.",
       "очистка не подтверждена", false, true, false},
      {&failed, StateCleanupFailed, ConnectionUnknown, "отключение не подтверждено",
       "ОТКЛЮЧЕНИЕ НЕ ПОДТВЕРЖДЕНО. Очистка не завершена; доступ не считается закрытым. Нажмите "
       "«Отключить» ещё раз.",
       "очистка не подтверждена", false, true, false},
      {&ended, StateEnded, ConnectionUnknown, "сеанс завершён",
       "СЕАНС ЗАВЕРШЁН. Все каналы закрыты, очистка подтверждена.", "очистка подтверждена", false,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path->name);
    const Session s = reach(*c.path);
    const View v = s.View();
    EXPECT_EQ(v.State, c.state);
    EXPECT_EQ(v.Connection, c.connection);
    // The title joins the fixed product name, the request's version, an em dash and a phrase
    // chosen by state and connection.
    EXPECT_EQ(v.Title, "KOVRA Zuzi 2.0.1 \u2014 " + c.titleState);
    EXPECT_EQ(v.StatusLine, c.status);
    // The local status line wraps a connection or cleanup phrase in a fixed prefix and a closing
    // full stop.
    EXPECT_EQ(v.LocalStatusLine, "Состояние подключения: " + c.local + ".");
    EXPECT_EQ(v.ApproveEnabled, c.approve);
    EXPECT_EQ(v.DisconnectEnabled, c.disconnect);
    EXPECT_EQ(v.ConsentLine, c.consent ? consentText : "");
    // The parts every page shares.
    EXPECT_EQ(v.Header, "Однократное согласие на сеанс поддержки");
    EXPECT_EQ(v.OperatorLine, "Оператор: Анна Петрова.");
    EXPECT_EQ(v.ScopesLine, "Доступ в этом сеансе: терминал, файлы, диагностика Chrome.");
    EXPECT_EQ(v.CodesLine, "");
    EXPECT_EQ(v.Note, "");
    EXPECT_EQ(v.ApproveLabel, "Разрешить подключение");
    EXPECT_EQ(v.DisconnectLabel, "Отключить");
    EXPECT_EQ(v.CloseLabel, "Закрыть");
    EXPECT_TRUE(v.CloseEnabled);
    // Checked for every state, so each exact wording above must also pass the display-safety
    // check.
    EXPECT_TRUE(v.CheckDisplaySafe().Ok()) << v.CheckDisplaySafe().Message();
  }
}

TEST(View, ProblemIsAppendedCleanedAndBounded) {
  const std::string base = "ОПЕРАТОР ПОДКЛЮЧЁН. Сеанс поддержки активен. Доступ выдан этому оператору "
                           "и только на этот сеанс. «Отключить» или закрытие окна прекращают каналы.";
  // 300 x's are appended whole, while 301 replace the whole problem with a fixed notice that its
  // details are hidden.
  const std::string longest(300, 'x');
  // A problem of only blanks, a zero-width space and a newline adds nothing; in
  // "relay\r\nis\tslow" the CR LF pair and the tab each become one space, and the result follows
  // the base line after a single space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", base},
      {" \u200b\n", base},
      {"relay\r\nis\tslow", base + " relay is slow"},
      {longest, base + " " + longest},
      {longest + "x", base + " Подробности проблемы скрыты."},
  };
  for (const auto& [problem, want] : cases) {
    Session s = reach(activeConnected);
    // The report keeps the connected lifecycle, so only the problem text changes the status line.
    s.ApplyStatus(report(LifecycleConnected, "operator-connected", problem));
    const View v = s.View();
    EXPECT_EQ(v.StatusLine, want) << problem;
    // Even the longest status line with a problem stays display-safe.
    EXPECT_TRUE(v.CheckDisplaySafe().Ok()) << v.CheckDisplaySafe().Message();
  }
}

TEST(View, ApproveDisabledWhileAnApprovalIsStillRunning) {
  // Approve, then disconnect, and the disconnect is verified before the
  // approval has returned: the page is back to awaiting consent, but a second
  // approval must wait for the first call to finish.
  Session s = fresh();
  ASSERT_TRUE(s.BeginApprove());
  // Disconnect is accepted while the approval call is still in flight.
  ASSERT_TRUE(s.BeginDisconnect());
  // The verified disconnect returns the state to awaiting consent although the approval call has
  // not returned.
  s.CompleteDisconnect({});
  EXPECT_EQ(s.State(), StateAwaitingConsent);
  EXPECT_FALSE(s.View().ApproveEnabled);
  // BeginApprove agrees with the disabled button: it is refused while the first approval is still
  // in flight.
  EXPECT_FALSE(s.BeginApprove());
  s.CompleteApprove({});  // late success does not reactivate
  EXPECT_EQ(s.State(), StateAwaitingConsent);
  // Once the late completion has arrived, approve is enabled again.
  EXPECT_TRUE(s.View().ApproveEnabled);
  EXPECT_TRUE(s.BeginApprove());
}

// Two fresh sessions per case: one probes RequestClose and then BeginApprove, the other
// BeginDisconnect, so neither probe's effect reaches the other.
TEST(UserTransitions, BeginAndCloseByState) {
  struct Case {
    const Path* path;
    bool approve;     // BeginApprove result
    bool disconnect;  // BeginDisconnect result
    bool close;       // RequestClose result
  };
  // Close is granted only before approval and after the end; disconnect is refused while a
  // disconnect call is in flight, before any approval and once ended.
  const std::vector<Case> cases = {
      {&awaiting, true, false, true},       {&approving, false, true, false},
      {&activeUnknown, false, true, false}, {&activeConnected, false, true, false},
      {&disconnecting, false, false, false}, {&pending, false, true, false},
      {&failed, false, true, false},         {&ended, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path->name);
    {
      Session s = reach(*c.path);
      const State before = s.State();
      const ControllerStatus observed = s.Observed();
      // RequestClose comes first; its true result in awaiting consent still leaves BeginApprove
      // allowed, so the request itself does not end the session.
      EXPECT_EQ(s.RequestClose(), c.close);
      EXPECT_EQ(s.BeginApprove(), c.approve);
      if (c.approve) {
        EXPECT_EQ(s.State(), StateApproving);
        EXPECT_TRUE(s.ApproveInFlight());
        // A new approval starts with the connection unknown.
        EXPECT_EQ(s.Connection(), ConnectionUnknown);
      } else {
        EXPECT_EQ(s.State(), before);
        // A refused approval leaves the recorded controller status untouched as well as the state.
        EXPECT_EQ(s.Observed(), observed);
      }
    }
    {
      Session s = reach(*c.path);
      const State before = s.State();
      const Connection connection = s.Connection();
      EXPECT_EQ(s.BeginDisconnect(), c.disconnect);
      if (c.disconnect) {
        EXPECT_EQ(s.State(), StateDisconnecting);
        EXPECT_TRUE(s.DisconnectInFlight());
        // Beginning a disconnect forgets the reported connection and replaces the recorded status
        // with a bare cleanup-pending one, so no earlier report still reads as live.
        EXPECT_EQ(s.Connection(), ConnectionUnknown);
        EXPECT_EQ(s.Observed(), report(LifecycleCleanupPending));
      } else {
        EXPECT_EQ(s.State(), before);
        EXPECT_EQ(s.Connection(), connection);
      }
    }
  }
}

TEST(UserTransitions, CompletionsNeverPullTheStateBack) {
  struct Case {
    const char* what;
    void (*steps)(Session&);
    State state;
    Connection connection;
    ControllerStatus observed;
  };
  const std::vector<Case> cases = {
      {"approval succeeds and keeps what was reported meanwhile",
       [](Session& s) {
         ASSERT_TRUE(s.BeginApprove());
         s.ApplyStatus(report(LifecycleAwaitingOperator, "waiting-operator"));
         s.CompleteApprove({});
       },
       StateActive, ConnectionAwaitingOperator, report(LifecycleAwaitingOperator, "waiting-operator")},
      {"approval fails: cleanup shown as unconfirmed",
       [](Session& s) {
         ASSERT_TRUE(s.BeginApprove());
         // The failed completion discards this connected report, its code and its problem text.
         s.ApplyStatus(report(LifecycleConnected, "x", "p"));
         s.CompleteApprove(errFailed);
       },
       StateCleanupFailed, ConnectionUnknown, report(LifecycleCleanupPending)},
      {"approval fails after the user pressed Disconnect",
       [](Session& s) {
         ASSERT_TRUE(s.BeginApprove());
         ASSERT_TRUE(s.BeginDisconnect());
         // With the user's disconnect already in flight, a failed approval leaves the state
         // disconnecting rather than cleanup failed.
         s.CompleteApprove(errFailed);
       },
       StateDisconnecting, ConnectionUnknown, report(LifecycleCleanupPending)},
      {"approval succeeds after the controller reported cleanup pending",
       [](Session& s) {
         ASSERT_TRUE(s.BeginApprove());
         s.ApplyStatus(report(LifecycleCleanupPending, "cleanup-pending"));
         // A success after cleanup was reported pending does not return the session to active.
         s.CompleteApprove({});
       },
       StateDisconnecting, ConnectionUnknown, report(LifecycleCleanupPending, "cleanup-pending")},
      {"verified disconnect returns to awaiting consent with no status",
       [](Session& s) {
         ASSERT_TRUE(s.BeginApprove());
         s.CompleteApprove({});
         s.ApplyStatus(report(LifecycleConnected, "c"));
         ASSERT_TRUE(s.BeginDisconnect());
         // The problem "slow" goes with the rest of this report when the verified disconnect
         // clears the recorded status.
         s.ApplyStatus(report(LifecycleCleanupPending, "cleanup-pending", "slow"));
         s.CompleteDisconnect({});
       },
       StateAwaitingConsent, ConnectionUnknown, ControllerStatus{}},
      {"failed disconnect leaves cleanup failed",
       [](Session& s) {
         ASSERT_TRUE(s.BeginApprove());
         s.CompleteApprove({});
         ASSERT_TRUE(s.BeginDisconnect());
         s.ApplyStatus(report(LifecycleCleanupPending, "cleanup-pending", "slow"));
         // The failure leaves cleanup failed with a bare cleanup-pending status, dropping the code
         // and problem reported meanwhile.
         s.CompleteDisconnect(errFailed);
       },
       StateCleanupFailed, ConnectionUnknown, report(LifecycleCleanupPending)},
      {"retry after failed disconnect succeeds",
       [](Session& s) {
         ASSERT_TRUE(s.BeginApprove());
         s.CompleteApprove(errFailed);
         // Disconnect is allowed again from cleanup failed, and its verified result returns to
         // awaiting consent.
         ASSERT_TRUE(s.BeginDisconnect());
         s.CompleteDisconnect({});
       },
       StateAwaitingConsent, ConnectionUnknown, ControllerStatus{}},
      {"verified cleanup reported before the disconnect returns stays final",
       [](Session& s) {
         ASSERT_TRUE(s.BeginApprove());
         s.CompleteApprove({});
         ASSERT_TRUE(s.BeginDisconnect());
         s.ApplyStatus(report(LifecycleCleanupVerified, "cleanup-verified"));
         // The verified report has already ended the session; the late failed disconnect changes
         // nothing.
         s.CompleteDisconnect(errFailed);
       },
       StateEnded, ConnectionUnknown, report(LifecycleCleanupVerified, "cleanup-verified")},
      {"completions with nothing in flight are ignored",
       [](Session& s) {
         ASSERT_TRUE(s.BeginApprove());
         // No disconnect was begun, so this completion is ignored; the next one closes the
         // approval and makes the session active, and the third, with nothing left in flight, is
         // ignored.
         s.CompleteDisconnect(errFailed);
         s.CompleteApprove({});
         s.CompleteApprove(errFailed);
       },
       StateActive, ConnectionUnknown, ControllerStatus{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session s = fresh();
    c.steps(s);
    EXPECT_EQ(s.State(), c.state);
    EXPECT_EQ(s.Connection(), c.connection);
    EXPECT_EQ(s.Observed(), c.observed);
    // Whatever the case, no approval call is left in flight at its end.
    EXPECT_FALSE(s.ApproveInFlight());
  }
}

TEST(UserTransitions, FailedApprovalPageSaysCleanupIsNotConfirmed) {
  Session s = reach(failed);
  const View v = s.View();
  EXPECT_EQ(v.LocalStatusLine, "Состояние подключения: очистка не подтверждена.");
  EXPECT_TRUE(v.StatusLine.starts_with("ОТКЛЮЧЕНИЕ НЕ ПОДТВЕРЖДЕНО."));
  // Cleanup is not confirmed, so a close request is refused.
  EXPECT_FALSE(s.RequestClose());
}

// Every lifecycle value the controller could send, including ones outside
// the list.
constexpr std::array<int, 8> allLifecycles = {0, 1, 2, 3, 4, 5, 6, -1};

TEST(ApplyStatus, StateConnectionAndRecordingForEveryLifecycle) {
  // For each starting point: the state and connection after a report of each
  // lifecycle in allLifecycles order, and whether the report was recorded.
  struct Case {
    const Path* path;
    std::array<State, 8> state;
    std::array<int, 8> connection;
    const char* recorded;  // one '1'/'0' per lifecycle
  };
  // One letter per state keeps each row's eight entries aligned under allLifecycles.
  constexpr State A = StateAwaitingConsent, P = StateApproving, T = StateActive,
                  D = StateDisconnecting, F = StateCleanupFailed, E = StateEnded;
  // Read by column: from an active session index 4 moves to disconnecting and index 5 ends the
  // session; while approving, index 5 is neither applied nor recorded; the last two values are
  // recorded while approving or active yet leave the connection as it was.
  const std::vector<Case> cases = {
      {&awaiting, {A, A, A, A, A, A, A, A}, {0, 0, 0, 0, 0, 0, 0, 0}, "10000000"},
      {&approvingWaiting, {P, P, P, P, D, P, P, P}, {0, 1, 2, 3, 0, 1, 1, 1}, "11111011"},
      {&activeWaiting, {T, T, T, T, D, E, T, T}, {0, 1, 2, 3, 0, 0, 1, 1}, "11111111"},
      {&activeConnected, {T, T, T, T, D, E, T, T}, {0, 1, 2, 3, 0, 0, 2, 2}, "11111111"},
      {&disconnecting, {D, D, D, D, D, E, D, D}, {0, 0, 0, 0, 0, 0, 0, 0}, "00001100"},
      {&pending, {D, D, D, D, D, E, D, D}, {0, 0, 0, 0, 0, 0, 0, 0}, "00001100"},
      {&failed, {F, F, F, F, F, E, F, F}, {0, 0, 0, 0, 0, 0, 0, 0}, "00001100"},
      {&ended, {E, E, E, E, E, E, E, E}, {0, 0, 0, 0, 0, 0, 0, 0}, "00000100"},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < allLifecycles.size(); ++i) {
      SCOPED_TRACE(std::string(c.path->name) + ", lifecycle " + std::to_string(allLifecycles[i]));
      Session s = reach(*c.path);
      const ControllerStatus before = s.Observed();
      const bool approveInFlight = s.ApproveInFlight();
      const bool disconnectInFlight = s.DisconnectInFlight();
      // A code and problem that no path uses, so Observed shows whether this report replaced the
      // earlier one.
      const ControllerStatus probe = report(static_cast<Lifecycle>(allLifecycles[i]), "probe", "p");
      s.ApplyStatus(probe);
      EXPECT_EQ(s.State(), c.state[i]);
      EXPECT_EQ(static_cast<int>(s.Connection()), c.connection[i]);
      // An unrecorded report leaves the earlier recorded status exactly as it was.
      EXPECT_EQ(s.Observed(), c.recorded[i] == '1' ? probe : before);
      // Reports never touch the user's calls in flight.
      EXPECT_EQ(s.ApproveInFlight(), approveInFlight);
      EXPECT_EQ(s.DisconnectInFlight(), disconnectInFlight);
    }
  }
}

TEST(ApplyStatus, EndedIsFinal) {
  Session s = reach(ended);
  // Each lifecycle value in turn, including the one outside the list, leaves the session ended.
  for (int l : allLifecycles) s.ApplyStatus(report(static_cast<Lifecycle>(l)));
  EXPECT_FALSE(s.BeginApprove());
  EXPECT_FALSE(s.BeginDisconnect());
  s.CompleteApprove({});
  s.CompleteDisconnect({});
  EXPECT_EQ(s.State(), StateEnded);
  // Closing is allowed once the session has ended.
  EXPECT_TRUE(s.RequestClose());
  EXPECT_FALSE(s.View().DisconnectEnabled);
  EXPECT_FALSE(s.View().ApproveEnabled);
}

TEST(ApplyStatus, RecordingRuleTable) {
  // StatusAllowedForState by resulting state, over every lifecycle value.
  struct Case {
    State state;
    const char* allowed;  // allLifecycles order
  };
  // These strings equal the recording column of the previous test, looked up by the state a report
  // leads to: an approving session given index 4 moves to disconnecting and is recorded, matching
  // the '1' at index 4 here.
  const std::vector<Case> cases = {
      {StateAwaitingConsent, "10000000"}, {StateApproving, "11111011"},
      {StateActive, "11111111"},          {StateDisconnecting, "00001100"},
      {StateCleanupFailed, "00001100"},   {StateEnded, "00000100"},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < allLifecycles.size(); ++i) {
      // String names the state in the failure message.
      EXPECT_EQ(StatusAllowedForState(c.state, static_cast<Lifecycle>(allLifecycles[i])),
                c.allowed[i] == '1')
          << String(c.state) << " " << allLifecycles[i];
    }
  }
}

// A whole cycle from consent through approval, connection and a verified disconnect, ending ready
// for a second approval.
TEST(Session, FullRoundTripBackToConsent) {
  Session s = fresh();
  ASSERT_TRUE(s.BeginApprove());
  s.ApplyStatus(report(LifecycleAwaitingOperator, "waiting-operator"));
  s.CompleteApprove({});
  s.ApplyStatus(report(LifecycleConnected, "operator-connected"));
  EXPECT_FALSE(s.RequestClose());
  ASSERT_TRUE(s.BeginDisconnect());
  // A second disconnect is refused while the first is in flight, and the disabled button agrees.
  EXPECT_FALSE(s.BeginDisconnect());
  EXPECT_FALSE(s.View().DisconnectEnabled);
  s.ApplyStatus(report(LifecycleConnected, "operator-connected"));  // stale
  // The stale connected report is not applied while the disconnect is in flight.
  EXPECT_EQ(s.Connection(), ConnectionUnknown);
  EXPECT_EQ(s.Observed(), report(LifecycleCleanupPending));
  s.CompleteDisconnect({});

  const View v = s.View();
  EXPECT_EQ(v.State, StateAwaitingConsent);
  EXPECT_TRUE(v.ApproveEnabled);
  EXPECT_FALSE(v.DisconnectEnabled);
  // The verified disconnect cleared the connection report, so the local status reads as unreported
  // again.
  EXPECT_EQ(v.LocalStatusLine, "Состояние подключения: не сообщено.");
  EXPECT_TRUE(s.RequestClose());
  // A new approval may start, since neither call is still in flight.
  EXPECT_TRUE(s.BeginApprove());
}

}  // namespace
}  // namespace kovra::consent

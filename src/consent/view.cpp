/*
 * Turns untrusted text into one-line display text, bounds operator names and problem notes, checks
 * codes, and builds the consent View's strings from the session's state. CleanDisplayText feeds
 * DisplayName and DisplayProblem; Session::View composes every line, button label and enabled
 * flag. View::CheckDisplaySafe then re-checks the composed strings for validity, length and unsafe
 * characters.
 */
#include <array>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "consent/consent.h"
#include "consent/internal/rules.h"
#include "consent/internal/title.h"

namespace kovra::consent {

namespace {

// Characters that may never reach a control: they could hide text (format
// characters such as bidi overrides), break the one-line layout (separators)
// or be misread by the drawing code (controls, NUL).
bool UnsafeChar(char32_t r) {
  // Tab, newline and carriage return count as controls here, so a composed field holding them is
  // refused, while CleanDisplayText turns them into spaces instead.
  return unicode::IsControl(r) || unicode::IsFormat(r) || unicode::IsLineSeparator(r) ||
         unicode::IsParagraphSeparator(r);
}

constexpr std::string_view DefaultTitleState = "согласие на сеанс поддержки";
constexpr std::string_view ConsentText =
    "До нажатия «Разрешить подключение» каналы закрыты. Согласие относится только к указанному "
    "оператору и только к этому сеансу.";
constexpr std::string_view HiddenProblem = "Подробности проблемы скрыты.";

}  // namespace

std::string CleanDisplayText(std::string_view raw) {
  // One pass maps each character to itself, a space or nothing; a second
  // pass splits on white space and joins with single spaces.
  std::string mapped;
  mapped.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const utf8::Decoded d = utf8::DecodeRune(raw.substr(i));
    // Only a one-byte RuneError marks an undecodable byte; it is dropped, while a correctly
    // encoded U+FFFD is kept.
    const bool invalid = d.Rune == utf8::RuneError && d.Size == 1;
    const char32_t r = d.Rune;
    i += d.Size;
    // NUL is dropped outright rather than becoming a space.
    if (invalid || r == 0) continue;
    if (r == '\t' || r == '\n' || r == '\r') {
      mapped.push_back(' ');
    } else if (unicode::IsControl(r) || unicode::IsFormat(r)) {
      continue;
    } else if (unicode::IsLineSeparator(r) || unicode::IsParagraphSeparator(r)) {
      mapped.push_back(' ');
    } else {
      utf8::AppendRune(mapped, r);
    }
  }

  std::string out;
  out.reserve(mapped.size());
  bool pendingSpace = false;
  // Runs of white space collapse to one space, and leading and trailing white space vanish: "
  // a\t\nb  " maps to "  a  b  " and comes out as "a b".
  for (std::size_t i = 0; i < mapped.size();) {
    const utf8::Decoded d = utf8::DecodeRune(std::string_view(mapped).substr(i));
    if (unicode::IsWhiteSpace(d.Rune)) {
      // Set only once something has been written, so white space before the first visible
      // character never yields a space.
      pendingSpace = !out.empty();
    } else {
      if (pendingSpace) out.push_back(' ');
      pendingSpace = false;
      out.append(mapped, i, d.Size);
    }
    i += d.Size;
  }
  return out;
}

std::optional<std::string> DisplayName(std::string_view raw) {
  // The byte bound comes first so that a huge name is refused before any
  // work, however much cleaning would shorten it.
  if (raw.size() > MaxRawNameBytes) return std::nullopt;
  std::string name = CleanDisplayText(raw);
  // A name that cleans down to nothing is refused, as is one over MaxOperatorNameRunes characters
  // after cleaning.
  if (name.empty() || utf8::RuneCount(name) > static_cast<std::size_t>(MaxOperatorNameRunes)) {
    return std::nullopt;
  }
  return name;
}

std::string DisplayProblem(std::string_view raw) {
  // An empty problem gives an empty result, which View treats as no problem to append.
  if (raw.empty()) return {};
  std::string text = CleanDisplayText(raw);
  // An over-long problem is replaced whole by a fixed notice rather than cut, so no partial text
  // is shown.
  if (utf8::RuneCount(text) > static_cast<std::size_t>(MaxProblemRunes)) {
    return std::string(HiddenProblem);
  }
  return text;
}

bool SafeCode(std::string_view code) {
  // Every allowed character is one ASCII byte, so bytes count characters.
  if (code.empty() || code.size() > static_cast<std::size_t>(MaxCodeRunes)) return false;
  for (char c : code) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-' || c == ':';
    if (!ok) return false;
  }
  return true;
}

View Session::View() const {
  consent::View v;
  v.Header = "Однократное согласие на сеанс поддержки";
  v.OperatorLine = "Оператор: " + request_.Operator.Name + ".";

  std::string scopes;
  // Scopes whose label is empty are skipped; the rest are joined with ", ". With no labelled scope
  // the line holds only its prefix and the period.
  for (const session::Scope& scope : request_.Scopes) {
    const std::string label = Label(scope);
    if (label.empty()) continue;
    if (!scopes.empty()) scopes += ", ";
    scopes += label;
  }
  v.ScopesLine = "Доступ в этом сеансе: " + scopes + ".";

  // The codes are checked at validation but never shown, and there is no
  // note: both fields stay empty.
  v.LocalStatusLine = "Состояние подключения: " + Label(observed_.Lifecycle) + ".";
  v.ApproveLabel = "Разрешить подключение";
  v.DisconnectLabel = "Отключить";
  v.CloseLabel = "Закрыть";
  // Close is enabled in every state; approve and disconnect stay false unless a case below sets
  // them.
  v.CloseEnabled = true;
  v.State = state_;
  v.Connection = connection_;

  // Kept when the state matches no case; every case that sets its own title state overrides it.
  std::string_view titleState = DefaultTitleState;
  switch (state_) {
    case StateAwaitingConsent:
      v.ConsentLine = ConsentText;
      v.StatusLine = "Ожидание вашего согласия. Каналы закрыты, удалённого доступа нет.";
      // Approve is offered only while waiting for consent and no approve call is already in
      // flight, so a second press cannot start another.
      v.ApproveEnabled = !approveInFlight_;
      break;
    case StateApproving:
      v.ConsentLine = ConsentText;
      v.DisconnectEnabled = true;
      // While approving, the text depends only on whether the connection awaits the operator; any
      // other connection value means the start is still running.
      if (connection_ == ConnectionAwaitingOperator) {
        titleState = "ожидание оператора";
        v.StatusLine =
            "ОЖИДАНИЕ ОПЕРАТОРА. Согласие дано; оператор ещё не подключён. «Отключить» или закрытие "
            "окна прекращают ожидание и сеанс.";
      } else {
        titleState = "подключение выполняется";
        v.StatusLine =
            "Подключение выполняется. Каналы ещё не подтверждены; «Отключить» отменяет запуск.";
      }
      break;
    case StateActive:
      v.DisconnectEnabled = true;
      switch (connection_) {
        case ConnectionAwaitingOperator:
          titleState = "ожидание оператора";
          v.StatusLine =
              "СЕАНС ОДОБРЕН. ОЖИДАНИЕ ОПЕРАТОРА: оператор ещё не подключён. Доступ выдан этому "
              "оператору и только на этот сеанс. «Отключить» или закрытие окна прекращают сеанс.";
          break;
        case ConnectionConnected:
          titleState = "сеанс поддержки активен";
          v.StatusLine =
              "ОПЕРАТОР ПОДКЛЮЧЁН. Сеанс поддержки активен. Доступ выдан этому оператору и только "
              "на этот сеанс. «Отключить» или закрытие окна прекращают каналы.";
          break;
        case ConnectionDisconnected:
          titleState = "сеанс одобрен";
          v.StatusLine =
              "ОПЕРАТОР НЕ ПОДКЛЮЧЁН. Согласие остаётся активным. Кнопки «Отключить» и «Закрыть» "
              "доступны. Автоматического переподключения нет.";
          break;
        case ConnectionUnknown:
        default:
          titleState = "сеанс одобрен";
          v.StatusLine =
              "СЕАНС ОДОБРЕН. Состояние подключения оператора ещё не сообщено. Доступ выдан этому "
              "оператору и только на этот сеанс. «Отключить» или закрытие окна прекращают каналы.";
          break;
      }
      break;
    case StateDisconnecting:
      titleState = "очистка выполняется";
      v.StatusLine = "ИДЁТ ОЧИСТКА. Доступ не считается закрытым, пока очистка не подтверждена.";
      // During cleanup, disconnect is offered again only after the previous disconnect call has
      // returned.
      v.DisconnectEnabled = !disconnectInFlight_;
      break;
    case StateCleanupFailed:
      titleState = "отключение не подтверждено";
      v.StatusLine =
          "ОТКЛЮЧЕНИЕ НЕ ПОДТВЕРЖДЕНО. Очистка не завершена; доступ не считается закрытым. "
          "Нажмите «Отключить» ещё раз.";
      // A failed cleanup always re-enables disconnect so the user can retry.
      v.DisconnectEnabled = true;
      break;
    case StateEnded:
      titleState = "сеанс завершён";
      v.StatusLine = "СЕАНС ЗАВЕРШЁН. Все каналы закрыты, очистка подтверждена.";
      break;
  }
  v.Title = WindowTitle(request_.Version, titleState);

  const std::string problem = DisplayProblem(observed_.Problem);
  // The cleaned problem is appended to whatever status line the state chose, separated by one
  // space.
  if (!problem.empty()) v.StatusLine += " " + problem;
  return v;
}

Error View::CheckDisplaySafe() const {
  struct Field {
    const std::string* Text;
    const char* Label;
  };
  // Twelve fields are checked in this order; the first one that fails is named in the error and
  // the rest are not checked.
  const std::array<Field, 12> fields = {{
      {&Title, "title"},
      {&Header, "header"},
      {&OperatorLine, "operator"},
      {&ScopesLine, "scopes"},
      {&CodesLine, "codes"},
      {&ConsentLine, "consent"},
      {&Note, "note"},
      {&StatusLine, "status"},
      {&LocalStatusLine, "local status"},
      {&ApproveLabel, "approve label"},
      {&DisconnectLabel, "disconnect label"},
      {&CloseLabel, "close label"},
  }};
  for (const Field& field : fields) {
    const std::string_view text = *field.Text;
    // Validity is checked before the decoding loop, so DecodeRune below only ever sees well-formed
    // text.
    if (!utf8::Valid(text)) return Errorf("consent view %s is not valid UTF-8", field.Label);
    // The count is in characters, not bytes, so Cyrillic text using two bytes per letter gets the
    // same bound as ASCII.
    if (utf8::RuneCount(text) > static_cast<std::size_t>(MaxViewRunes)) {
      return Errorf("consent view %s is unbounded", field.Label);
    }
    for (std::size_t i = 0; i < text.size();) {
      const utf8::Decoded d = utf8::DecodeRune(text.substr(i));
      if (UnsafeChar(d.Rune)) return Errorf("consent view %s contains an unsafe character", field.Label);
      i += d.Size;
    }
  }
  return {};
}

}  // namespace kovra::consent

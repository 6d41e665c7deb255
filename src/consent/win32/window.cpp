// The consent window on Win32: the class, the controls, fonts, colours and
// painting, the message loop, and the WindowPort the page logic drives.
#include <windows.h>
// After windows.h:
#include <commctrl.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "platform/win32/wide.h"
#include "consent/internal/calls.h"
#include "consent/internal/layout.h"
#include "consent/internal/page.h"
#include "consent/window.h"

namespace kovra::consent {
namespace {

constexpr wchar_t consentClassName[] = L"KovraZuziConsentView";
constexpr UINT wmConsentWake = WM_APP + 1;
constexpr UINT_PTR consentTimerID = 2;
constexpr UINT consentTimerPeriodMs = 1000;

// Fonts, in pixels at 96 DPI.
constexpr int bodyFontHeight = -14;
constexpr int bodyFontWeight = 400;
constexpr int titleFontHeight = -21;
constexpr int titleFontWeight = 700;

constexpr COLORREF colorSurface = RGB(255, 255, 255);
constexpr COLORREF colorPanel = RGB(243, 246, 248);
constexpr COLORREF colorPanelEdge = RGB(216, 224, 230);
constexpr COLORREF colorAccent = RGB(99, 230, 190);
constexpr COLORREF colorInk = RGB(12, 34, 43);

// A label closer than this to a button's edge would touch the button's
// frame: it counts as not shown whole. Pixels at 96 DPI, each side.
constexpr int buttonLabelInset = 4;

struct ControlSpec {
  Control control;
  int id;
  const wchar_t* cls;
  DWORD style;
  bool insidePanel;  // drawn on the panel colour
};

// Creation order is the Tab order. The default button is "close": Enter
// never grants access unless the user has moved the focus to approve.
constexpr std::array<ControlSpec, 11> controlSpecs = {{
    {Control::Header, 301, L"STATIC", SS_NOPREFIX, false},
    {Control::Operator, 302, L"STATIC", SS_NOPREFIX, true},
    {Control::Scopes, 303, L"STATIC", SS_NOPREFIX, true},
    {Control::Codes, 304, L"STATIC", SS_NOPREFIX, true},
    {Control::ConsentLine, 305, L"STATIC", SS_NOPREFIX, true},
    {Control::Note, 306, L"STATIC", SS_NOPREFIX, true},
    {Control::LocalStatus, 307, L"STATIC", SS_NOPREFIX, false},
    {Control::Status, 308, L"STATIC", SS_NOPREFIX, false},
    {Control::Approve, 321, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, false},
    {Control::Disconnect, 322, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, false},
    {Control::Close, 323, L"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, false},
}};
constexpr int idConsentClose = 323;

constexpr std::size_t index(Control c) { return static_cast<std::size_t>(c); }

Error winError(const char* op) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_SUCCESS) return errorf("%s failed", op);
  return errorf("%s: %w", op, win32Error(code));
}

std::wstring windowText(HWND w) {
  const int n = ::GetWindowTextLengthW(w);
  if (n <= 0) return {};
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  const int got = ::GetWindowTextW(w, text.data(), n + 1);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

// One window at a time per process.
std::mutex consentInstanceMu;
bool consentInstanceActive = false;  // guarded by consentInstanceMu

struct WindowIcons {
  HICON small = nullptr;
  HICON big = nullptr;
};

// The application icon (resource 1 of the executable) at the system's big
// and small sizes, loaded once per process and kept.
const WindowIcons& processIcons(HINSTANCE instance) {
  static std::once_flag once;
  static WindowIcons icons;
  std::call_once(once, [instance] {
    const auto load = [instance](int cxMetric, int cyMetric, int fallback) -> HICON {
      int cx = ::GetSystemMetrics(cxMetric);
      int cy = ::GetSystemMetrics(cyMetric);
      if (cx == 0 || cy == 0) cx = cy = fallback;
      return static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
    };
    icons.big = load(SM_CXICON, SM_CYICON, 32);
    icons.small = load(SM_CXSMICON, SM_CYSMICON, 16);
    if (!icons.big) icons.big = icons.small;
    if (!icons.small) icons.small = icons.big;
    if (!icons.big) icons.big = icons.small = ::LoadIconW(nullptr, IDI_APPLICATION);
  });
  return icons;
}

// Measures texts as the controls draw them, in one memory device context
// for a whole layout. The previous font is restored and the context deleted
// when the meter goes.
class TextMeter {
 public:
  struct Measure {
    int lineHeight = 0;  // height + external leading of the font
    int lines = 1;
    int height = 0;
    int width = 0;
    bool ok = false;
  };

  TextMeter() : dc_(::CreateCompatibleDC(nullptr)) {}
  ~TextMeter() {
    if (dc_ && original_) ::SelectObject(dc_, original_);
    if (dc_) ::DeleteDC(dc_);
  }
  TextMeter(const TextMeter&) = delete;
  TextMeter& operator=(const TextMeter&) = delete;

  // Word-wrapped to `width` as a static draws it, or with width 0 as one
  // line as a push button draws it. Not ok when anything fails (the text
  // then cannot be shown to be whole).
  Measure measure(HFONT font, const std::wstring& text, int width) {
    Measure m;
    if (!dc_ || !font) return m;
    HGDIOBJ previous = ::SelectObject(dc_, font);
    if (!previous) return m;
    if (!original_) original_ = previous;
    TEXTMETRICW tm{};
    if (!::GetTextMetricsW(dc_, &tm)) return m;
    m.lineHeight = tm.tmHeight + tm.tmExternalLeading;
    if (m.lineHeight <= 0) return m;
    if (text.empty()) {
      m.height = m.lineHeight;
      m.ok = true;
      return m;
    }
    RECT r{0, 0, width > 0 ? width : 1, 0};
    const UINT flags = DT_CALCRECT | DT_NOPREFIX | (width > 0 ? DT_WORDBREAK : DT_SINGLELINE);
    const int h = ::DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &r, flags);
    if (h <= 0) return m;
    m.height = h;
    m.width = r.right - r.left;
    m.lines = std::max(1, (h + m.lineHeight - 1) / m.lineHeight);
    m.ok = true;
    return m;
  }

 private:
  HDC dc_;
  HGDIOBJ original_ = nullptr;
};

class ConsentWindow final : public WindowPort {
 public:
  explicit ConsentWindow(HINSTANCE instance) : instance_(instance) {
    surface_ = ::CreateSolidBrush(colorSurface);
    panel_ = ::CreateSolidBrush(colorPanel);
    edge_ = ::CreateSolidBrush(colorPanelEdge);
    accent_ = ::CreateSolidBrush(colorAccent);
  }
  ~ConsentWindow() override {
    // Only start-up failures get here with a window left; the page is gone
    // by now and must not be called back.
    page_ = nullptr;
    if (hwnd_) ::DestroyWindow(hwnd_);
    for (HBRUSH b : {surface_, panel_, edge_, accent_}) {
      if (b) ::DeleteObject(b);
    }
    releaseFonts();
  }
  ConsentWindow(const ConsentWindow&) = delete;
  ConsentWindow& operator=(const ConsentWindow&) = delete;

  void attach(ConsentPage* page) { page_ = page; }
  HWND hwnd() const { return hwnd_; }

  Error create(const std::wstring& title) {
    const UINT dpi = ::GetDpiForSystem();
    hwnd_ = nullptr;
    HWND w = ::CreateWindowExW(0, consentClassName, title.c_str(),
                               WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT,
                               CW_USEDEFAULT, scalePx(consentWindowWidth, static_cast<int>(dpi)),
                               scalePx(consentWindowHeight, static_cast<int>(dpi)), nullptr, nullptr, instance_, this);
    if (!w) return winError("CreateWindowExW");
    return {};
  }

  // The window exists: from now on it may be resized to fit its page.
  void showFitted() {
    created_ = true;
    // The first size was scaled for the system DPI; the window's monitor
    // may have another.
    RECT outer{};
    const int width = scalePx(consentWindowWidth, dpi_);
    if (::GetWindowRect(hwnd_, &outer) && outer.right - outer.left != width) {
      ::SetWindowPos(hwnd_, nullptr, 0, 0, width, outer.bottom - outer.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    page_->relayout();
    ::ShowWindow(hwnd_, SW_SHOW);
    ::UpdateWindow(hwnd_);
    focusDefault();
  }

  Error startTimer() {
    timer_ = ::SetTimer(hwnd_, consentTimerID, consentTimerPeriodMs, nullptr);
    if (timer_ == 0) return winError("SetTimer");
    return {};
  }

  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<ConsentWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->hwnd_ = w;
    }
    auto* self = reinterpret_cast<ConsentWindow*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
    if (self && self->page_) {
      std::optional<LRESULT> handled = self->handle(msg, wp, lp);
      if (handled) return *handled;
    }
    if (msg == WM_NCDESTROY && self) {
      ::SetWindowLongPtrW(w, GWLP_USERDATA, 0);
      self->hwnd_ = nullptr;
      self->controls_.fill(nullptr);
    }
    return ::DefWindowProcW(w, msg, wp, lp);
  }

  // WindowPort.
  bool layout(const PageContent& content) override;
  bool hasControl(Control c) const override { return controls_[index(c)] != nullptr; }
  bool setText(Control c, std::string_view text) override;
  bool setTitle(std::string_view text) override;
  void enable(Control c, bool enabled) override;
  void destroy() override {
    if (hwnd_) ::DestroyWindow(hwnd_);
  }
  void stopTimer() override {
    if (timer_ != 0 && hwnd_) ::KillTimer(hwnd_, consentTimerID);
    timer_ = 0;
  }

 private:
  std::optional<LRESULT> handle(UINT msg, WPARAM wp, LPARAM lp);
  void createControls();
  void makeFonts();
  void releaseFonts();
  void paint(HDC dc);
  HBRUSH staticColours(HWND control, HDC dc);
  void focusDefault();
  int px(int v) const { return scalePx(v, dpi_); }

  // Whether the control shows all of `text` in the place it was given.
  bool fits(Control c, const std::wstring& text);
  // Forgets what was shown and measured (the fonts changed).
  void forgetShown();

  // What the controls show, as set and read back. The message thread does
  // the same refresh every second; with nothing changed it makes no Win32
  // call at all (under Wine each call is a round trip to the server, and the
  // loop must stay quick).
  struct Shown {
    std::optional<std::wstring> text;  // read back after it was set
    std::optional<bool> fits;          // for text at the control's place
    std::optional<bool> enabled;
  };

  HINSTANCE instance_;
  HWND hwnd_ = nullptr;
  ConsentPage* page_ = nullptr;
  int dpi_ = baseDpi;
  HFONT font_ = nullptr, titleFont_ = nullptr;
  bool ownFont_ = false, ownTitleFont_ = false;
  HBRUSH surface_ = nullptr, panel_ = nullptr, edge_ = nullptr, accent_ = nullptr;
  ConsentPageLayout geometry_;
  bool geometryValid_ = false;
  bool created_ = false;
  bool fitting_ = false;
  UINT_PTR timer_ = 0;
  HWND lastFocus_ = nullptr;
  std::array<HWND, controlSpecs.size()> controls_{};
  std::array<LayoutRect, controlSpecs.size()> placed_{};  // where each control was moved
  std::array<Shown, controlSpecs.size()> shown_{};
  std::optional<std::wstring> shownTitle_;
};

void ConsentWindow::makeFonts() {
  // The old fonts go only after the controls have the new ones.
  const HFONT oldFont = ownFont_ ? font_ : nullptr;
  const HFONT oldTitleFont = ownTitleFont_ ? titleFont_ : nullptr;
  forgetShown();
  const auto make = [this](int height, int weight) {
    return ::CreateFontW(px(height), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                         CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
  };
  font_ = make(bodyFontHeight, bodyFontWeight);
  ownFont_ = font_ != nullptr;
  titleFont_ = make(titleFontHeight, titleFontWeight);
  ownTitleFont_ = titleFont_ != nullptr;
  if (!font_) font_ = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  if (!titleFont_) titleFont_ = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  for (const ControlSpec& spec : controlSpecs) {
    if (HWND c = controls_[index(spec.control)]) {
      ::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(spec.control == Control::Header ? titleFont_ : font_),
                     TRUE);
    }
  }
  if (oldFont) ::DeleteObject(oldFont);
  if (oldTitleFont) ::DeleteObject(oldTitleFont);
}

void ConsentWindow::releaseFonts() {
  if (ownFont_) ::DeleteObject(font_);
  if (ownTitleFont_) ::DeleteObject(titleFont_);
  font_ = titleFont_ = nullptr;
  ownFont_ = ownTitleFont_ = false;
}

void ConsentWindow::createControls() {
  dpi_ = static_cast<int>(::GetDpiForWindow(hwnd_));
  if (dpi_ <= 0) dpi_ = baseDpi;
  // The statics start empty; the buttons carry the consent model's labels
  // from the start (the first refresh sets and checks every text).
  const PageContent& first = page_->content();
  const auto label = [&first](Control c) -> std::wstring {
    const std::string& text = c == Control::Approve      ? first.ApproveLabel
                              : c == Control::Disconnect ? first.DisconnectLabel
                              : c == Control::Close      ? first.CloseLabel
                                                         : std::string();
    return platform::win32::wide(text).value_or(std::wstring());
  };
  for (const ControlSpec& spec : controlSpecs) {
    controls_[index(spec.control)] =
        ::CreateWindowExW(0, spec.cls, label(spec.control).c_str(), WS_CHILD | WS_VISIBLE | spec.style, 0, 0, 0, 0,
                          hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.id)), instance_, nullptr);
  }
  makeFonts();
  const WindowIcons& icons = processIcons(instance_);
  ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icons.big));
  ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icons.small));
  page_->controlsMissing();
  page_->relayout();
}

void ConsentWindow::forgetShown() {
  for (Shown& shown : shown_) shown.fits.reset();
}

bool ConsentWindow::layout(const PageContent& content) {
  if (!hwnd_) {
    geometryValid_ = false;
    return false;
  }
  // A minimised window has no client area to speak of; its page stays as
  // it was placed and is laid out again when the window is restored.
  if (::IsIconic(hwnd_) && geometryValid_) return true;
  RECT client{};
  if (!::GetClientRect(hwnd_, &client)) return false;
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;

  const auto w = [](const std::string& s) { return platform::win32::wide(s).value_or(std::wstring()); };
  const int inner = innerWidth(width, dpi_);
  TextMeter meter;
  const auto measure = [&](const std::string& text, int wrapWidth) { return meter.measure(font_, w(text), wrapWidth); };
  const TextMeter::Measure op = measure(content.OperatorLine, inner);
  const TextMeter::Measure scopes = measure(content.ScopesLine, inner);
  const TextMeter::Measure consent = measure(content.ConsentLine, inner);
  const TextMeter::Measure status = measure(content.StatusLine, contentWidth(width, dpi_));
  ConsentTextMetrics metrics;
  metrics.LineHeight = op.lineHeight;
  metrics.OperatorLines = op.lines;
  metrics.ScopesLines = scopes.lines;
  metrics.ConsentLines = consent.lines;
  metrics.StatusLines = status.lines;
  const int labelInset = px(buttonLabelInset);
  metrics.ApproveLabelWidth = measure(content.ApproveLabel, 0).width + labelInset;
  metrics.DisconnectLabelWidth = measure(content.DisconnectLabel, 0).width + labelInset;
  metrics.CloseLabelWidth = measure(content.CloseLabel, 0).width + labelInset;

  const std::optional<ConsentPageLayout> page =
      layoutConsentPage(width, dpi_, presenceOf(content), metrics);
  if (!page) {
    geometryValid_ = false;
    ::InvalidateRect(hwnd_, nullptr, TRUE);
    return false;
  }

  if (created_ && !fitting_ && height != page->Height) {
    // Only the height changes: the outer size keeps its frame, the window
    // stays where it is and is neither raised nor activated. The nested
    // WM_SIZE lays out again without resizing.
    RECT outer{};
    bool resized = false;
    if (::GetWindowRect(hwnd_, &outer)) {
      const int frame = (outer.bottom - outer.top) - height;
      if (frame > 0) {
        fitting_ = true;
        resized = ::SetWindowPos(hwnd_, nullptr, 0, 0, outer.right - outer.left, frame + page->Height,
                                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE) != 0;
        fitting_ = false;
      }
    }
    RECT after{};
    if (!resized || !::GetClientRect(hwnd_, &after) || after.bottom - after.top < page->Height - px(24)) {
      geometryValid_ = false;
      ::InvalidateRect(hwnd_, nullptr, TRUE);
      return false;
    }
  }

  // The panels are painted from the geometry: repaint when it moved.
  if (!geometryValid_ || !(geometry_ == *page)) ::InvalidateRect(hwnd_, nullptr, TRUE);
  geometry_ = *page;
  geometryValid_ = true;
  const std::array<std::pair<Control, LayoutRect>, 11> places = {{
      {Control::Header, page->Header},
      {Control::Operator, page->Operator},
      {Control::Scopes, page->Scopes},
      {Control::Codes, page->Codes},
      {Control::ConsentLine, page->ConsentLine},
      {Control::Note, page->Note},
      {Control::LocalStatus, page->LocalStatus},
      {Control::Status, page->Status},
      {Control::Approve, page->Approve},
      {Control::Disconnect, page->Disconnect},
      {Control::Close, page->Close},
  }};
  // Every control that exists is placed even when another is missing, so a
  // page that fails closed still shows its notice.
  bool placed = true;
  for (const auto& [control, r] : places) {
    HWND c = controls_[index(control)];
    if (!c) {
      placed = false;
      continue;
    }
    if (placed_[index(control)] == r) continue;
    if (!::MoveWindow(c, r.X, r.Y, r.Width, r.Height, TRUE)) {
      placed_[index(control)] = LayoutRect{-1, -1, -1, -1};  // unknown: moved again next time
      placed = false;
      continue;
    }
    placed_[index(control)] = r;
    shown_[index(control)].fits.reset();
  }
  return placed;
}

bool ConsentWindow::fits(Control c, const std::wstring& text) {
  if (text.empty()) return true;
  // A control has no border: its client area is the place it was given.
  const LayoutRect& place = placed_[index(c)];
  if (place.Width <= 0 || place.Height <= 0) return false;
  TextMeter meter;
  if (c == Control::Approve || c == Control::Disconnect || c == Control::Close) {
    // A button draws one centred line, and an ampersand would turn into an
    // underline instead of being shown.
    const TextMeter::Measure m = meter.measure(font_, text, 0);
    return text.find(L'&') == std::wstring::npos && m.ok && m.width + 2 * px(buttonLabelInset) <= place.Width &&
           m.lineHeight <= place.Height;
  }
  const TextMeter::Measure m = meter.measure(c == Control::Header ? titleFont_ : font_, text, place.Width);
  return m.ok && m.height <= place.Height;
}

bool ConsentWindow::setText(Control c, std::string_view text) {
  HWND h = controls_[index(c)];
  if (!h) return false;
  const Result<std::wstring> wanted = platform::win32::wide(text);
  if (!wanted) return false;
  Shown& shown = shown_[index(c)];
  if (shown.text != *wanted) {
    // Set, then read back what the control holds now.
    shown.fits.reset();
    const bool set = ::SetWindowTextW(h, wanted->c_str()) != 0;
    shown.text = windowText(h);
    if (!set || shown.text != *wanted) return false;
  }
  if (!shown.fits) shown.fits = fits(c, *wanted);
  return *shown.fits;
}

bool ConsentWindow::setTitle(std::string_view text) {
  if (!hwnd_) return false;
  const Result<std::wstring> wanted = platform::win32::wide(text);
  if (!wanted) return false;
  if (shownTitle_ == *wanted) return true;
  const bool set = ::SetWindowTextW(hwnd_, wanted->c_str()) != 0;
  shownTitle_ = windowText(hwnd_);
  return set && shownTitle_ == *wanted;
}

void ConsentWindow::enable(Control c, bool enabled) {
  HWND h = controls_[index(c)];
  if (!h) return;
  Shown& shown = shown_[index(c)];
  if (shown.enabled == enabled) return;
  const bool hadFocus = ::GetFocus() == h;
  ::EnableWindow(h, enabled ? TRUE : FALSE);
  shown.enabled = ::IsWindowEnabled(h) != 0;
  // A disabled control cannot keep the keyboard: hand it to the default.
  if (!enabled && hadFocus) focusDefault();
}

void ConsentWindow::focusDefault() {
  HWND close = controls_[index(Control::Close)];
  if (close && ::IsWindowEnabled(close)) {
    ::SetFocus(close);
  } else if (hwnd_) {
    ::SetFocus(hwnd_);
  }
  // The dialog keys make a focused push button the default while it has the
  // focus; a focus moved here must not leave approve looking (and, for
  // Enter, acting) like the default.
  for (Control c : {Control::Approve, Control::Disconnect}) {
    if (HWND b = controls_[index(c)]) ::SendMessageW(b, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
  }
  if (close) ::SendMessageW(close, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
}

void ConsentWindow::paint(HDC dc) {
  RECT client{};
  ::GetClientRect(hwnd_, &client);
  if (surface_) ::FillRect(dc, &client, surface_);
  if (!geometryValid_) return;
  const auto rect = [](const LayoutRect& r) { return RECT{r.X, r.Y, r.Right(), r.Bottom()}; };
  for (const LayoutRect* panel : {&geometry_.PanelRequest, &geometry_.PanelConsent}) {
    if (panel->empty()) continue;
    const RECT r = rect(*panel);
    if (panel_) ::FillRect(dc, &r, panel_);
    if (edge_) ::FrameRect(dc, &r, edge_);
  }
  if (!geometry_.Separator.empty() && accent_) {
    const RECT r = rect(geometry_.Separator);
    ::FillRect(dc, &r, accent_);
  }
}

HBRUSH ConsentWindow::staticColours(HWND control, HDC dc) {
  bool inside = false;
  for (const ControlSpec& spec : controlSpecs) {
    if (controls_[index(spec.control)] == control) inside = spec.insidePanel;
  }
  HBRUSH brush = inside ? panel_ : surface_;
  if (!brush) return nullptr;
  if (dc) {
    ::SetTextColor(dc, colorInk);
    ::SetBkColor(dc, inside ? colorPanel : colorSurface);
  }
  return brush;
}

std::optional<LRESULT> ConsentWindow::handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      createControls();
      return 0;
    case WM_DESTROY:
      page_->shutdown();
      ::PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      page_->relayout();
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      HDC dc = ::BeginPaint(hwnd_, &ps);
      if (dc) paint(dc);
      ::EndPaint(hwnd_, &ps);
      return 0;
    }
    case WM_CLOSE:
      if (page_->requestClose()) ::DestroyWindow(hwnd_);
      return 0;
    case WM_ERASEBKGND:
      if (!surface_) return std::nullopt;
      paint(reinterpret_cast<HDC>(wp));
      return 1;
    case WM_COMMAND: {
      if (HIWORD(wp) != BN_CLICKED) return 0;
      const HWND from = reinterpret_cast<HWND>(lp);
      if (from && from == controls_[index(Control::Approve)]) {
        page_->approveClicked();
      } else if (from && from == controls_[index(Control::Disconnect)]) {
        page_->disconnectClicked();
      } else if (from && from == controls_[index(Control::Close)]) {
        page_->closeClicked();
      } else if (!from && LOWORD(wp) == IDCANCEL) {
        page_->closeClicked();  // Escape, through the dialog keys of the loop
      }
      return 0;
    }
    case WM_TIMER:
      if (wp != consentTimerID) return std::nullopt;
      page_->drainCompletions();
      page_->refresh();
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      HBRUSH brush = staticColours(reinterpret_cast<HWND>(lp), reinterpret_cast<HDC>(wp));
      if (!brush) return std::nullopt;
      return reinterpret_cast<LRESULT>(brush);
    }
    case DM_GETDEFID:
      return MAKELRESULT(idConsentClose, DC_HASDEFID);
    case WM_ACTIVATE:
      if (LOWORD(wp) == WA_INACTIVE) {
        HWND focus = ::GetFocus();
        if (focus && ::IsChild(hwnd_, focus)) lastFocus_ = focus;
      }
      return std::nullopt;
    case WM_SETFOCUS:
      if (lastFocus_ && ::IsWindow(lastFocus_) && ::IsWindowEnabled(lastFocus_)) {
        ::SetFocus(lastFocus_);
      } else {
        focusDefault();
      }
      return 0;
    case WM_DPICHANGED: {
      dpi_ = HIWORD(wp);
      makeFonts();
      const RECT* suggested = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      page_->relayout();
      page_->refresh();
      return 0;
    }
    case WM_ENDSESSION:
      // The user is logging off: revoke now, while the process still runs.
      if (wp) ::DestroyWindow(hwnd_);
      return 0;
    default:
      return std::nullopt;
  }
}

Error runConsentWindow(consent::Session session, std::shared_ptr<consent::Controller> controller,
                       const ReadyFn& ready) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  if (!instance) return winError("GetModuleHandleW");

  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&icc);

  const DWORD threadID = ::GetCurrentThreadId();
  auto board = std::make_shared<CallBoard>([threadID] { ::PostThreadMessageW(threadID, wmConsentWake, 0, 0); });
  ConsentWindow window(instance);
  ConsentPage page(std::move(session), std::move(controller), window, board);
  window.attach(&page);
  // Whatever happens below, no wake is posted once this thread stops
  // reading its queue, and what the window left in the queue goes with it:
  // wakes, and the quit message of a window destroyed outside the loop (a
  // failed ready call), which would end the caller's next message loop (a
  // message box) at once.
  struct Fence {
    CallBoard& board;
    ~Fence() {
      board.closeThread();
      // PeekMessage hands out a pending WM_QUIT whatever the filter, so
      // this one loop takes both.
      MSG left{};
      while (::PeekMessageW(&left, nullptr, wmConsentWake, wmConsentWake, PM_REMOVE)) {
      }
    }
  } fence{*board};

  const Result<std::wstring> title = platform::win32::wide(page.session().View().Title);
  if (!title) return errors::New("encode consent window class/title");

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &ConsentWindow::proc;
  wc.hInstance = instance;
  wc.hIcon = processIcons(instance).big;
  wc.hIconSm = processIcons(instance).small;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = consentClassName;
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return winError("RegisterClassExW");
  }

  if (Error err = window.create(*title)) return err;
  if (Error err = window.startTimer()) {
    window.destroy();
    return err;
  }
  window.showFitted();
  page.refresh();

  if (ready) {
    if (Error err = ready()) {
      window.stopTimer();
      window.destroy();
      return err;
    }
  }

  MSG msg{};
  for (;;) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) {
      const Error err = winError("GetMessageW");
      page.shutdown();
      window.destroy();
      return page.cleanupErr() ? errors::join(err, page.cleanupErr()) : err;
    }
    if (got == 0) break;
    if (msg.hwnd == nullptr) {
      if (msg.message == wmConsentWake) page.drainCompletions();
      continue;  // other thread messages are not ours
    }
    // Tab, Shift+Tab, Enter (the default button) and Escape.
    if (window.hwnd() && ::IsDialogMessageW(window.hwnd(), &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  page.shutdown();
  window.destroy();
  return page.cleanupErr();
}

}  // namespace

Error RunWindow(const Request& request, std::shared_ptr<Controller> controller, ReadyFn ready) {
  if (!controller) return ErrControllerRequired;
  Result<consent::Session> session = consent::New(request);
  if (!session) return errorf("consent page rejected: %w", session.error());
  {
    std::lock_guard lock(consentInstanceMu);
    if (consentInstanceActive) return ErrWindowOwned;
    consentInstanceActive = true;
  }
  struct Release {
    ~Release() {
      std::lock_guard lock(consentInstanceMu);
      consentInstanceActive = false;
    }
  } release;
  const Error err = runConsentWindow(std::move(*session), std::move(controller), ready);
  // The threads of calls that have returned are joined now; a call still
  // running is left to end on its own (it is counted, see startCall).
  waitCalls(std::chrono::steady_clock::now());
  return err;
}

}  // namespace kovra::consent

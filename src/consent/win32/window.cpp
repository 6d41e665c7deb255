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

constexpr wchar_t ConsentClassName[] = L"KovraZuziConsentView";
constexpr UINT WmConsentWake = WM_APP + 1;
constexpr UINT_PTR ConsentTimerID = 2;
constexpr UINT ConsentTimerPeriodMs = 1000;

// Fonts, in pixels at 96 DPI.
constexpr int BodyFontHeight = -14;
constexpr int BodyFontWeight = 400;
constexpr int TitleFontHeight = -21;
constexpr int TitleFontWeight = 700;

constexpr COLORREF ColorSurface = RGB(255, 255, 255);
constexpr COLORREF ColorPanel = RGB(243, 246, 248);
constexpr COLORREF ColorPanelEdge = RGB(216, 224, 230);
constexpr COLORREF ColorAccent = RGB(99, 230, 190);
constexpr COLORREF ColorInk = RGB(12, 34, 43);

// A label closer than this to a button's edge would touch the button's
// frame: it counts as not shown whole. Pixels at 96 DPI, each side.
constexpr int ButtonLabelInset = 4;

struct ControlSpec {
  Control Control;
  int Id;
  const wchar_t* Cls;
  DWORD Style;
  bool InsidePanel;  // drawn on the panel colour
};

// Creation order is the Tab order. The default button is "close": Enter
// never grants access unless the user has moved the focus to approve.
constexpr std::array<ControlSpec, 11> ControlSpecs = {{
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
constexpr int IdConsentClose = 323;

constexpr std::size_t Index(Control c) { return static_cast<std::size_t>(c); }

Error WinError(const char* op) {
  const DWORD code = ::GetLastError();
  if (code == ERROR_SUCCESS) return Errorf("%s failed", op);
  return Errorf("%s: %w", op, Win32Error(code));
}

std::wstring WindowText(HWND w) {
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
  HICON Small = nullptr;
  HICON Big = nullptr;
};

// The application icon (resource 1 of the executable) at the system's big
// and small sizes, loaded once per process and kept.
const WindowIcons& ProcessIcons(HINSTANCE instance) {
  static std::once_flag once;
  static WindowIcons icons;
  std::call_once(once, [instance] {
    const auto load = [instance](int cxMetric, int cyMetric, int fallback) -> HICON {
      int cx = ::GetSystemMetrics(cxMetric);
      int cy = ::GetSystemMetrics(cyMetric);
      if (cx == 0 || cy == 0) cx = cy = fallback;
      return static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, cx, cy, LR_DEFAULTCOLOR));
    };
    icons.Big = load(SM_CXICON, SM_CYICON, 32);
    icons.Small = load(SM_CXSMICON, SM_CYSMICON, 16);
    if (!icons.Big) icons.Big = icons.Small;
    if (!icons.Small) icons.Small = icons.Big;
    if (!icons.Big) icons.Big = icons.Small = ::LoadIconW(nullptr, IDI_APPLICATION);
  });
  return icons;
}

// Measures texts as the controls draw them, in one memory device context
// for a whole layout. The previous font is restored and the context deleted
// when the meter goes.
class TextMeter {
 public:
  struct Extent {
    int LineHeight = 0;  // height + external leading of the font
    int Lines = 1;
    int Height = 0;
    int Width = 0;
    bool Ok = false;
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
  Extent Measure(HFONT font, const std::wstring& text, int width) {
    Extent m;
    if (!dc_ || !font) return m;
    HGDIOBJ previous = ::SelectObject(dc_, font);
    if (!previous) return m;
    if (!original_) original_ = previous;
    TEXTMETRICW tm{};
    if (!::GetTextMetricsW(dc_, &tm)) return m;
    m.LineHeight = tm.tmHeight + tm.tmExternalLeading;
    if (m.LineHeight <= 0) return m;
    if (text.empty()) {
      m.Height = m.LineHeight;
      m.Ok = true;
      return m;
    }
    RECT r{0, 0, width > 0 ? width : 1, 0};
    const UINT flags = DT_CALCRECT | DT_NOPREFIX | (width > 0 ? DT_WORDBREAK : DT_SINGLELINE);
    const int h = ::DrawTextW(dc_, text.c_str(), static_cast<int>(text.size()), &r, flags);
    if (h <= 0) return m;
    m.Height = h;
    m.Width = r.right - r.left;
    m.Lines = std::max(1, (h + m.LineHeight - 1) / m.LineHeight);
    m.Ok = true;
    return m;
  }

 private:
  HDC dc_;
  HGDIOBJ original_ = nullptr;
};

class ConsentWindow final : public WindowPort {
 public:
  explicit ConsentWindow(HINSTANCE instance) : instance_(instance) {
    surface_ = ::CreateSolidBrush(ColorSurface);
    panel_ = ::CreateSolidBrush(ColorPanel);
    edge_ = ::CreateSolidBrush(ColorPanelEdge);
    accent_ = ::CreateSolidBrush(ColorAccent);
  }
  ~ConsentWindow() override {
    // Only start-up failures get here with a window left; the page is gone
    // by now and must not be called back.
    page_ = nullptr;
    if (hwnd_) ::DestroyWindow(hwnd_);
    for (HBRUSH b : {surface_, panel_, edge_, accent_}) {
      if (b) ::DeleteObject(b);
    }
    ReleaseFonts();
  }
  ConsentWindow(const ConsentWindow&) = delete;
  ConsentWindow& operator=(const ConsentWindow&) = delete;

  void Attach(ConsentPage* page) { page_ = page; }
  HWND Hwnd() const { return hwnd_; }

  Error Create(const std::wstring& title) {
    const UINT dpi = ::GetDpiForSystem();
    hwnd_ = nullptr;
    HWND w = ::CreateWindowExW(0, ConsentClassName, title.c_str(),
                               WS_CLIPCHILDREN | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT,
                               CW_USEDEFAULT, ScalePx(ConsentWindowWidth, static_cast<int>(dpi)),
                               ScalePx(ConsentWindowHeight, static_cast<int>(dpi)), nullptr, nullptr, instance_, this);
    if (!w) return WinError("CreateWindowExW");
    return {};
  }

  // The window exists: from now on it may be resized to fit its page.
  void ShowFitted() {
    created_ = true;
    // The first size was scaled for the system DPI; the window's monitor
    // may have another.
    RECT outer{};
    const int width = ScalePx(ConsentWindowWidth, dpi_);
    if (::GetWindowRect(hwnd_, &outer) && outer.right - outer.left != width) {
      ::SetWindowPos(hwnd_, nullptr, 0, 0, width, outer.bottom - outer.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    page_->Relayout();
    ::ShowWindow(hwnd_, SW_SHOW);
    ::UpdateWindow(hwnd_);
    FocusDefault();
  }

  Error StartTimer() {
    timer_ = ::SetTimer(hwnd_, ConsentTimerID, ConsentTimerPeriodMs, nullptr);
    if (timer_ == 0) return WinError("SetTimer");
    return {};
  }

  static LRESULT CALLBACK Proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<ConsentWindow*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
      ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
      self->hwnd_ = w;
    }
    auto* self = reinterpret_cast<ConsentWindow*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
    if (self && self->page_) {
      std::optional<LRESULT> handled = self->Handle(msg, wp, lp);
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
  bool Layout(const PageContent& content) override;
  bool HasControl(Control c) const override { return controls_[Index(c)] != nullptr; }
  bool SetText(Control c, std::string_view text) override;
  bool SetTitle(std::string_view text) override;
  void Enable(Control c, bool enabled) override;
  void Destroy() override {
    if (hwnd_) ::DestroyWindow(hwnd_);
  }
  void StopTimer() override {
    if (timer_ != 0 && hwnd_) ::KillTimer(hwnd_, ConsentTimerID);
    timer_ = 0;
  }

 private:
  std::optional<LRESULT> Handle(UINT msg, WPARAM wp, LPARAM lp);
  void CreateControls();
  void MakeFonts();
  void ReleaseFonts();
  void Paint(HDC dc);
  HBRUSH StaticColours(HWND control, HDC dc);
  void FocusDefault();
  int Px(int v) const { return ScalePx(v, dpi_); }

  // Whether the control shows all of `text` in the place it was given.
  bool Fits(Control c, const std::wstring& text);
  // Forgets what was shown and measured (the fonts changed).
  void ForgetShown();

  // What the controls show, as set and read back. The message thread does
  // the same refresh every second; with nothing changed it makes no Win32
  // call at all (under Wine each call is a round trip to the server, and the
  // loop must stay quick).
  struct Shown {
    std::optional<std::wstring> Text;  // read back after it was set
    std::optional<bool> Fits;          // for text at the control's place
    std::optional<bool> Enabled;
  };

  HINSTANCE instance_;
  HWND hwnd_ = nullptr;
  ConsentPage* page_ = nullptr;
  int dpi_ = BaseDpi;
  HFONT font_ = nullptr, titleFont_ = nullptr;
  bool ownFont_ = false, ownTitleFont_ = false;
  HBRUSH surface_ = nullptr, panel_ = nullptr, edge_ = nullptr, accent_ = nullptr;
  ConsentPageLayout geometry_;
  bool geometryValid_ = false;
  bool created_ = false;
  bool fitting_ = false;
  UINT_PTR timer_ = 0;
  HWND lastFocus_ = nullptr;
  std::array<HWND, ControlSpecs.size()> controls_{};
  std::array<LayoutRect, ControlSpecs.size()> placed_{};  // where each control was moved
  std::array<Shown, ControlSpecs.size()> shown_{};
  std::optional<std::wstring> shownTitle_;
};

void ConsentWindow::MakeFonts() {
  // The old fonts go only after the controls have the new ones.
  const HFONT oldFont = ownFont_ ? font_ : nullptr;
  const HFONT oldTitleFont = ownTitleFont_ ? titleFont_ : nullptr;
  ForgetShown();
  const auto make = [this](int height, int weight) {
    return ::CreateFontW(Px(height), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                         CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
  };
  font_ = make(BodyFontHeight, BodyFontWeight);
  ownFont_ = font_ != nullptr;
  titleFont_ = make(TitleFontHeight, TitleFontWeight);
  ownTitleFont_ = titleFont_ != nullptr;
  if (!font_) font_ = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  if (!titleFont_) titleFont_ = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  for (const ControlSpec& spec : ControlSpecs) {
    if (HWND c = controls_[Index(spec.Control)]) {
      ::SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(spec.Control == Control::Header ? titleFont_ : font_),
                     TRUE);
    }
  }
  if (oldFont) ::DeleteObject(oldFont);
  if (oldTitleFont) ::DeleteObject(oldTitleFont);
}

void ConsentWindow::ReleaseFonts() {
  if (ownFont_) ::DeleteObject(font_);
  if (ownTitleFont_) ::DeleteObject(titleFont_);
  font_ = titleFont_ = nullptr;
  ownFont_ = ownTitleFont_ = false;
}

void ConsentWindow::CreateControls() {
  dpi_ = static_cast<int>(::GetDpiForWindow(hwnd_));
  if (dpi_ <= 0) dpi_ = BaseDpi;
  // The statics start empty; the buttons carry the consent model's labels
  // from the start (the first refresh sets and checks every text).
  const PageContent& first = page_->Content();
  const auto label = [&first](Control c) -> std::wstring {
    const std::string& text = c == Control::Approve      ? first.ApproveLabel
                              : c == Control::Disconnect ? first.DisconnectLabel
                              : c == Control::Close      ? first.CloseLabel
                                                         : std::string();
    return platform::win32::Wide(text).value_or(std::wstring());
  };
  for (const ControlSpec& spec : ControlSpecs) {
    controls_[Index(spec.Control)] =
        ::CreateWindowExW(0, spec.Cls, label(spec.Control).c_str(), WS_CHILD | WS_VISIBLE | spec.Style, 0, 0, 0, 0,
                          hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.Id)), instance_, nullptr);
  }
  MakeFonts();
  const WindowIcons& icons = ProcessIcons(instance_);
  ::SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icons.Big));
  ::SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icons.Small));
  page_->ControlsMissing();
  page_->Relayout();
}

void ConsentWindow::ForgetShown() {
  for (Shown& shown : shown_) shown.Fits.reset();
}

bool ConsentWindow::Layout(const PageContent& content) {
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

  const auto w = [](const std::string& s) { return platform::win32::Wide(s).value_or(std::wstring()); };
  const int inner = InnerWidth(width, dpi_);
  TextMeter meter;
  const auto measure = [&](const std::string& text, int wrapWidth) { return meter.Measure(font_, w(text), wrapWidth); };
  const TextMeter::Extent op = measure(content.OperatorLine, inner);
  const TextMeter::Extent scopes = measure(content.ScopesLine, inner);
  const TextMeter::Extent consent = measure(content.ConsentLine, inner);
  const TextMeter::Extent status = measure(content.StatusLine, ContentWidth(width, dpi_));
  ConsentTextMetrics metrics;
  metrics.LineHeight = op.LineHeight;
  metrics.OperatorLines = op.Lines;
  metrics.ScopesLines = scopes.Lines;
  metrics.ConsentLines = consent.Lines;
  metrics.StatusLines = status.Lines;
  const int labelInset = Px(ButtonLabelInset);
  metrics.ApproveLabelWidth = measure(content.ApproveLabel, 0).Width + labelInset;
  metrics.DisconnectLabelWidth = measure(content.DisconnectLabel, 0).Width + labelInset;
  metrics.CloseLabelWidth = measure(content.CloseLabel, 0).Width + labelInset;

  const std::optional<ConsentPageLayout> page =
      LayoutConsentPage(width, dpi_, PresenceOf(content), metrics);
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
    if (!resized || !::GetClientRect(hwnd_, &after) || after.bottom - after.top < page->Height - Px(24)) {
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
    HWND c = controls_[Index(control)];
    if (!c) {
      placed = false;
      continue;
    }
    if (placed_[Index(control)] == r) continue;
    if (!::MoveWindow(c, r.X, r.Y, r.Width, r.Height, TRUE)) {
      placed_[Index(control)] = LayoutRect{-1, -1, -1, -1};  // unknown: moved again next time
      placed = false;
      continue;
    }
    placed_[Index(control)] = r;
    shown_[Index(control)].Fits.reset();
  }
  return placed;
}

bool ConsentWindow::Fits(Control c, const std::wstring& text) {
  if (text.empty()) return true;
  // A control has no border: its client area is the place it was given.
  const LayoutRect& place = placed_[Index(c)];
  if (place.Width <= 0 || place.Height <= 0) return false;
  TextMeter meter;
  if (c == Control::Approve || c == Control::Disconnect || c == Control::Close) {
    // A button draws one centred line, and an ampersand would turn into an
    // underline instead of being shown.
    const TextMeter::Extent m = meter.Measure(font_, text, 0);
    return text.find(L'&') == std::wstring::npos && m.Ok && m.Width + 2 * Px(ButtonLabelInset) <= place.Width &&
           m.LineHeight <= place.Height;
  }
  const TextMeter::Extent m = meter.Measure(c == Control::Header ? titleFont_ : font_, text, place.Width);
  return m.Ok && m.Height <= place.Height;
}

bool ConsentWindow::SetText(Control c, std::string_view text) {
  HWND h = controls_[Index(c)];
  if (!h) return false;
  const Result<std::wstring> wanted = platform::win32::Wide(text);
  if (!wanted) return false;
  Shown& shown = shown_[Index(c)];
  if (shown.Text != *wanted) {
    // Set, then read back what the control holds now.
    shown.Fits.reset();
    const bool set = ::SetWindowTextW(h, wanted->c_str()) != 0;
    shown.Text = WindowText(h);
    if (!set || shown.Text != *wanted) return false;
  }
  if (!shown.Fits) shown.Fits = Fits(c, *wanted);
  return *shown.Fits;
}

bool ConsentWindow::SetTitle(std::string_view text) {
  if (!hwnd_) return false;
  const Result<std::wstring> wanted = platform::win32::Wide(text);
  if (!wanted) return false;
  if (shownTitle_ == *wanted) return true;
  const bool set = ::SetWindowTextW(hwnd_, wanted->c_str()) != 0;
  shownTitle_ = WindowText(hwnd_);
  return set && shownTitle_ == *wanted;
}

void ConsentWindow::Enable(Control c, bool enabled) {
  HWND h = controls_[Index(c)];
  if (!h) return;
  Shown& shown = shown_[Index(c)];
  if (shown.Enabled == enabled) return;
  const bool hadFocus = ::GetFocus() == h;
  ::EnableWindow(h, enabled ? TRUE : FALSE);
  shown.Enabled = ::IsWindowEnabled(h) != 0;
  // A disabled control cannot keep the keyboard: hand it to the default.
  if (!enabled && hadFocus) FocusDefault();
}

void ConsentWindow::FocusDefault() {
  HWND close = controls_[Index(Control::Close)];
  if (close && ::IsWindowEnabled(close)) {
    ::SetFocus(close);
  } else if (hwnd_) {
    ::SetFocus(hwnd_);
  }
  // The dialog keys make a focused push button the default while it has the
  // focus; a focus moved here must not leave approve looking (and, for
  // Enter, acting) like the default.
  for (Control c : {Control::Approve, Control::Disconnect}) {
    if (HWND b = controls_[Index(c)]) ::SendMessageW(b, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
  }
  if (close) ::SendMessageW(close, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
}

void ConsentWindow::Paint(HDC dc) {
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

HBRUSH ConsentWindow::StaticColours(HWND control, HDC dc) {
  bool inside = false;
  for (const ControlSpec& spec : ControlSpecs) {
    if (controls_[Index(spec.Control)] == control) inside = spec.InsidePanel;
  }
  HBRUSH brush = inside ? panel_ : surface_;
  if (!brush) return nullptr;
  if (dc) {
    ::SetTextColor(dc, ColorInk);
    ::SetBkColor(dc, inside ? ColorPanel : ColorSurface);
  }
  return brush;
}

std::optional<LRESULT> ConsentWindow::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE:
      CreateControls();
      return 0;
    case WM_DESTROY:
      page_->Shutdown();
      ::PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      page_->Relayout();
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      HDC dc = ::BeginPaint(hwnd_, &ps);
      if (dc) Paint(dc);
      ::EndPaint(hwnd_, &ps);
      return 0;
    }
    case WM_CLOSE:
      if (page_->RequestClose()) ::DestroyWindow(hwnd_);
      return 0;
    case WM_ERASEBKGND:
      if (!surface_) return std::nullopt;
      Paint(reinterpret_cast<HDC>(wp));
      return 1;
    case WM_COMMAND: {
      if (HIWORD(wp) != BN_CLICKED) return 0;
      const HWND from = reinterpret_cast<HWND>(lp);
      if (from && from == controls_[Index(Control::Approve)]) {
        page_->ApproveClicked();
      } else if (from && from == controls_[Index(Control::Disconnect)]) {
        page_->DisconnectClicked();
      } else if (from && from == controls_[Index(Control::Close)]) {
        page_->CloseClicked();
      } else if (!from && LOWORD(wp) == IDCANCEL) {
        page_->CloseClicked();  // Escape, through the dialog keys of the loop
      }
      return 0;
    }
    case WM_TIMER:
      if (wp != ConsentTimerID) return std::nullopt;
      page_->DrainCompletions();
      page_->Refresh();
      return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
      HBRUSH brush = StaticColours(reinterpret_cast<HWND>(lp), reinterpret_cast<HDC>(wp));
      if (!brush) return std::nullopt;
      return reinterpret_cast<LRESULT>(brush);
    }
    case DM_GETDEFID:
      return MAKELRESULT(IdConsentClose, DC_HASDEFID);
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
        FocusDefault();
      }
      return 0;
    case WM_DPICHANGED: {
      dpi_ = HIWORD(wp);
      MakeFonts();
      const RECT* suggested = reinterpret_cast<const RECT*>(lp);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      page_->Relayout();
      page_->Refresh();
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

Error RunConsentWindow(consent::Session session, std::shared_ptr<consent::Controller> controller,
                       const ReadyFn& ready) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  if (!instance) return WinError("GetModuleHandleW");

  INITCOMMONCONTROLSEX icc{sizeof(icc), ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&icc);

  const DWORD threadID = ::GetCurrentThreadId();
  auto board = std::make_shared<CallBoard>([threadID] { ::PostThreadMessageW(threadID, WmConsentWake, 0, 0); });
  ConsentWindow window(instance);
  ConsentPage page(std::move(session), std::move(controller), window, board);
  window.Attach(&page);
  // Whatever happens below, no wake is posted once this thread stops
  // reading its queue, and what the window left in the queue goes with it:
  // wakes, and the quit message of a window destroyed outside the loop (a
  // failed ready call), which would end the caller's next message loop (a
  // message box) at once.
  struct Fence {
    CallBoard& Board;
    ~Fence() {
      Board.CloseThread();
      // PeekMessage hands out a pending WM_QUIT whatever the filter, so
      // this one loop takes both.
      MSG left{};
      while (::PeekMessageW(&left, nullptr, WmConsentWake, WmConsentWake, PM_REMOVE)) {
      }
    }
  } fence{*board};

  const Result<std::wstring> title = platform::win32::Wide(page.Session().View().Title);
  if (!title) return errors::New("encode consent window class/title");

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = &ConsentWindow::Proc;
  wc.hInstance = instance;
  wc.hIcon = ProcessIcons(instance).Big;
  wc.hIconSm = ProcessIcons(instance).Small;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = ConsentClassName;
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return WinError("RegisterClassExW");
  }

  if (Error err = window.Create(*title)) return err;
  if (Error err = window.StartTimer()) {
    window.Destroy();
    return err;
  }
  window.ShowFitted();
  page.Refresh();

  if (ready) {
    if (Error err = ready()) {
      window.StopTimer();
      window.Destroy();
      return err;
    }
  }

  MSG msg{};
  for (;;) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) {
      const Error err = WinError("GetMessageW");
      page.Shutdown();
      window.Destroy();
      return page.CleanupErr() ? errors::Join(err, page.CleanupErr()) : err;
    }
    if (got == 0) break;
    if (msg.hwnd == nullptr) {
      if (msg.message == WmConsentWake) page.DrainCompletions();
      continue;  // other thread messages are not ours
    }
    // Tab, Shift+Tab, Enter (the default button) and Escape.
    if (window.Hwnd() && ::IsDialogMessageW(window.Hwnd(), &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  page.Shutdown();
  window.Destroy();
  return page.CleanupErr();
}

}  // namespace

Error RunWindow(const Request& request, std::shared_ptr<Controller> controller, ReadyFn ready) {
  if (!controller) return ErrControllerRequired;
  Result<consent::Session> session = consent::New(request);
  if (!session) return Errorf("consent page rejected: %w", session.error());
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
  const Error err = RunConsentWindow(std::move(*session), std::move(controller), ready);
  // The threads of calls that have returned are joined now; a call still
  // running is left to end on its own (it is counted, see StartCall).
  WaitCalls(std::chrono::steady_clock::now());
  return err;
}

}  // namespace kovra::consent

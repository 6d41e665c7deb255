// The consent page's geometry: where the header, the two panels, the status
// and the three buttons go for a given client width, DPI and content.
//
// All constants are in 96-DPI pixels and are scaled to the window's DPI (the
// process is per-monitor DPI aware, so every coordinate the window sees is a
// device pixel). A row that holds outside or long text grows to the number of
// lines its text wraps to, so no text is ever cut off by its own rectangle:
// the rows keep their fixed heights as minimums.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>

namespace kovra::consent {

// Layout constants, in pixels at 96 DPI.
inline constexpr int ConsentLayoutMargin = 24;
inline constexpr int ConsentLayoutTop = 16;
inline constexpr int ConsentLayoutSectionGap = 16;
inline constexpr int ConsentLayoutPanelPadding = 12;
inline constexpr int ConsentLayoutRowGap = 8;
inline constexpr int ConsentLayoutHeadingHeight = 30;
inline constexpr int ConsentLayoutLineHeight = 22;
inline constexpr int ConsentLayoutOperatorHeight = 38;
inline constexpr int ConsentLayoutConsentHeight = 57;
inline constexpr int ConsentLayoutSeparatorHeight = 2;
inline constexpr int ConsentLayoutSeparatorGap = 12;
inline constexpr int ConsentLayoutStatusGap = 6;
inline constexpr int ConsentLayoutButtonHeight = 32;
inline constexpr int ConsentLayoutButtonMinWidth = 140;
inline constexpr int ConsentLayoutApproveWidth = 240;
inline constexpr int ConsentLayoutButtonGap = 12;
inline constexpr int ConsentLayoutButtonPadding = 12;  // each side of a button's label
inline constexpr int ConsentLayoutMinWidth = 640;
inline constexpr int ConsentLayoutMinHeight = 430;
// The window's first outer size, before its height is fitted to the page.
inline constexpr int ConsentWindowWidth = 720;
inline constexpr int ConsentWindowHeight = 640;

inline constexpr int BaseDpi = 96;

// v (pixels at 96 DPI) at `dpi`, rounded to the nearest pixel. A DPI below
// 96 counts as 96: the page is never drawn smaller than designed.
int ScalePx(int v, int dpi);

struct LayoutRect {
  int X = 0, Y = 0, Width = 0, Height = 0;
  int Right() const { return X + Width; }
  int Bottom() const { return Y + Height; }
  bool empty() const { return Width <= 0 || Height <= 0; }
  friend bool operator==(const LayoutRect&, const LayoutRect&) = default;
};

struct ConsentPageLayout {
  LayoutRect Header, PanelRequest, Operator, Scopes, Codes, PanelConsent, ConsentLine, Note, Separator,
      LocalStatus, Status, Approve, Disconnect, Close;
  int Height = 0;  // the client height the page needs
  friend bool operator==(const ConsentPageLayout&, const ConsentPageLayout&) = default;
};

// Which optional rows and panels the view has. A panel without any text is
// left out (a blank framed box reads as something that failed to show); the
// sections below it move up.
struct ConsentContentPresence {
  bool Codes = false;
  bool Note = false;
  bool Request = true;  // the request panel: operator, scopes, codes
  bool Consent = true;  // the consent panel: consent text, note
};

// What the window measured for the current texts, in device pixels. Line
// counts below 1 count as 1; widths and the line height may be 0 (unknown),
// and then only the fixed sizes apply.
struct ConsentTextMetrics {
  int LineHeight = 0;       // one line of the body font (height + external leading)
  int OperatorLines = 1;    // at InnerWidth
  int ScopesLines = 1;      // at InnerWidth
  int ConsentLines = 1;     // at InnerWidth
  int StatusLines = 1;      // at ContentWidth
  int ApproveLabelWidth = 0;     // one line, unwrapped
  int DisconnectLabelWidth = 0;
  int CloseLabelWidth = 0;
};

// Width of the header, panels and status for a client width (W − 2 margins),
// and of the text inside a panel (content width − 2 paddings).
int ContentWidth(int clientWidth, int dpi);
int InnerWidth(int clientWidth, int dpi);

// The page for this client width, or nothing when the width is below the
// minimum or the three buttons do not fit side by side. At 96 DPI with
// fixed-size rows (one status line, labels narrower than their buttons) the
// rectangles are: Header (24,16,C,30); PanelRequest (24,62,C,R) with R 92
// (122 with codes); Operator (36,74,I,38); Scopes (36,120,I,22); Codes
// (36,150,I,22); PanelConsent (24,R+78,C,K) with K 81 (111 with a note);
// ConsentLine (36,R+90,I,57); Note (36,R+155,I,22); Separator
// (24,R+K+94,C,2); LocalStatus (24,R+K+108,C,22); Status (24,R+K+136,C,S)
// with S 22 per status line; height R+K+S+208 but at least 430, the status
// absorbing the spare room; buttons at Y = height − 56: Approve (24,Y,240,32),
// Disconnect (276,Y,140,32), Close (W−164,Y,140,32). Absent rows and panels
// are all zero; an absent panel takes its section gap with it.
std::optional<ConsentPageLayout> LayoutConsentPage(int clientWidth, int dpi, const ConsentContentPresence& content,
                                                   const ConsentTextMetrics& metrics);

}  // namespace kovra::consent

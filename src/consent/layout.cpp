#include "consent/internal/layout.h"

#include <algorithm>

namespace kovra::consent {

int ScalePx(int v, int dpi) {
  dpi = std::max(dpi, BaseDpi);
  // Rounded half away from zero, as MulDiv does.
  const long long scaled = static_cast<long long>(v) * dpi;
  return static_cast<int>(scaled >= 0 ? (scaled + BaseDpi / 2) / BaseDpi : (scaled - BaseDpi / 2) / BaseDpi);
}

int ContentWidth(int clientWidth, int dpi) { return clientWidth - 2 * ScalePx(ConsentLayoutMargin, dpi); }

int InnerWidth(int clientWidth, int dpi) {
  return ContentWidth(clientWidth, dpi) - 2 * ScalePx(ConsentLayoutPanelPadding, dpi);
}

namespace {

// The height of a text row: its fixed height, or what its lines need when
// that is more.
int RowHeight(int fixed, int lines, int lineHeight) { return std::max(fixed, std::max(lines, 1) * lineHeight); }

// A button's width: its fixed width, or its label plus padding when wider.
int ButtonWidth(int fixed, int labelWidth, int padding) {
  return labelWidth > 0 ? std::max(fixed, labelWidth + 2 * padding) : fixed;
}

}  // namespace

std::optional<ConsentPageLayout> LayoutConsentPage(int clientWidth, int dpi, const ConsentContentPresence& content,
                                                   const ConsentTextMetrics& metrics) {
  const auto px = [dpi](int v) { return ScalePx(v, dpi); };
  const int w = clientWidth;
  if (w < px(ConsentLayoutMinWidth)) return std::nullopt;

  const int margin = px(ConsentLayoutMargin);
  const int pad = px(ConsentLayoutPanelPadding);
  const int rowGap = px(ConsentLayoutRowGap);
  const int sectionGap = px(ConsentLayoutSectionGap);
  const int line = px(ConsentLayoutLineHeight);
  const int textLine = std::max(metrics.LineHeight, 0);
  const int c = ContentWidth(w, dpi);
  const int inner = InnerWidth(w, dpi);
  const int innerX = margin + pad;

  ConsentPageLayout p;
  p.Header = {margin, px(ConsentLayoutTop), c, px(ConsentLayoutHeadingHeight)};

  // Each present panel starts one section gap below what is above it.
  int y = p.Header.Bottom() + sectionGap;

  // Request panel: operator, scopes and (when present) codes.
  if (content.Request) {
    p.Operator = {innerX, y + pad, inner, RowHeight(px(ConsentLayoutOperatorHeight), metrics.OperatorLines, textLine)};
    p.Scopes = {innerX, p.Operator.Bottom() + rowGap, inner, RowHeight(line, metrics.ScopesLines, textLine)};
    int bottom = p.Scopes.Bottom();
    if (content.Codes) {
      p.Codes = {innerX, p.Scopes.Bottom() + rowGap, inner, line};
      bottom = p.Codes.Bottom();
    }
    p.PanelRequest = {margin, y, c, bottom + pad - y};
    y = p.PanelRequest.Bottom() + sectionGap;
  }

  // Consent panel: the consent text and (when present) the note.
  if (content.Consent) {
    p.ConsentLine = {innerX, y + pad, inner,
                     RowHeight(px(ConsentLayoutConsentHeight), metrics.ConsentLines, textLine)};
    int bottom = p.ConsentLine.Bottom();
    if (content.Note) {
      p.Note = {innerX, p.ConsentLine.Bottom() + rowGap, inner, line};
      bottom = p.Note.Bottom();
    }
    p.PanelConsent = {margin, y, c, bottom + pad - y};
    y = p.PanelConsent.Bottom() + sectionGap;
  }

  p.Separator = {margin, y, c, px(ConsentLayoutSeparatorHeight)};
  p.LocalStatus = {margin, p.Separator.Bottom() + px(ConsentLayoutSeparatorGap), c, line};

  // The status: one row per wrapped line; the page keeps its minimum height
  // and the status area absorbs the spare room.
  const int statusY = p.LocalStatus.Bottom() + px(ConsentLayoutStatusGap);
  const int statusNeeded = std::max(metrics.StatusLines, 1) * std::max(line, textLine);
  const int buttonH = px(ConsentLayoutButtonHeight);
  const int below = sectionGap + buttonH + margin;  // status bottom to page bottom
  int height = statusY + statusNeeded + below;
  const int minHeight = px(ConsentLayoutMinHeight);
  int statusH = statusNeeded;
  if (height < minHeight) {
    height = minHeight;
    statusH = minHeight - below - statusY;
  }
  p.Status = {margin, statusY, c, statusH};
  p.Height = height;

  // Buttons: approve and disconnect from the left, close at the right edge.
  const int buttonY = height - margin - buttonH;
  const int labelPad = px(ConsentLayoutButtonPadding);
  const int minButton = px(ConsentLayoutButtonMinWidth);
  const int gap = px(ConsentLayoutButtonGap);
  p.Approve = {margin, buttonY, ButtonWidth(px(ConsentLayoutApproveWidth), metrics.ApproveLabelWidth, labelPad),
               buttonH};
  p.Disconnect = {p.Approve.Right() + gap, buttonY, ButtonWidth(minButton, metrics.DisconnectLabelWidth, labelPad),
                  buttonH};
  const int closeW = ButtonWidth(minButton, metrics.CloseLabelWidth, labelPad);
  p.Close = {w - margin - closeW, buttonY, closeW, buttonH};
  if (p.Disconnect.Right() + gap > p.Close.X) return std::nullopt;
  return p;
}

}  // namespace kovra::consent

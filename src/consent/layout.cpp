#include "consent/internal/layout.h"

#include <algorithm>

namespace kovra::consent {

int scalePx(int v, int dpi) {
  dpi = std::max(dpi, baseDpi);
  // Rounded half away from zero, as MulDiv does.
  const long long scaled = static_cast<long long>(v) * dpi;
  return static_cast<int>(scaled >= 0 ? (scaled + baseDpi / 2) / baseDpi : (scaled - baseDpi / 2) / baseDpi);
}

int contentWidth(int clientWidth, int dpi) { return clientWidth - 2 * scalePx(consentLayoutMargin, dpi); }

int innerWidth(int clientWidth, int dpi) {
  return contentWidth(clientWidth, dpi) - 2 * scalePx(consentLayoutPanelPadding, dpi);
}

namespace {

// The height of a text row: its fixed height, or what its lines need when
// that is more.
int rowHeight(int fixed, int lines, int lineHeight) { return std::max(fixed, std::max(lines, 1) * lineHeight); }

// A button's width: its fixed width, or its label plus padding when wider.
int buttonWidth(int fixed, int labelWidth, int padding) {
  return labelWidth > 0 ? std::max(fixed, labelWidth + 2 * padding) : fixed;
}

}  // namespace

std::optional<ConsentPageLayout> layoutConsentPage(int clientWidth, int dpi, const ConsentContentPresence& content,
                                                   const ConsentTextMetrics& metrics) {
  const auto px = [dpi](int v) { return scalePx(v, dpi); };
  const int w = clientWidth;
  if (w < px(consentLayoutMinWidth)) return std::nullopt;

  const int margin = px(consentLayoutMargin);
  const int pad = px(consentLayoutPanelPadding);
  const int rowGap = px(consentLayoutRowGap);
  const int sectionGap = px(consentLayoutSectionGap);
  const int line = px(consentLayoutLineHeight);
  const int textLine = std::max(metrics.LineHeight, 0);
  const int c = contentWidth(w, dpi);
  const int inner = innerWidth(w, dpi);
  const int innerX = margin + pad;

  ConsentPageLayout p;
  p.Header = {margin, px(consentLayoutTop), c, px(consentLayoutHeadingHeight)};

  // Each present panel starts one section gap below what is above it.
  int y = p.Header.Bottom() + sectionGap;

  // Request panel: operator, scopes and (when present) codes.
  if (content.Request) {
    p.Operator = {innerX, y + pad, inner, rowHeight(px(consentLayoutOperatorHeight), metrics.OperatorLines, textLine)};
    p.Scopes = {innerX, p.Operator.Bottom() + rowGap, inner, rowHeight(line, metrics.ScopesLines, textLine)};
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
                     rowHeight(px(consentLayoutConsentHeight), metrics.ConsentLines, textLine)};
    int bottom = p.ConsentLine.Bottom();
    if (content.Note) {
      p.Note = {innerX, p.ConsentLine.Bottom() + rowGap, inner, line};
      bottom = p.Note.Bottom();
    }
    p.PanelConsent = {margin, y, c, bottom + pad - y};
    y = p.PanelConsent.Bottom() + sectionGap;
  }

  p.Separator = {margin, y, c, px(consentLayoutSeparatorHeight)};
  p.LocalStatus = {margin, p.Separator.Bottom() + px(consentLayoutSeparatorGap), c, line};

  // The status: one row per wrapped line; the page keeps its minimum height
  // and the status area absorbs the spare room.
  const int statusY = p.LocalStatus.Bottom() + px(consentLayoutStatusGap);
  const int statusNeeded = std::max(metrics.StatusLines, 1) * std::max(line, textLine);
  const int buttonH = px(consentLayoutButtonHeight);
  const int below = sectionGap + buttonH + margin;  // status bottom to page bottom
  int height = statusY + statusNeeded + below;
  const int minHeight = px(consentLayoutMinHeight);
  int statusH = statusNeeded;
  if (height < minHeight) {
    height = minHeight;
    statusH = minHeight - below - statusY;
  }
  p.Status = {margin, statusY, c, statusH};
  p.Height = height;

  // Buttons: approve and disconnect from the left, close at the right edge.
  const int buttonY = height - margin - buttonH;
  const int labelPad = px(consentLayoutButtonPadding);
  const int minButton = px(consentLayoutButtonMinWidth);
  const int gap = px(consentLayoutButtonGap);
  p.Approve = {margin, buttonY, buttonWidth(px(consentLayoutApproveWidth), metrics.ApproveLabelWidth, labelPad),
               buttonH};
  p.Disconnect = {p.Approve.Right() + gap, buttonY, buttonWidth(minButton, metrics.DisconnectLabelWidth, labelPad),
                  buttonH};
  const int closeW = buttonWidth(minButton, metrics.CloseLabelWidth, labelPad);
  p.Close = {w - margin - closeW, buttonY, closeW, buttonH};
  if (p.Disconnect.Right() + gap > p.Close.X) return std::nullopt;
  return p;
}

}  // namespace kovra::consent

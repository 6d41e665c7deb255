// Property: the consent page's geometry is the designed one at 96 DPI, scales
// with the window's DPI, and grows a row (and the window) instead of cutting
// off text that needs more lines; a client too narrow for the page, or for
// its three buttons side by side, gets no layout at all.

#include <gtest/gtest.h>

#include <string>

#include "consent/internal/layout.h"

namespace kovra::consent {
namespace {

std::string show(const LayoutRect& r) {
  return "(" + std::to_string(r.X) + "," + std::to_string(r.Y) + "," + std::to_string(r.Width) + "," +
         std::to_string(r.Height) + ")";
}

TEST(ScalePx, RoundsToTheNearestDevicePixelAndNeverShrinks) {
  const struct {
    int v, dpi, want;
  } cases[] = {
      {24, 96, 24}, {24, 144, 36}, {22, 120, 28},  // 27.5 rounds up
      {1, 144, 2},  {640, 192, 1280}, {14, 72, 14},  // below 96 DPI counts as 96
      {-14, 144, -21},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScalePx(c.v, c.dpi), c.want) << c.v << " at " << c.dpi;
  }
}

TEST(LayoutConsentPage, At96DpiTheRectanglesAreTheDesignedOnes) {
  // W = 704 (a 720-pixel window's client), C = 656, I = 632.
  const struct {
    const char* what;
    ConsentContentPresence content;
    int statusLines;
    int r, k, height, statusHeight;
  } cases[] = {
      {"one status line: the page keeps its minimum height", {}, 1, 92, 81, 430, 49},
      {"codes row", {true, false}, 1, 122, 81, 433, 22},
      {"note row", {false, true}, 1, 92, 111, 433, 22},
      {"codes and note", {true, true}, 1, 122, 111, 463, 22},
      {"two status lines", {}, 2, 92, 81, 430, 49},
      {"three status lines grow the page", {}, 3, 92, 81, 447, 66},
      {"six status lines", {}, 6, 92, 81, 513, 132},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConsentTextMetrics m;
    m.StatusLines = c.statusLines;
    const auto p = LayoutConsentPage(704, 96, c.content, m);
    ASSERT_TRUE(p.has_value());
    const int r = c.r, k = c.k, h = c.height;
    EXPECT_EQ(p->Height, h);
    EXPECT_EQ(show(p->Header), show({24, 16, 656, 30}));
    EXPECT_EQ(show(p->PanelRequest), show({24, 62, 656, r}));
    EXPECT_EQ(show(p->Operator), show({36, 74, 632, 38}));
    EXPECT_EQ(show(p->Scopes), show({36, 120, 632, 22}));
    EXPECT_EQ(show(p->Codes), show(c.content.Codes ? LayoutRect{36, 150, 632, 22} : LayoutRect{}));
    EXPECT_EQ(show(p->PanelConsent), show({24, r + 78, 656, k}));
    EXPECT_EQ(show(p->ConsentLine), show({36, r + 90, 632, 57}));
    EXPECT_EQ(show(p->Note), show(c.content.Note ? LayoutRect{36, r + 155, 632, 22} : LayoutRect{}));
    EXPECT_EQ(show(p->Separator), show({24, r + k + 94, 656, 2}));
    EXPECT_EQ(show(p->LocalStatus), show({24, r + k + 108, 656, 22}));
    EXPECT_EQ(show(p->Status), show({24, r + k + 136, 656, c.statusHeight}));
    EXPECT_EQ(show(p->Approve), show({24, h - 56, 240, 32}));
    EXPECT_EQ(show(p->Disconnect), show({276, h - 56, 140, 32}));
    EXPECT_EQ(show(p->Close), show({704 - 164, h - 56, 140, 32}));
    // The buttons sit one section gap below the status and one margin above
    // the bottom.
    EXPECT_EQ(p->Status.Bottom() + 16, p->Approve.Y);
  }
}

TEST(LayoutConsentPage, APanelWithoutTextIsLeftOutAndTheSectionsBelowMoveUp) {
  const struct {
    const char* what;
    ConsentContentPresence content;
    int separatorY;
  } cases[] = {
      {"both panels", {}, 267},
      {"no consent text (an approved session)", {false, false, true, false}, 170},
      {"neither panel (a page that failed closed)", {false, false, false, false}, 62},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = LayoutConsentPage(704, 96, c.content, ConsentTextMetrics{});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Separator.Y, c.separatorY);
    EXPECT_EQ(p->LocalStatus.Y, c.separatorY + 14);
    EXPECT_EQ(p->Status.Y, c.separatorY + 42);
    // The page keeps its minimum height: the status takes the room.
    EXPECT_EQ(p->Height, 430);
    EXPECT_EQ(p->Status.Bottom(), 430 - 72);
    EXPECT_EQ(p->PanelRequest.empty(), !c.content.Request);
    EXPECT_EQ(p->Operator.empty(), !c.content.Request);
    EXPECT_EQ(p->PanelConsent.empty(), !c.content.Consent);
    EXPECT_EQ(p->ConsentLine.empty(), !c.content.Consent);
  }
}

TEST(LayoutConsentPage, ScalesWithTheWindowsDpi) {
  // 144 DPI: every designed size times 1.5, the client 1.5 times as wide.
  const auto p = LayoutConsentPage(1056, 144, {}, ConsentTextMetrics{});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Height, 645);
  EXPECT_EQ(show(p->Header), show({36, 24, 984, 45}));
  EXPECT_EQ(show(p->Operator), show({54, 111, 948, 57}));
  EXPECT_EQ(show(p->ConsentLine), show({54, 273, 948, 86}));  // 57 × 1.5 = 85.5 → 86
  EXPECT_EQ(show(p->Approve), show({36, 645 - 84, 360, 48}));
  EXPECT_EQ(show(p->Close), show({1056 - 246, 645 - 84, 210, 48}));
  // Minimum width scales too.
  EXPECT_FALSE(LayoutConsentPage(959, 144, {}, ConsentTextMetrics{}).has_value());
  EXPECT_TRUE(LayoutConsentPage(960, 144, {}, ConsentTextMetrics{}).has_value());
}

TEST(LayoutConsentPage, RowsGrowToTheLinesTheirTextNeeds) {
  const struct {
    const char* what;
    ConsentTextMetrics metrics;
    int operatorH, scopesH, consentH, statusH, height;
  } cases[] = {
      // 19-pixel lines: two operator lines and three consent lines fit the
      // designed rows.
      {"fits the designed rows", {19, 2, 1, 3, 1}, 38, 22, 57, 49, 430},
      {"three operator lines", {19, 3, 1, 3, 1}, 57, 22, 57, 30, 430},
      {"two scope lines", {19, 1, 2, 1, 1}, 38, 38, 57, 33, 430},
      {"four consent lines", {19, 1, 1, 4, 1}, 38, 22, 76, 30, 430},
      // Taller lines than the designed 22 make every status line taller.
      {"24-pixel lines", {24, 2, 1, 3, 3}, 48, 24, 72, 72, 480},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto p = LayoutConsentPage(704, 96, {}, c.metrics);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Operator.Height, c.operatorH);
    EXPECT_EQ(p->Scopes.Height, c.scopesH);
    EXPECT_EQ(p->ConsentLine.Height, c.consentH);
    EXPECT_EQ(p->Status.Height, c.statusH);
    EXPECT_EQ(p->Height, c.height);
    // Nothing overlaps: each row starts below the one above it, inside its
    // panel, and the buttons below the status.
    EXPECT_GE(p->Scopes.Y, p->Operator.Bottom());
    EXPECT_LE(p->Scopes.Bottom(), p->PanelRequest.Bottom());
    EXPECT_GE(p->PanelConsent.Y, p->PanelRequest.Bottom());
    EXPECT_LE(p->ConsentLine.Bottom(), p->PanelConsent.Bottom());
    EXPECT_GE(p->Separator.Y, p->PanelConsent.Bottom());
    EXPECT_GE(p->Status.Y, p->LocalStatus.Bottom());
    EXPECT_GE(p->Approve.Y, p->Status.Bottom());
    EXPECT_EQ(p->Approve.Bottom() + 24, p->Height);
  }
}

TEST(LayoutConsentPage, ButtonsWidenForTheirLabelsOrTheLayoutIsRefused) {
  const struct {
    const char* what;
    int width, approveLabel, disconnectLabel, closeLabel;
    bool ok;
    int approveW, disconnectX, disconnectW, closeW;
  } cases[] = {
      {"labels narrower than the buttons", 704, 180, 80, 70, true, 240, 276, 140, 140},
      {"a wide approve label", 704, 260, 80, 70, true, 284, 320, 140, 140},
      {"wide labels that still fit", 704, 260, 150, 150, true, 284, 320, 174, 174},
      {"labels that cannot stand side by side", 704, 400, 150, 150, false, 0, 0, 0, 0},
      {"too narrow a client", 639, 0, 0, 0, false, 0, 0, 0, 0},
      {"the narrowest client", 640, 0, 0, 0, true, 240, 276, 140, 140},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConsentTextMetrics m;
    m.ApproveLabelWidth = c.approveLabel;
    m.DisconnectLabelWidth = c.disconnectLabel;
    m.CloseLabelWidth = c.closeLabel;
    const auto p = LayoutConsentPage(c.width, 96, {}, m);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!p) continue;
    EXPECT_EQ(p->Approve.Width, c.approveW);
    EXPECT_EQ(p->Disconnect.X, c.disconnectX);
    EXPECT_EQ(p->Disconnect.Width, c.disconnectW);
    EXPECT_EQ(p->Close.Width, c.closeW);
    EXPECT_EQ(p->Close.Right(), c.width - 24);
    EXPECT_LE(p->Disconnect.Right() + 12, p->Close.X);
  }
}

}  // namespace
}  // namespace kovra::consent

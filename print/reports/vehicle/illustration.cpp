// The illustration: the picture placed on the page with its callouts.
#include "print/reports/vehicle/illustration.h"

#include <QGuiApplication>
#include <QScreen>
#include <cmath>
#include <cstdio>
#include <limits>

#include "platform/text/text.h"
#include "print/core/doc_setup.h"
#include "print/core/module_state.h"
#include "print/core/page_setup.h"
#include "print/core/window_links.h"
#include "print/printfile/file_processor.h"
#include "print/printfile/print_text.h"
#include "print/reports/common/layout_steps.h"
#include "print/reports/common/report_frame.h"
#include "rptImage_layout.h"

namespace talvik {

using reports::skipFailure;

namespace {

constexpr const char* kLoadImageError = "An Error Has Occured While Trying To Load Image.";
constexpr const char* kNoteTooLong = "Note May Be Too Long For Page.";
constexpr const char* kTitleTooTall = "The Title Is Too Tall For The Page.";
constexpr const char* kErrorTitle = "Veltrane Print Error";
constexpr const char* kProgramTitle = "Veltrane Print";

// Twips per pixel is 1440 divided by the screen's dots per inch, so 96 dpi gives 15. The fallback
// of 15 is used when there is no GUI application or primary screen, or when the dpi reported is
// not positive.
double screenTwipsPerPixel(bool across) {
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    if (QScreen* s = app->primaryScreen()) {
      const double dpi = across ? s->logicalDotsPerInchX() : s->logicalDotsPerInchY();
      if (dpi > 0) return 1440.0 / dpi;
    }
  }
  return 15.0;
}

std::int64_t whole(double v) {
  return static_cast<std::int64_t>(std::llround(v));
}

// Without a window service the message is dropped silently.
void tell(const std::string& text, const std::string& title, MessageIcon icon) {
  if (services().windows) services().windows->messageBox(text, title, icon);
}

}  // namespace

// Example: a picture 12000 by 9000 twips in an area 10000 by 12000 gives the factors 1, 0.833 and
// 1.333. The smallest, 0.833, places it at 10000 by 7500, with growth -0.167 and left 0. A picture
// 6000 by 4000 in the same area is not enlarged; it is centred with left 2000 and growth 0. A side
// of zero or less returns the zero placement.
Placement placePicture(double w, double h, double A, double H) {
  Placement p{0, w, h, 0};
  if (w <= 0 || h <= 0) return p;
  // One factor for both sides, so the picture keeps its proportions and stays inside both limits.
  const double scale = std::min({1.0, A / w, H / h});
  if (scale < 1.0) {
    p.width = w * scale;
    p.height = h * scale;
    p.growth = static_cast<float>(scale - 1.0);
  }
  p.left = (A - p.width) / 2;
  return p;
}

// All four edges must parse as numbers, and a rectangle that is all zeros counts as absent.
bool IsCalloutRectValid(const Records& rs) {
  double v[4];
  const std::string* f[4] = {&rs.fLeft, &rs.fRight, &rs.fTop, &rs.fBottom};
  for (int i = 0; i < 4; ++i) {
    auto n = parseNumber(*f[i]);
    if (!n) return false;
    v[i] = *n;
  }
  return !(v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0);
}

std::optional<CalloutBox> calloutBox(const Records& rs, const CalloutFrame& fr) {
  if (!IsCalloutRectValid(rs)) return std::nullopt;
  auto type = parseNumber(rs.fType);
  auto colour = parseNumber(rs.fColor);
  auto size = parseNumber(rs.fFontSize);
  if (!type || !colour || !size) return std::nullopt;
  const double L = *parseNumber(rs.fLeft), R = *parseNumber(rs.fRight), T = *parseNumber(rs.fTop),
               B = *parseNumber(rs.fBottom);
  // Each factor is the twips per pixel scaled by the placed size: tx times (1 + growth). At 15
  // twips and growth -0.2, a pixel becomes 12 twips.
  const double fx = fr.tx * fr.growth + fr.tx, fy = fr.ty * fr.growth + fr.ty;
  // A fixed inset of three screen pixels in twips, 45 at 15 twips per pixel, added to every
  // callout's x.
  const std::int64_t d = whole(3 * fr.tx);
  // Type 3 callouts are anchored at their bottom edge and centred only for franchise 256 or 128. A
  // franchise that is no number never matches.
  const bool bottomAnchored = *type == 3 && fr.franchise && (*fr.franchise == 256 || *fr.franchise == 128);
  CalloutBox box;
  // Example: left 100 at 12 twips per pixel, with the picture at 1440 across, gives x = 1200 +
  // 1440 + 45 = 2685.
  box.x = whole(L * fx + fr.originX + static_cast<double>(d));
  if (bottomAnchored) {
    box.y = whole(fr.originY + B * fy);
    // The bottom-anchored box is narrowed by 50 pixels before scaling.
    box.width = whole((R - L - 50) * fx);
    box.height = whole((B - T) * fy);
    box.centred = true;
  } else {
    box.y = whole(fr.originY + T * fy);
    box.width = whole((R - L) * fx);
    box.height = whole((B - T) * fy);
    // Types other than 3 and 4 get 100 twips more width.
    if (*type != 3 && *type != 4) box.width += 100;
  }
  // Both are whole numbers, a half going to the even neighbour; a colour past a 32-bit value does not
  // convert, as a text that is no number.
  const double rgb = roundHalfEven(*colour);
  if (rgb < std::numeric_limits<std::int32_t>::min() || rgb > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  // A negative colour down to the 32-bit minimum keeps its bit pattern through the cast to
  // unsigned.
  box.colour = static_cast<std::uint32_t>(static_cast<std::int64_t>(rgb));
  // A size the canvas cannot draw is drawn at the smallest it can.
  box.fontSize = std::max(1.0, roundHalfEven(*size) + 8.0 * fr.growth + fr.fontAdjustment);
  return box;
}

rptImage::rptImage() : Report(platform::report::layouts::rptImage) {
  // Each handler sizes or draws its part. The detail places the picture, the header rule spans the
  // framed width, and the footer sets the licensor text and then draws the callouts over the
  // placed picture. Before the footer prints, the note box is sized.
  on("Detail", platform::report::SectionEvent::Format, [this] { PlaceIllustration(); });
  on("PageHeader", platform::report::SectionEvent::Format, [this] {
    platform::report::Control& line = control("LineHeader");
    line.setX1(0);
    line.setX2(reports::framedWidth(*this));
  });
  on("PageFooter", platform::report::SectionEvent::Format, [this] {
    control("lblCopyRight").setText(fileProcessor().Licensor());
    DrawCallouts();
  });
  on("PageFooter", platform::report::SectionEvent::BeforePrint, [this] { NoteBox(); });
}

void rptImage::ActiveReport_ReportStart() {
  clsFileProcessor& fp = fileProcessor();
  // Keeps the title's designed height; PlaceIllustration later subtracts it to find how far the
  // title grew.
  TitleHeight = static_cast<std::int16_t>(whole(control("lblTitle").height()));
  control("lblNote").font().bold = !fp.Japanese();
  FitLayoutToPage();
  ApplyTaggedCaptions();
  clsDocSetup prefs;
  prefs.ReadImagePrintPref();
  reports::ApplyHeaderFooterPrefs(*this, prefs);
}

void rptImage::FitLayoutToPage() {
  clsFileProcessor& fp = fileProcessor();
  // Only the page geometry: the vehicle block and the note keep their designed places on any paper.
  reports::FitSpec spec;
  // The note's three controls show only when the note has non-blank text.
  spec.hiddenUnless = {{{"lblNote", "fldNote", "boxNote"}, !trimmed(ImageNoteText).empty()}};
  reports::RunStore none;
  const float r = reports::FitLayoutToPage(*this, pageSetup(), spec, none);
  const platform::report::Twips pw = printWidth();
  for (const char* name : {"lblHeader", "lblFooter", "lblTitle"}) {
    skipFailure([&] {
      platform::report::Control& c = control(name);
      c.setLeft(0);
      c.setWidth(pw);
      c.font().name = fp.FontName();
    });
  }
  skipFailure([&] {
    control("lblTitle").font().bold = true;
    control("lblTitle").font().size = 10;
  });
  skipFailure([&] {
    platform::report::Control& c = control("lblCopyRight");
    const double w = static_cast<double>(whole(c.width()));
    c.setWidth(static_cast<platform::report::Twips>(whole(w + w * r)));
    c.font().name = fp.FontName();
  });
  // Hidden controls also lose their text, so nothing of them can print.
  auto hide = [this](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      skipFailure([&] {
        control(n).setVisible(false);
        control(n).setText("");
      });
    }
  };
  // Without a VIN the whole vehicle block goes. With one, the registration and the build date are
  // each dropped only when empty.
  if (fp.VIN().empty()) {
    hide({"lblVIN", "fldVINno", "lblRegNo", "fldRegNo", "lblBuildDate", "fldBuildDate"});
  } else {
    if (fp.REGO().empty()) hide({"lblRegNo", "fldRegNo"});
    if (fp.BUILDDATE().empty()) hide({"lblBuildDate", "fldBuildDate"});
  }
}

void rptImage::ApplyTaggedCaptions() {
  auto expand = [](const std::string& v) { return ExpandCR(v); };
  // Header captions are expanded with ExpandCR before use; the footer ones are applied as they
  // stand.
  reports::ApplyTaggedCaptions(*this,
                               {{[] { return fileProcessor().OpenImageHeader(); }, {"PageHeader"}, expand},
                                {[] { return fileProcessor().OpenLexicon(); }, {"PageFooter"}},
                                {[] { return fileProcessor().OpenReportCaptions(); }, {"PageHeader"}, expand},
                                {[] { return fileProcessor().OpenReportCaptions(); }, {"PageFooter"}}});
  skipFailure([&] { control("fldNote").setText(ImageNoteText); });
}

void rptImage::PlaceIllustration() {
  try {
    // Twips per pixel set through setTwipsPerPixel take priority over the screen's.
    const double tx = tx_ > 0 ? tx_ : screenTwipsPerPixel(true);
    const double ty = ty_ > 0 ? ty_ : screenTwipsPerPixel(false);
    // Becomes the title's growth since report start plus 10. Example: designed 300 and now 540
    // gives 250, which is then taken off the height available to the picture.
    TitleHeight = platform::report::toInt16(control("lblTitle").height() + 10.0 - TitleHeight);
    // The area left for the picture: the paper less the margins across, and the paper less the
    // margins, header, footer and title growth down.
    const double A = whole(static_cast<double>(printer().paperWidth()) - leftMargin() - rightMargin());
    const double H = whole(static_cast<double>(printer().paperHeight()) - section("PageFooter").height() -
                           section("PageHeader").height() - topMargin() - bottomMargin() - TitleHeight);
    if (!services().windows) throw std::runtime_error("There is no preview window to take the picture from.");
    const PreviewWindow& preview = services().windows->preview();
    const QImage& picture = preview.picture();
    if (picture.isNull())
      throw std::runtime_error(preview.pictureError().empty() ? "The job has no picture."
                                                              : preview.pictureError());
    // The picture's pixel size converted to twips at the screen's scale, so a 96 dpi picture
    // prints at its on-screen size.
    const double w = whole(picture.width() * tx), h = whole(picture.height() * ty);
    const Placement p = placePicture(w, h, A, H);
    if (p.width < 1 || p.height < 1)
      throw std::runtime_error("There is no room for the picture on the page.");
    platform::report::Control& img = control("imgImage");
    img.setPicture(std::make_shared<const QImage>(picture));
    img.setWidth(static_cast<platform::report::Twips>(p.width));
    img.setHeight(static_cast<platform::report::Twips>(p.height));
    // Centring adds to the designed left of the image control rather than replacing it.
    img.setLeft(static_cast<platform::report::Twips>(img.left() + p.left));
    // DrawCallouts reads this growth to scale the callout rectangles the same way as the picture.
    GrowthRatio = p.growth;
    // The detail band is as tall as the placed picture, so the footer follows directly below it.
    section("Detail").setHeight(img.height());
  } catch (const std::exception& e) {
    // The box says why, so the user can tell a missing picture from one that is not a picture or too large.
    tell(std::string(kLoadImageError) + "\r\r" + e.what(), kErrorTitle, MessageIcon::Critical);
    // Nothing is printed without its picture.
    cancel();
  } catch (...) {
    tell(kLoadImageError, kErrorTitle, MessageIcon::Critical);
    // Nothing is printed without its picture.
    cancel();
  }
}

void rptImage::DrawCallouts() {
  clsFileProcessor& fp = fileProcessor();
  clsDocSetup prefs;
  prefs.ReadImagePrintPref();
  const platform::report::Control& img = control("imgImage");
  CalloutFrame fr;
  // The same twips per pixel as PlaceIllustration, so the callouts line up with the placed
  // picture.
  fr.tx = tx_ > 0 ? tx_ : screenTwipsPerPixel(true);
  fr.ty = ty_ > 0 ? ty_ : screenTwipsPerPixel(false);
  fr.growth = GrowthRatio;
  fr.originX = static_cast<double>(leftMargin()) + img.left();
  // The picture's band starts below the header as laid out on this page, a title that grew included.
  fr.originY = static_cast<double>(topMargin()) + img.top() + pageHeaderHeight();
  fr.franchise = parseNumber(fp.Franchise());
  // The font adjustment comes from the image print preferences read just above.
  fr.fontAdjustment = prefs.DecodeFontAdjustment();
  canvas().font().name = fp.FontName();
  // Records with no usable rectangle are passed over quietly. Those with a rectangle but a TYPE,
  // COLOR or FONTSIZE that is no number are logged with their control characters escaped.
  for (Records rs = fp.OpenRectFile(); !rs.eof(); rs.MoveNext()) {
    if (!IsCalloutRectValid(rs)) continue;
    std::optional<CalloutBox> box = calloutBox(rs, fr);
    if (!box) {
      std::fprintf(stderr, "talvik: callout \"%s\" skipped: TYPE, COLOR or FONTSIZE is not a number\n",
                   platform::text::escapeControls(rs.fDecode, platform::text::EscapeStyle::Quoted).c_str());
      continue;
    }
    canvas().setTextAlignment(box->centred ? platform::report::Alignment::Center
                                           : platform::report::Alignment::Left);
    canvas().setTextColor(box->colour);
    canvas().font().size = box->fontSize;
    // The text area is 500 twips wider and taller than the computed box, so text near the edge is
    // not cut.
    canvas().drawText(rs.fDecode, static_cast<platform::report::Twips>(box->x),
                      static_cast<platform::report::Twips>(box->y),
                      static_cast<platform::report::Twips>(box->width + 500),
                      static_cast<platform::report::Twips>(box->height + 500));
  }
}

// The box spans the framed width and reaches down to the lower bottom of the note label and note
// field, never above 0.
void rptImage::NoteBox() {
  platform::report::Control& box = control("boxNote");
  box.setLeft(0);
  box.setWidth(reports::framedWidth(*this));
  const platform::report::Control& label = control("lblNote");
  const platform::report::Control& note = control("fldNote");
  double bottom = 0;
  if (label.top() + label.height() > 0) bottom = platform::report::toInt16(label.top() + label.height());
  if (note.top() + note.height() > bottom) bottom = platform::report::toInt16(note.top() + note.height());
  box.setHeight(static_cast<platform::report::Twips>(bottom));
}

void rptImage::ActiveReport_Error(platform::report::ErrorEvent& event) {
  // Only the page-too-small error is handled here; any other error keeps its default handling.
  if (event.number != platform::report::errors::kPageTooSmall) return;
  event.cancelDisplay = true;
  if (trimmed(ImageNoteText).empty()) {
    // Without a note it is the header, the title in it, that has outgrown the page: dropping a note that is
    // not there would not help, so the report says so and stops.
    tell(kTitleTooTall, kErrorTitle, MessageIcon::Critical);
    cancel();
    return;
  }
  // The note is dropped and the report is restarted. On the rerun FitLayoutToPage finds the note
  // blank and hides its controls, so the page may fit.
  tell(kNoteTooLong, kProgramTitle, MessageIcon::Information);
  ImageNoteText.clear();
  Restart();
}

ReportRef createIllustration(ReportId id) {
  return id == ReportId::rptImage ? std::make_shared<rptImage>() : nullptr;
}

}  // namespace talvik

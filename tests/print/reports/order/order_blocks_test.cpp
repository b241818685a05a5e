// The order printouts' header blocks, column arrangement, group lines and quotation pages: what the caption
// step and the page events leave on the controls and the pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>

#include "platform/report/formats.h"
#include "print/reports/order/order_report.h"
#include "tests/print/reports/order/order_fixture.h"

namespace talvik::testing {
namespace {

OrderLine line(const std::string& type, const std::string& description, const std::string& prices,
               const std::string& qty = "1") {
  OrderLine l;
  l.type = type;
  l.description = description;
  l.prices = prices;
  l.qty = qty;
  return l;
}

std::string runText(platform::report::Report& r) {
  platform::report::RunResult res = r.run();
  EXPECT_TRUE(res.ok) << res.errorNumber << " " << res.errorText;
  return platform::report::documentText(r.document());
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A control as it stood when the data ended.
struct ProbeState {
  std::string text;
  float left = 0, width = 0, top = 0, height = 0;
  bool visible = false;
};

// The report with its controls as they stood when the data ended (a run gives the stored layout back).
template <typename Base>
class Probe : public Base {
 public:
  using State = ProbeState;
  const State& operator[](const std::string& name) const { return seen_.at(name); }
  float sectionHeight(const std::string& name) const { return heights_.at(name); }

 protected:
  void ActiveReport_ReportEnd() override {
    for (std::size_t i = 0; i < this->sectionCount(); ++i) {
      heights_[this->sectionAt(i).name()] = this->sectionAt(i).height();
      for (const auto& c : this->sectionAt(i).controls()) {
        State& st = seen_[c->name()];
        st.visible = c->visible();
        try {  // shapes and lines have no text, lines no left or width
          st.left = c->left();
          st.width = c->width();
          st.top = c->top();
          st.height = c->height();
          st.text = c->text();
        } catch (const platform::report::ReportError&) {
        }
      }
    }
  }

 private:
  std::map<std::string, State> seen_;
  std::map<std::string, float> heights_;
};

TEST_F(OrderTest, DealerAndCustomerBlocksFollowTheirKeys) {
  OrderJob job;
  job.dealer = {"Name=Harbour Motors", "Blank=   ", "Town=Port Vale"};
  job.customer = {"CustomerAddress1=1 Main St", "customeraddressSecond=",  // empty value: an empty line
                  "CUSTOMERSHIPADDRESS_anything=Dock 4",                   // any ending goes to shipping
                  "CustomerAddr=Short key",                                // under 15 characters: a tag
                  "CustomerAccount=ACC-1"};
  job.vidbox = {"CustomerAccount=From VIDBOX"};  // the order has no VIDBOX pass
  load(job);
  Probe<rptOrder> r;
  runText(r);
  EXPECT_EQ(r["fldDealerName"].text, "Harbour Motors\r\nPort Vale\r\n");
  EXPECT_EQ(r["fldCustomerAddress1"].text, "1 Main St\r\n\r\n");
  EXPECT_EQ(r["fldShippingAddress1"].text, "Dock 4\r\n");
  EXPECT_EQ(r["fldAccountNo"].text, "ACC-1");

  // Every line of a customer address prints, not only the first.
  job.customer = {"CustomerAddress1=12 Elm Street", "CustomerAddress2=Springfield",
                  "CustomerAddress3=SP1 2AB", "CustomerShipAddress1=Dock 4",
                  "CustomerShipAddress2=Harbour Road"};
  load(job);
  rptOrder addresses;
  std::string t = runText(addresses);
  for (const char* s : {"12 Elm Street", "Springfield", "SP1 2AB", "Dock 4", "Harbour Road"})
    EXPECT_TRUE(has(t, s)) << s << "\n" << t;
  // The quotation's shipping block has room for more than its two laid-out lines.
  job.metadata = {"PRINTTYPE=ORDER", "FRANCHISE=32", "MARKETREGION=1"};
  job.customer = {"CustomerShipAddress1=Dock 4", "CustomerShipAddress2=Harbour Road",
                  "CustomerShipAddress3=Port Vale", "CustomerShipAddress4=PV9 1ZZ"};
  load(job);
  rptQoute quote;
  t = runText(quote);
  for (const char* s : {"Dock 4", "Harbour Road", "Port Vale", "PV9 1ZZ"})
    EXPECT_TRUE(has(t, s)) << s << "\n" << t;

  // A CUSTOMER key DealerName replaces the whole dealer block.
  job.customer.push_back("DealerName=Other Dealer");
  load(job);
  Probe<rptOrder> replaced;
  runText(replaced);
  EXPECT_EQ(replaced["fldDealerName"].text, "Other Dealer");
}

// A dealer or address block with more lines than its laid-out room grows: the rows below it move down by the
// same amount, keep their alignment and spacing, and the page header grows with them; short blocks move
// nothing.
TEST_F(OrderTest, HeaderBlocksGrowAndMoveTheRowsBelowThem) {
  const std::vector<std::string> dealer = {"Name=Harbour Motors", "Street=1 Quay Road", "Town=Port Vale",
                                           "Post=PV1 2AB", "Phone=555-0100"};
  const std::vector<std::string> address = {"CustomerAddress1=12 Elm Street", "CustomerAddress2=Springfield",
                                            "CustomerAddress3=SP1 2AB", "CustomerAddress4=Northshire"};
  const struct { bool quotation, longBlocks; } cases[] = {{true, true}, {true, false}, {false, true}};
  for (const auto& c : cases) {
    const std::string where =
        std::string(c.quotation ? "quotation" : "order") + (c.longBlocks ? " long" : "");
    OrderJob job;
    job.metadata = {"PRINTTYPE=ORDER"};
    if (c.quotation) job.metadata.insert(job.metadata.end(), {"FRANCHISE=32", "MARKETREGION=1"});
    job.captions = {"DealerCode=D-42", "CustomerEmail=ada@example.com"};
    job.dealer = c.longBlocks ? dealer : std::vector<std::string>{dealer[0]};
    job.customer = c.longBlocks ? address : std::vector<std::string>{address[0]};
    if (!c.quotation) {
      // The order's blocks have more room: more lines, and an address that reaches below the dealer rows.
      job.dealer.insert(job.dealer.end(), {"Mail=sales@example.com", "Web=www.example.com"});
      for (int i = 5; i <= 11; ++i)
        job.customer.push_back("CustomerAddress" + std::to_string(i) + "=Line " + std::to_string(i));
    }
    job.lines = {line("0", "Oil filter", "10.00")};
    load(job);
    Probe<rptQoute> quote;
    Probe<rptOrder> order;
    const std::string t = c.quotation ? runText(quote) : runText(order);
    auto at = [&](const char* n) { return c.quotation ? quote[n] : order[n]; };
    const float header = c.quotation ? quote.sectionHeight("PageHeader") : order.sectionHeight("PageHeader");

    for (const auto& kv : job.dealer) {
      const std::string v = kv.substr(kv.find('=') + 1);
      EXPECT_TRUE(has(t, v)) << where << ": " << v << "\n" << t;
    }
    for (const auto& kv : job.customer) {
      const std::string v = kv.substr(kv.find('=') + 1);
      EXPECT_TRUE(has(t, v)) << where << ": " << v << "\n" << t;
    }
    // The dealer-code row prints below the dealer block, on its own line.
    const std::string lastDealer = job.dealer.back().substr(job.dealer.back().find('=') + 1);
    EXPECT_GT(t.find("D-42"), t.find(lastDealer)) << where << "\n" << t;
    EXPECT_LE(at("fldDealerName").top + at("fldDealerName").height, at("fldDealerCode").top) << where;
    EXPECT_EQ(at("fldDealerCode").top - at("lblDealercode").top, c.quotation ? 0 : 15) << where;  // as stored

    // Stored tops of the dealer-code row and the column headings, and the header's stored height.
    const float codeTop = c.quotation ? 630 : 1530, qtyTop = c.quotation ? 4500 : 2340;
    const float storedHeader = c.quotation ? 4755 : 2625;
    const float moved = at("lblQty").top - qtyTop;
    EXPECT_EQ(header - storedHeader, moved) << where;
    if (!c.longBlocks) {
      EXPECT_EQ(moved, 0) << where;
      EXPECT_EQ(at("fldDealerCode").top, codeTop) << where;
    } else {
      EXPECT_GT(at("fldDealerCode").top, codeTop) << where;
      EXPECT_GT(moved, 0) << where;
    }
    if (c.quotation) {
      EXPECT_LE(at("fldCustomerAddress1").top + at("fldCustomerAddress1").height, at("fldEmail").top)
          << where;
      EXPECT_EQ(at("lblEmail").top, at("fldEmail").top) << where;
      EXPECT_GT(t.find("ada@example.com"), t.find(job.customer.back().substr(17))) << where << "\n" << t;
    }
  }
}

// A customer name (a company name), the order's location or the quotation's vehicle name that wraps prints
// whole, above what follows it in its columns; a short one moves nothing.
TEST_F(OrderTest, LongHeaderValuesPrintWhole) {
  const struct {
    bool quotation;
    const char* key;
    const char* longValue;
    const char* shortValue;
    const char* next;  // the text below the value in its columns
  } cases[] = {
      {false, "CustomerName", "Harbour Marine Engineering and Shipyard Services Holdings Pty Ltd",
       "Ada Lovelace", "Customer Account"},
      {true, "CustomerName", "Harbour Marine Engineering and Shipyard Services Holdings Pty Ltd",
       "Ada Lovelace", "Customer Address"},
      {false, "Location", "Harbour Branch North Shore Service Centre", "Harbour Branch", "03/2019"},
      {true, "VehicleName",
       "Sedan 2.0 GL Turbo Diesel Automatic Long Wheelbase Premium Edition with Tow Pack, Roof Rails and "
       "Alloys",
       "Sedan 2.0 GL", "JT1234567890ABCDE"},
      // One word wider than its box: broken inside the word, on as many lines as it takes.
      {true, "CustomerEmail", "accounts.payable.harbour-marine-engineering@shipyard.example",
       "ada@example.com", "Telephone"},
  };
  for (const auto& c : cases) {
    for (bool isLong : {true, false}) {
      const std::string where =
          std::string(c.quotation ? "quotation " : "order ") + c.key + (isLong ? " long" : " short");
      const std::string value = isLong ? c.longValue : c.shortValue;
      OrderJob job;
      job.metadata = {"PRINTTYPE=ORDER", "DISPLAYLOCATION=TRUE"};
      if (c.quotation) job.metadata.insert(job.metadata.end(), {"FRANCHISE=32", "MARKETREGION=1"});
      job.captions = {"CustomerAccount=ACC-0042", "VIN=JT1234567890ABCDE", "BUILDDATE=03/2019"};
      (std::string(c.key) == "VehicleName" ? job.vidbox : job.captions)
          .push_back(std::string(c.key) + "=" + value);
      job.customer = {"CustomerAddress1=12 Elm Street"};
      job.lines = {line("0", "Oil filter", "10.00")};
      load(job);
      Probe<rptQoute> quote;
      Probe<rptOrder> order;
      platform::report::Report& r = c.quotation ? static_cast<platform::report::Report&>(quote) : order;
      runText(r);
      const platform::report::TextItem *text = nullptr, *below = nullptr;
      for (const platform::report::TextItem* t : r.document().texts(0)) {
        if (t->text.rfind(value.substr(0, 12), 0) == 0) text = t;
        if (t->text == c.next) below = t;
      }
      ASSERT_TRUE(text && below) << where;
      // Every character prints; a line break takes the blank it breaks at, or none inside a word.
      auto printed = [](std::string s) {
        std::erase_if(s, [](char ch) { return ch == ' ' || ch == '\n'; });
        return s;
      };
      EXPECT_EQ(printed(text->text), printed(value)) << where << ": " << text->text;
      const auto lines = std::count(text->text.begin(), text->text.end(), '\n') + 1;
      EXPECT_LE(lines * text->lineHeight, text->box.height + 0.5f) << where << ": " << text->text;
      EXPECT_GE(below->box.top, text->box.top + lines * text->lineHeight) << where;
      const float qtyTop = c.quotation ? 4500 : 2340;
      const float moved = (c.quotation ? quote["lblQty"] : order["lblQty"]).top - qtyTop;
      if (isLong) {
        EXPECT_GE(lines, 2) << where;
      } else {
        EXPECT_EQ(moved, 0) << where;
      }
    }
  }
}

// The footer's order number, company and printed-by name print whole when they wrap, above the footer's rule
// and clear of the detail frame; short ones leave the footer as laid out.
TEST_F(OrderTest, LongFooterValuesPrintWhole) {
  const struct {
    const char* key;
    const char* longValue;
    const char* shortValue;
  } values[] = {
      {"CustomerOrder", "PO-7781-2026 HARBOUR WORKSHOP SERVICE", "PO-7781"},
      {"Company", "Harbour Motors and Marine Engineering Pty Ltd", "Harbour Motors Ltd"},
      {"PrintedBy", "Alexandra Maria Richardson", "J. Smith"},
  };
  for (bool quotation : {false, true}) {
    for (const auto& v : values) {
      for (bool isLong : {true, false}) {
        const std::string where =
            std::string(quotation ? "quotation " : "order ") + v.key + (isLong ? " long" : " short");
        const std::string value = isLong ? v.longValue : v.shortValue;
        OrderJob job;
        job.metadata = {"PRINTTYPE=ORDER"};
        if (quotation) job.metadata.insert(job.metadata.end(), {"FRANCHISE=32", "MARKETREGION=1"});
        job.captions = {std::string(v.key) + "=" + value};
        job.lines = {line("0", "Oil filter", "10.00")};
        load(job);
        Probe<rptQoute> quote;
        Probe<rptOrder> order;
        platform::report::Report& r = quotation ? static_cast<platform::report::Report&>(quote) : order;
        runText(r);
        const platform::report::Page& page = r.document().pages.at(0);
        const platform::report::TextItem* text = nullptr;
        for (const platform::report::TextItem* t : r.document().texts(0)) {
          if (t->text.rfind(value.substr(0, 7), 0) == 0) text = t;
        }
        ASSERT_NE(text, nullptr) << where;
        std::string joined = text->text;
        std::replace(joined.begin(), joined.end(), '\n', ' ');
        EXPECT_EQ(joined, value) << where;
        const auto lines = std::count(text->text.begin(), text->text.end(), '\n') + 1;
        EXPECT_LE(lines * text->lineHeight, text->box.height + 0.5f) << where << ": " << text->text;
        // The footer's rule is the lowest line as wide as the page's print width; the detail frame the lowest
        // rectangle that wide (the quotation's note and total boxes are narrower).
        float rule = 0, frameBottom = 0;
        for (const platform::report::Item& item : page.items) {
          if (const auto* l = std::get_if<platform::report::LineItem>(&item); l && l->x2 - l->x1 > 5000)
            rule = std::max(rule, l->y1);
          if (const auto* rect = std::get_if<platform::report::RectItem>(&item);
              rect && rect->box.width > 10000)
            frameBottom = std::max(frameBottom, rect->box.bottom());
        }
        EXPECT_LE(text->box.top + lines * text->lineHeight, rule) << where;
        EXPECT_LE(frameBottom, text->box.top) << where;
        const float storedFooter = quotation ? 4605 : 1965;
        const float footer =
            quotation ? quote.sectionHeight("PageFooter") : order.sectionHeight("PageFooter");
        if (isLong) {
          EXPECT_GE(lines, 2) << where;
        } else {
          EXPECT_EQ(footer, storedFooter) << where;
        }
      }
    }
  }
}

// A header line in a font larger than its laid-out box (18 points is the preferences' default) pushes the
// header down: its text stays above the order's header frame and above the dealer row in both variants.
TEST_F(OrderTest, LargeHeaderLineStaysClearOfWhatFollows) {
  for (bool quotation : {false, true}) {
    const char* where = quotation ? "quotation" : "order";
    OrderJob job;
    job.metadata = {"PRINTTYPE=ORDER"};
    if (quotation) job.metadata.insert(job.metadata.end(), {"FRANCHISE=32", "MARKETREGION=1"});
    job.dealer = {"Name=Harbour Motors"};
    job.lines = {line("0", "Oil filter", "10.00")};
    Prefs prefs;
    prefs.header = "HARBOUR HEADER";
    prefs.headerSize = 18;
    load(job, prefs);
    rptQoute quote;
    rptOrder order;
    platform::report::Report& r = quotation ? static_cast<platform::report::Report&>(quote) : order;
    runText(r);
    const platform::report::TextItem *header = nullptr, *caption = nullptr;
    for (const platform::report::TextItem* t : r.document().texts(0)) {
      if (t->text == "HARBOUR HEADER") header = t;
      if (t->text == "Dealer Name") caption = t;
    }
    ASSERT_TRUE(header && caption) << where;
    const float textBottom = header->box.top + header->lineHeight;
    EXPECT_GE(caption->box.top, textBottom) << where;
    if (!quotation) {
      // The header frame is the highest rectangle as wide as the page's print width.
      float frameTop = 1e9f;
      for (const platform::report::Item& item : r.document().pages.at(0).items) {
        const auto* rect = std::get_if<platform::report::RectItem>(&item);
        if (rect && rect->box.width > 5000) frameTop = std::min(frameTop, rect->box.top);
      }
      EXPECT_GE(frameTop + 1, textBottom) << where;
      EXPECT_GT(caption->box.top, frameTop) << where;
    }
  }
}

// A footer line that needs more lines than its laid-out box prints every line inside its box, on the page,
// below the rest of the footer and clear of the detail frame: the quotation at the default size (its box
// holds one line), the order at a larger one.
TEST_F(OrderTest, LongFooterLinePrintsWhole) {
  const std::string footer =
      "All prices include tax. Goods remain the property of the dealer until paid in full. Returns accepted "
      "within 30 days with receipt. Special orders are not returnable. END-OF-FOOTER";
  const struct {
    bool quotation;
    int size;
  } cases[] = {{true, 9}, {false, 14}, {false, 9}};
  for (const auto& c : cases) {
    const std::string where = (c.quotation ? "quotation " : "order ") + std::to_string(c.size);
    OrderJob job;
    job.metadata = {"PRINTTYPE=ORDER"};
    if (c.quotation) job.metadata.insert(job.metadata.end(), {"FRANCHISE=32", "MARKETREGION=1"});
    job.captions = {"Company=Harbour Motors Ltd"};
    job.lines = {line("0", "Oil filter", "10.00")};
    Prefs prefs;
    prefs.footer = footer;
    prefs.footerSize = c.size;
    load(job, prefs);
    rptQoute quote;
    rptOrder order;
    platform::report::Report& r = c.quotation ? static_cast<platform::report::Report&>(quote) : order;
    runText(r);
    const platform::report::Page& page = r.document().pages.at(0);
    const platform::report::TextItem *text = nullptr, *company = nullptr;
    for (const platform::report::TextItem* t : r.document().texts(0)) {
      if (t->text.find("END-OF-FOOTER") != std::string::npos) text = t;
      if (t->text == "Harbour Motors Ltd") company = t;
    }
    ASSERT_TRUE(text && company) << where;
    const auto lines = std::count(text->text.begin(), text->text.end(), '\n') + 1;
    EXPECT_GE(lines, 2) << where;
    EXPECT_LE(lines * text->lineHeight, text->box.height + 0.5f) << where << ": " << text->text;
    EXPECT_LE(text->box.bottom(), page.height - r.bottomMargin()) << where;
    EXPECT_GT(text->box.top, company->box.bottom()) << where;
    float frameBottom = 0;
    for (const platform::report::Item& item : page.items) {
      const auto* rect = std::get_if<platform::report::RectItem>(&item);
      if (rect && rect->box.width > 5000) frameBottom = std::max(frameBottom, rect->box.bottom());
    }
    EXPECT_LE(frameBottom, company->box.top) << where;
  }
}

// A description or a text line longer than its column wraps and the line grows: nothing of it is lost, in
// both variants; DONTWRAP keeps the description on one line.
TEST_F(OrderTest, LongDescriptionsAndTextLinesPrintWhole) {
  const std::string description =
      "Air filter element for the heavy duty version with extended service interval and pre-filter foam "
      "fitting every model of the range END-OF-PART";
  const std::string note =
      "Check the torque settings before fitting: the manifold bolts are tightened in three passes to the "
      "values of the workshop manual, otherwise the gasket can leak END-OF-NOTE";
  for (bool quotation : {false, true}) {
    OrderJob job;
    if (quotation) job.metadata = {"PRINTTYPE=ORDER", "FRANCHISE=32", "MARKETREGION=1"};
    job.lines = {line("0", description, "0&21.00"), line("-100", note, ""),
                 line("0", "Spark plug", "0&7.00")};
    load(job);
    SelectedPriceLevel = 1;
    rptOrder order;
    rptQoute quote;
    platform::report::Report& r = quotation ? static_cast<platform::report::Report&>(quote) : order;
    std::string t = runText(r);
    EXPECT_TRUE(has(t, "END-OF-PART")) << quotation << "\n" << t;
    EXPECT_TRUE(has(t, "END-OF-NOTE")) << quotation << "\n" << t;
    EXPECT_TRUE(has(t, "Spark plug")) << quotation << "\n" << t;
  }

  OrderJob job;
  job.metadata.push_back("DONTWRAP=TRUE");
  job.lines = {line("0", description, "0&21.00"), line("0", "Spark plug", "0&7.00")};
  load(job);
  rptOrder oneLine;
  runText(oneLine);
  for (const platform::report::TextItem* item : oneLine.document().texts(0)) {
    if (item->text.rfind("Air filter", 0) == 0) {
      EXPECT_EQ(item->text.find('\n'), std::string::npos) << item->text;
    }
  }
}

TEST_F(OrderTest, QuotationExpiryDateFromItsDigits) {
  const struct {
    std::string stored, printed;
  } cases[] = {{"20240315", "March 15  2024"}, {"20241301", " 01  2024"}, {"", "   "}, {"2024", "   2024"}};
  for (const auto& c : cases) {
    OrderJob job;
    job.metadata = {"PRINTTYPE=ORDER", "FRANCHISE=32", "MARKETREGION=1"};
    job.captions = {"ExpiryDate=" + c.stored};
    load(job);
    Probe<rptQoute> q;
    runText(q);
    EXPECT_EQ(q["fldExpiryDate"].text, c.printed) << "stored " << c.stored;
  }
}

TEST_F(OrderTest, QuotationDealerBlockAndPriceHeadingFollowTheOptions) {
  const struct {
    bool quotation, dms, hideDealer;
    const char* heading;
    bool dealerShown;
  } cases[] = {{true, false, false, "Unit and Ext", true},
               {true, true, false, "Amount", true},  // a DMS job takes the CDprice key even with unit prices
               {true, false, true, "Unit and Ext", false},
               {false, true, true, "Unit and Ext", true}};  // the order reads neither option
  for (const auto& c : cases) {
    OrderJob job;
    job.metadata = {"PRINTTYPE=ORDER"};
    if (c.quotation) {
      job.metadata.push_back("FRANCHISE=32");
      job.metadata.push_back("MARKETREGION=1");
    }
    if (c.dms) job.metadata.push_back("DMS=true");
    job.captions = {"PriceCaption=Unit and Ext", "CDprice=Amount", "DealerCode=D-1"};
    job.dealer = {"Name=Harbour Motors"};
    Prefs prefs;
    prefs.hideDealer = c.hideDealer;
    load(job, prefs);
    Probe<rptQoute> quote;
    Probe<rptOrder> order;
    std::string t = c.quotation ? runText(quote) : runText(order);
    const std::string heading = c.quotation ? quote["lblExtPrice"].text : order["lblExtPrice"].text;
    const std::string where = std::string(c.quotation ? "quotation" : "order") + (c.dms ? " dms" : "") +
                              (c.hideDealer ? " hide-dealer" : "");
    EXPECT_EQ(heading, c.heading) << where;
    EXPECT_EQ(has(t, "Harbour Motors"), c.dealerShown) << where << "\n" << t;
    EXPECT_EQ(has(t, "D-1"), c.dealerShown) << where << "\n" << t;
  }
}

// Geometry after the caption step, against the fitted layout of a run that moves nothing.
TEST_F(OrderTest, ColumnsCloseUpWhenUnitPricesAndCatAreHidden) {
  OrderJob job;
  job.metadata.push_back("DISPLAYCAT=TRUE");
  job.lines = {line("0", "Oil filter", "1.00&2.00")};
  load(job);
  Probe<rptOrder> ref;
  runText(ref);
  auto left = [](const Probe<rptOrder>& r, const char* n) { return r[n].left; };
  auto width = [](const Probe<rptOrder>& r, const char* n) { return r[n].width; };
  const float catX =
      std::nearbyint(left(ref, "fldUnitPrice") + width(ref, "fldUnitPrice") - width(ref, "fldCAT"));

  Prefs noUnit;
  noUnit.showUnitPrice = false;
  load(job, noUnit);
  Probe<rptOrder> moved;
  runText(moved);
  EXPECT_FLOAT_EQ(left(moved, "fldCAT"), catX);
  EXPECT_FLOAT_EQ(left(moved, "lblCat"), catX);
  EXPECT_FLOAT_EQ(left(moved, "fldVehicle"), left(ref, "fldVehicle") + width(ref, "fldCAT"));
  EXPECT_FLOAT_EQ(left(moved, "lblVehicle"), left(ref, "lblVehicle") + width(ref, "lblCat"));
  EXPECT_FLOAT_EQ(width(moved, "lblDescription"), width(ref, "lblDescription") + width(ref, "lblCat"));
  EXPECT_FALSE(moved["lblUnitPrice"].visible);

  // With the CAT column hidden too, the vehicle column moves up to where the CAT column went.
  job.metadata.pop_back();
  load(job, noUnit);
  Probe<rptOrder> closed;
  std::string t = runText(closed);
  const float vehicleLeft = left(ref, "fldVehicle") + width(ref, "fldCAT");
  const float gap = std::nearbyint(catX - (vehicleLeft + width(ref, "fldVehicle")));
  EXPECT_FLOAT_EQ(left(closed, "fldVehicle"), vehicleLeft + gap);
  EXPECT_FLOAT_EQ(left(closed, "lblVehicle"), left(ref, "lblVehicle") + width(ref, "lblCat") + gap);
  EXPECT_FLOAT_EQ(width(closed, "lblDescription"), width(moved, "lblDescription"));
  EXPECT_FALSE(closed["lblCat"].visible);
  EXPECT_TRUE(has(t, "Oil filter")) << t;
}

TEST_F(OrderTest, GroupSubTotalsCutForJapanOnlyOutsideFranchiseThirtyTwo) {
  const struct {
    const char* franchise;
    const char* printed;
  } cases[] = {{"7", "1,234"}, {"32", "1,234.50"}};
  for (const auto& c : cases) {
    OrderJob job;
    job.metadata.push_back(std::string("FRANCHISE=") + c.franchise);
    job.captions = {"Location=Japan"};
    job.lines = {line("-200", "Heading", ""), line("0", "Kit", "0&1234.50"), line("-1000", "Kit total", ""),
                 line("-1000", "Empty group", "")};
    load(job);
    SelectedPriceLevel = 1;
    rptOrder r;
    std::string t = runText(r);
    const std::vector<const platform::report::TextItem*> texts = r.document().texts(0);
    std::vector<std::string> blue;
    for (const platform::report::TextItem* item : texts) {
      if (item->color == 0xC00000u || item->color == 0xFF0000u) blue.push_back(item->text);
    }
    EXPECT_NE(std::find(blue.begin(), blue.end(), c.printed), blue.end()) << c.franchise << "\n" << t;
    // A group line right after another sums nothing.
    EXPECT_NE(std::find(blue.begin(), blue.end(), c.franchise == std::string("32") ? "0.00" : "0"),
              blue.end())
        << c.franchise << "\n"
        << t;
  }
}

// Franchise other than 32: a -300 line with part number 0 adds the vehicle (level 1, or level 0 with a
// quantity) or the CAT text to its description and shows the level price; any other part number shows no
// price. A -500 line shows the price when its part number reads as true.
TEST_F(OrderTest, IndentedTextLinesTakeTheirSuffixAndPriceFromTheirData) {
  const struct {
    const char* type;
    const char* part;
    const char* qty;
    int level;
    const char* text;
    const char* price;  // empty: no price on the line
  } cases[] = {{"-300", "0", "1", 1, "Oil changeX", "45.00"},   {"-300", "0", "2", 0, "Oil changeX", "40.00"},
               {"-300", "0", "0", 0, "Oil changeC", "40.00"},   {"-300", "0", "1", 2, "Oil changeC", "50.00"},
               {"-300", "12345", "1", 1, "Oil change", ""},     {"-500", "1", "7", 1, "Oil change", "45.00"},
               {"-500", "True", "7", 1, "Oil change", "45.00"}, {"-500", "0", "7", 1, "Oil change", ""}};
  for (const auto& c : cases) {
    OrderJob job;
    job.metadata.push_back("FRANCHISE=7");
    OrderLine l = line(c.type, " Oil change ", "40.00&45.00&50.00", c.qty);
    l.part = c.part;
    l.vehicle = "X";
    l.cat = "C";
    job.lines = {l};
    load(job);
    SelectedPriceLevel = c.level;
    rptOrder r;
    std::string t = runText(r);
    const std::string where =
        std::string(c.type) + " part " + c.part + " qty " + c.qty + " level " + std::to_string(c.level);
    // The price counts when it stands on the text's row (the footer's total shows the same amount).
    const platform::report::TextItem* textItem = nullptr;
    for (const platform::report::TextItem* item : r.document().texts(0)) {
      if (item->text == c.text) textItem = item;
    }
    ASSERT_NE(textItem, nullptr) << where << "\n" << t;
    bool price = false;
    for (const platform::report::TextItem* item : r.document().texts(0)) {
      price =
          price || (*c.price && item->text == c.price && std::abs(item->box.top - textItem->box.top) < 100);
    }
    EXPECT_EQ(price, *c.price != 0) << where << "\n" << t;
    if (!*c.price) {
      EXPECT_FALSE(std::regex_search(t, std::regex(R"(Oil change[^\n]*\d\.\d\d)"))) << where << "\n" << t;
    }
  }
}

// The footer's total caption: the saved total caption once the data has ended, also for no lines at all.
TEST_F(OrderTest, TotalCaptionAfterTheLastLineAndForAnEmptyOrder) {
  for (int lines : {0, 1}) {
    OrderJob job;
    job.captions = {"TotalCaption=Order Total:", "SubTotalCaption=Page Total:"};
    for (int i = 0; i < lines; ++i) job.lines.push_back(line("0", "Oil filter", "0&12.50", "2"));
    load(job);
    SelectedPriceLevel = 1;
    rptOrder r;
    std::string t = runText(r);
    EXPECT_TRUE(
        std::regex_search(t, std::regex(lines ? R"(Order Total:\s+25\.00)" : R"(Order Total:\s+0\.00)")))
        << lines << "\n"
        << t;
    EXPECT_FALSE(has(t, "Page Total:")) << lines << "\n" << t;
  }
}

// A quotation over several pages: each page's sub-total is its own lines, the breakdown box is on the last
// page only, and the first page shows its own sum as the total.
TEST_F(OrderTest, LongQuotationPageTotalsAndBreakdownOnTheLastPage) {
  OrderJob job;
  job.metadata = {"PRINTTYPE=ORDER", "FRANCHISE=32", "MARKETREGION=1"};
  job.captions = {"SubTotalCaption=Page Sum:", "TotalCaption=Quote Total:", "TotalValue=Grand Total",
                  "TOTAL_GrandTotal=999.99"};
  for (int i = 1; i <= 70; ++i)
    job.lines.push_back(line("0", "Line " + std::to_string(i), "0&" + std::to_string(i)));
  load(job);
  SelectedPriceLevel = 1;
  rptQoute q;
  std::string t = runText(q);
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (std::size_t ff; (ff = t.find('\f', start)) != std::string::npos; start = ff + 1)
    pages.push_back(t.substr(start, ff - start));
  pages.push_back(t.substr(start));
  ASSERT_GE(pages.size(), 3u) << t;
  const std::regex lineRe(R"(Line (\d+))"), sumRe(R"(Page Sum:\s+([\d,]+)\.00)");
  auto number = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ','), s.end());
    return std::stoi(s);
  };
  int running = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    const std::string& page = pages[p];
    int pageSum = 0;
    for (std::sregex_iterator it(page.begin(), page.end(), lineRe), end; it != end; ++it)
      pageSum += std::stoi((*it)[1]);
    running += pageSum;
    std::vector<int> sums;
    for (std::sregex_iterator it(page.begin(), page.end(), sumRe), end; it != end; ++it)
      sums.push_back(number((*it)[1]));
    ASSERT_FALSE(sums.empty()) << page;
    // The footer's left sum is the page's own; on page 1 only the total field shows, with the page sum.
    EXPECT_EQ(sums.front(), pageSum) << "page " << p + 1 << "\n" << page;
    const bool last = p + 1 == pages.size();
    if (!last && p > 0) {
      EXPECT_EQ(sums.back(), running) << "page " << p + 1 << "\n" << page;
    }
    if (last) {
      EXPECT_TRUE(std::regex_search(page, std::regex(R"(Quote Total:\s+2,485\.00)"))) << page;
    }
    EXPECT_EQ(has(page, "Grand Total"), last) << "page " << p + 1;
    EXPECT_EQ(has(page, "999.99"), last) << "page " << p + 1;
  }
  EXPECT_EQ(running, 70 * 71 / 2);
}

}  // namespace
}  // namespace talvik::testing

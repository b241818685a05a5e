/*
 * Checks the report engine's layout model. An embedded layout is parsed into a Report whose
 * sections and controls carry the layout's values, and controls answer members by name according
 * to their kind. set and trySet convert values or refuse them, malformed layout text is refused
 * with kBadLayout and a reason, and Fields and Value keep their own lookup and conversion rules.
 * Tests that use the layout build their own Report objects from rptTestBox, and the per-member
 * test rebuilds the report for every case, so each change starts from the layout's values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/report/report.h"
#include "rptTestBox_layout.h"

namespace {

using platform::report::Control;
using platform::report::ReportError;
using platform::report::Value;

// Two reports are built from the same embedded layout. The two loadLayout results must compare
// equal, which the test name reads as the definition being parsed only once. The expected numbers
// and texts below are the values written in rptTestBox.
TEST(Layout, EmbeddedLayoutIsParsedOnceAndBuildsTheReport) {
  platform::report::Report a(platform::report::layouts::rptTestBox);
  platform::report::Report b(platform::report::layouts::rptTestBox);
  EXPECT_EQ(platform::report::loadLayout(platform::report::layouts::rptTestBox),
            platform::report::loadLayout(platform::report::layouts::rptTestBox));
  EXPECT_EQ(a.layoutName(), "rptTestBox");
  EXPECT_FLOAT_EQ(a.printWidth(), 10950);
  EXPECT_FLOAT_EQ(a.leftMargin(), 720);
  EXPECT_FLOAT_EQ(a.bottomMargin(), 360);
  EXPECT_EQ(a.documentName(), "Box");
  EXPECT_EQ(a.caption(), "Box Preview");
  ASSERT_EQ(a.sectionCount(), 3u);
  platform::report::Section& ph = a.section("pageheader");  // names without regard to case
  EXPECT_EQ(ph.kind(), platform::report::SectionKind::PageHeader);
  EXPECT_FLOAT_EQ(ph.height(), 1000);
  ASSERT_EQ(ph.controlCount(), 6u);
  EXPECT_EQ(ph.controlAt(0).name(), "BoxHeader");  // stored order
  EXPECT_EQ(ph.controlAt(5).kind(), platform::report::ControlKind::SubReport);
  // Looked up in upper case while the member cases spell it lblVIN, so control names also match
  // without regard to case.
  Control& vin = a.control("LBLVIN");
  EXPECT_EQ(vin.text(), "VIN no.");
  // The tag comes back as a Value: read here as text, and for fldQty as a number.
  EXPECT_EQ(vin.tag().toString(), "299");
  EXPECT_EQ(vin.alignment(), platform::report::Alignment::Right);
  EXPECT_EQ(vin.font().name, "Arial");
  EXPECT_DOUBLE_EQ(vin.font().size, 10);
  EXPECT_TRUE(vin.font().bold);
  // Fonts belong to each control: fldVIN has its own 8.5-point regular font, while the label
  // beside it is 10-point bold.
  EXPECT_DOUBLE_EQ(a.control("fldVIN").font().size, 8.5);
  EXPECT_FALSE(a.control("fldVIN").font().bold);
  EXPECT_FALSE(a.control("fldVIN").canGrow());  // off unless the layout says so
  EXPECT_TRUE(a.control("fldVIN").wordWrap());
  Control& qty = a.control("fldQty");
  EXPECT_EQ(qty.dataField(), "Qty");
  EXPECT_EQ(qty.outputFormat(), "#,##0.00");
  EXPECT_DOUBLE_EQ(qty.tag().toNumber(), 12.5);
  EXPECT_EQ(a.control("lblPageNo").summary(), platform::report::Summary::PageNumber);
  EXPECT_EQ(a.control("LineHeader").foreColor(), 255u);
  EXPECT_FLOAT_EQ(a.control("LineHeader").x2(), 2115);
  // Objects are independent.
  a.control("fldVIN").setText("changed");
  // b was built from the same layout, so its fldVIN still has the layout's empty text; sharing a
  // parsed definition must not share control state.
  EXPECT_EQ(b.control("fldVIN").text(), "");
  // section throws for an unknown name, while findControl returns nullptr, so a caller can choose
  // between the throwing lookup and the checking one.
  EXPECT_THROW(a.section("NoSuch"), ReportError);
  EXPECT_EQ(a.findControl("NoSuch"), nullptr);
}

// Which members each kind answers by name; a missing one fails so the caller can skip it.
TEST(Layout, MembersByNameFollowTheControlKind) {
  platform::report::Report r(platform::report::layouts::rptTestBox);
  // One control name, one member name, and whether that control's kind answers to the member.
  struct Case {
    const char* control;
    const char* member;
    bool has;
  };
  // lblVIN answers Caption but not Text, and fldVIN the reverse. LineHeader answers X1 and Tag but
  // not Left, Width or Font. BoxHeader, subCodes and imgLogo take geometry but no font or text.
  // "width" on fldVIN shows that member names match without regard to case.
  const Case cases[] = {
      {"lblVIN", "Caption", true},       {"lblVIN", "Text", false},      {"fldVIN", "Text", true},
      {"fldVIN", "Caption", false},      {"fldVIN", "width", true},      {"fldVIN", "Font.Name", true},
      {"LineHeader", "Left", false},     {"LineHeader", "Width", false}, {"LineHeader", "X1", true},
      {"LineHeader", "Font", false},     {"LineHeader", "Tag", true},    {"BoxHeader", "Left", true},
      {"BoxHeader", "Font.Name", false}, {"BoxHeader", "Text", false},   {"subCodes", "Width", true},
      {"subCodes", "Font", false},       {"imgLogo", "Height", true},    {"imgLogo", "Caption", false},
      {"fldVIN", "NoSuchMember", false}};
  for (const Case& c : cases) {
    Control& ctl = r.control(c.control);
    EXPECT_EQ(ctl.has(c.member), c.has) << c.control << "." << c.member;
    // trySet must agree with has: Value("7") converts for every member marked true here, so a
    // false return can only mean the member is missing.
    EXPECT_EQ(ctl.trySet(c.member, Value("7")), c.has) << c.control << "." << c.member;
    if (!c.has) {
      try {
        // set on a missing member throws instead of returning false, with kNoSuchMember as the
        // error number; reaching ADD_FAILURE means it did not throw.
        ctl.set(c.member, Value(1));
        ADD_FAILURE() << c.control << "." << c.member;
      } catch (const ReportError& e) {
        EXPECT_EQ(e.number(), platform::report::errors::kNoSuchMember);
      }
    }
  }
}

// Each member set by name changes its own field and no other, and reads back by name.
TEST(Layout, EachMemberByNameReachesItsOwnFieldAlone) {
  using platform::report::ControlState;
  using Field = std::function<std::string(const ControlState&)>;
  // Numeric and boolean fields are turned into text with std::to_string, so every field, whatever
  // its type, compares as a string.
  auto n = [](double d) { return std::to_string(d); };
  struct Case {
    const char* control;
    const char* member;
    Value value;
    Field field;
  };
  // Each value must differ from the field's value in the layout, since the check below requires
  // the targeted field to change. BackColor reads as 9 while unset, so setting 2 still shows as a
  // change. Caption on lblVIN lands in the same text field that Text uses on fldVIN.
  const Case cases[] = {
      {"fldVIN", "Left", Value(2), [&](const ControlState& s) { return n(s.left); }},
      {"fldVIN", "Top", Value(2), [&](const ControlState& s) { return n(s.top); }},
      {"fldVIN", "Width", Value(2), [&](const ControlState& s) { return n(s.width); }},
      {"fldVIN", "Height", Value(2), [&](const ControlState& s) { return n(s.height); }},
      {"fldVIN", "Visible", Value(false), [&](const ControlState& s) { return n(s.visible); }},
      {"fldVIN", "WordWrap", Value(false), [&](const ControlState& s) { return n(s.wordWrap); }},
      {"fldVIN", "CanGrow", Value(true), [&](const ControlState& s) { return n(s.canGrow); }},
      {"fldVIN", "Font.Bold", Value(true), [&](const ControlState& s) { return n(s.font.bold); }},
      {"fldVIN", "Font.Italic", Value(true), [&](const ControlState& s) { return n(s.font.italic); }},
      {"fldVIN", "Font.Underline", Value(true), [&](const ControlState& s) { return n(s.font.underline); }},
      {"fldVIN", "Font.Size", Value(2), [&](const ControlState& s) { return n(s.font.size); }},
      {"fldVIN", "Font.Name", Value("x"), [](const ControlState& s) { return s.font.name; }},
      {"fldVIN", "Alignment", Value(2), [&](const ControlState& s) { return n(int(s.alignment)); }},
      {"fldVIN", "ForeColor", Value(2), [&](const ControlState& s) { return n(s.foreColor); }},
      {"fldVIN", "BackColor", Value(2), [&](const ControlState& s) { return n(s.backColor.value_or(9)); }},
      {"fldVIN", "Text", Value("x"), [](const ControlState& s) { return s.text; }},
      {"fldVIN", "DataField", Value("x"), [](const ControlState& s) { return s.dataField; }},
      {"fldVIN", "OutputFormat", Value("x"), [](const ControlState& s) { return s.outputFormat; }},
      {"fldVIN", "Tag", Value("x"), [](const ControlState& s) { return s.tag.toString(); }},
      {"lblVIN", "Caption", Value("x"), [](const ControlState& s) { return s.text; }},
      {"LineHeader", "X1", Value(2), [&](const ControlState& s) { return n(s.x1); }},
      {"LineHeader", "Y1", Value(2), [&](const ControlState& s) { return n(s.y1); }},
      {"LineHeader", "X2", Value(2), [&](const ControlState& s) { return n(s.x2); }},
      {"LineHeader", "Y2", Value(2), [&](const ControlState& s) { return n(s.y2); }},
      {"LineHeader", "LineWidth", Value(2), [&](const ControlState& s) { return n(s.lineWidth); }}};
  // Reads every listed field through state(), in the order of cases, so index i of a snapshot
  // belongs to cases[i].
  auto snapshot = [&](platform::report::Report& r) {
    std::vector<std::string> fields;
    for (const Case& c : cases) fields.push_back(c.field(r.control(c.control).state()));
    return fields;
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A fresh report per case, so sets made in earlier cases cannot leak into the before snapshot.
    platform::report::Report r(platform::report::layouts::rptTestBox);
    const std::vector<std::string> before = snapshot(r);
    r.control(c.control).set(c.member, c.value);
    const std::vector<std::string> after = snapshot(r);
    // Only field i may change. Any other changed field means the member also wrote somewhere else,
    // and the message names that other member.
    for (std::size_t j = 0; j < std::size(cases); ++j) {
      if (j == i)
        EXPECT_NE(after[j], before[j]) << c.control << "." << c.member;
      else
        EXPECT_EQ(after[j], before[j]) << c.control << "." << c.member << " changed " << cases[j].member;
    }
    // The member must read back by name with the same text form as the value that was set.
    EXPECT_EQ(r.control(c.control).get(c.member).toString(), c.value.toString())
        << c.control << "." << c.member;
  }
}

// Text "1500.5" converts to a float for Left, a float tag keeps its short decimal form, a whole
// Font value replaces the font, and the text "False" converts to a boolean.
TEST(Layout, MemberValuesConvertAndRefuseNonsense) {
  platform::report::Report r(platform::report::layouts::rptTestBox);
  Control& f = r.control("fldVIN");
  f.set("Left", Value("1500.5"));
  EXPECT_FLOAT_EQ(f.left(), 1500.5f);
  f.set("Tag", Value(1648.387f));
  EXPECT_EQ(f.get("Tag").toString(), "1648.387");
  f.set("Font", Value(platform::report::Font{"Courier New", 9, true, false, false}));
  EXPECT_EQ(f.font().name, "Courier New");
  f.set("Font.Size", Value(12));
  EXPECT_DOUBLE_EQ(f.font().size, 12);
  f.set("Visible", Value("False"));
  EXPECT_FALSE(f.visible());
  EXPECT_FALSE(f.trySet("Left", Value("wide")));   // type mismatch
  EXPECT_FALSE(f.trySet("Alignment", Value(3)));   // codes 0..2
  EXPECT_FALSE(f.trySet("Font.Size", Value(0)));   // sizes are positive
  EXPECT_FALSE(f.trySet("ForeColor", Value(-1)));  // 0x00BBGGRR
  EXPECT_FALSE(f.trySet("ForeColor", Value("nan")));
  EXPECT_FALSE(f.trySet("BackColor", Value("nan")));
  // A refused trySet leaves the field as it was, so foreColor and alignment still hold their
  // values after the bad attempts.
  EXPECT_EQ(f.foreColor(), 0u);
  EXPECT_EQ(f.alignment(), platform::report::Alignment::Left);
  // The typed setters and getters refuse what the kind lacks as well: a line has no text and a
  // label has no subreport.
  EXPECT_THROW(r.control("LineHeader").setText("x"), ReportError);
  EXPECT_THROW(r.control("lblVIN").subReport(), ReportError);
  EXPECT_THROW(r.setLeftMargin(-1), ReportError);
  // A shared_ptr with a no-op deleter wraps the stack report, so it can be offered as its own
  // subreport without being deleted; setSubReport must throw for the report that holds the
  // control.
  auto self = std::shared_ptr<platform::report::Report>(&r, [](platform::report::Report*) {});
  EXPECT_THROW(r.control("subCodes").setSubReport(self), ReportError);
}

TEST(Layout, BadLayoutsAreRefusedWithTheReason) {
  // Each case pairs malformed layout text with a word the error message must contain. They cover
  // broken JSON, a non-object top level, a nameless section, unknown section and control kinds, a
  // rect with three numbers, two sections whose names differ only in case, a negative height and
  // an alignment code out of range.
  const std::pair<const char*, const char*> cases[] = {
      {"{", "offset"},
      {"[]", "top level"},
      {R"({"sections": [{"kind": "detail"}]})", "no name"},
      {R"({"sections": [{"name": "D", "kind": "body"}]})", "unknown section kind"},
      {R"({"sections": [{"name": "D", "kind": "detail", "controls": [{"name": "x", "kind": "button"}]}]})",
       "unknown control kind"},
      {R"({"sections": [{"name": "D", "kind": "detail", "controls": [{"name": "x", "kind": "label",
          "rect": [1, 2, 3]}]}]})",
       "rect"},
      {R"({"sections": [{"name": "D", "kind": "detail"}, {"name": "d", "kind": "detail"}]})", "two sections"},
      {R"({"sections": [{"name": "D", "kind": "detail", "height": -5}]})", "negative"},
      {R"({"sections": [{"name": "D", "kind": "detail", "controls": [{"name": "x", "kind": "label",
          "align": 7}]}]})",
       "alignment"}};
  for (auto [text, reason] : cases) {
    try {
      platform::report::LayoutDefinition::parse(text, "bad");
      ADD_FAILURE() << text;
    } catch (const ReportError& e) {
      // Every refusal shares kBadLayout, so the cases are told apart only by the message text.
      EXPECT_EQ(e.number(), platform::report::errors::kBadLayout);
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

// add ignores a name already present in another case, so size is 2. set and value look names up
// without regard to case, and a field that was added but never set reads as empty. Setting an
// unknown field throws, while find returns nullptr.
TEST(Fields, NamesMatchWithoutCaseAndUnknownNamesFail) {
  platform::report::Fields f;
  f.add("Description");
  f.add("description");  // same field
  f.add("Qty");
  EXPECT_EQ(f.size(), 2u);
  f.set("DESCRIPTION", Value("Brake pad"));
  EXPECT_EQ(f.value("description").toString(), "Brake pad");
  EXPECT_TRUE(f.value("qty").isEmpty());
  EXPECT_THROW(f.set("ExtPrice", Value("1")), ReportError);
  EXPECT_EQ(f.find("ExtPrice"), nullptr);
}

// Booleans print as "True", and numbers print without trailing zeros. Spaces around a number are
// allowed, but trailing letters make toNumber throw. The text "TRUE" reads as true and "0" as
// false, and an empty Value prints as empty text.
TEST(Values, ConversionsFollowTheirKinds) {
  EXPECT_EQ(Value(true).toString(), "True");
  EXPECT_EQ(Value(10950).toString(), "10950");
  EXPECT_EQ(Value(0.1).toString(), "0.1");
  EXPECT_DOUBLE_EQ(Value(" 42 ").toNumber(), 42);
  EXPECT_THROW(Value("4x").toNumber(), ReportError);
  EXPECT_TRUE(Value("TRUE").toBool());
  EXPECT_FALSE(Value("0").toBool());
  EXPECT_EQ(Value().toString(), "");
  EXPECT_THROW(Value("x").toFont(), ReportError);
}

}  // namespace

// Blocks of a band grown to fit their texts.
#include "print/reports/common/block_growth.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "platform/report/text_measure.h"

namespace talvik::reports {

using platform::report::Control;
using platform::report::Report;

void fitBlocks(Report& rpt, std::string_view sectionName, std::initializer_list<const char*> names) {
  platform::report::Section& sec = rpt.section(sectionName);
  // Vertical extent of a control. For a line it runs from the smaller Y to the larger, since Y1
  // may sit below Y2.
  auto span = [](const Control& c) {
    if (c.kind() == platform::report::ControlKind::Line)
      return std::pair{std::min(c.y1(), c.y2()), std::max(c.y1(), c.y2())};
    return std::pair{c.top(), c.top() + c.height()};
  };
  for (const char* n : names) {
    Control* found = rpt.findControl(n);  // some blocks belong to one variant only
    // A block missing from this layout variant, or hidden, keeps its height and moves nothing.
    if (!found || !found->visible()) continue;
    Control& block = *found;
    const float top = block.top(), left = block.left(), right = block.left() + block.width();
    // Starts at the section's bottom and drops to the top of the nearest shown control starting at
    // or below the block's bottom. That control must overlap the block's columns, except a line,
    // which counts wherever it lies.
    float below = sec.height();
    for (const auto& cp : sec.controls()) {
      const Control& c = *cp;
      if (&c == &block || !c.visible()) continue;
      const float ctop = span(c).first;
      if (ctop < top + block.height()) continue;
      if (c.kind() != platform::report::ControlKind::Line &&
          (c.left() >= right || c.left() + c.width() <= left))
        continue;
      below = std::min(below, ctop);
    }
    // Keeps a 50-twip gap above whatever lies below.
    const float room = below - 50;
    std::string text = block.text();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) continue;
    float need = platform::report::wrappedTextHeight(text, block.font(), block.width(), block.wordWrap());
    // The page-header event and the order's header frame take the header line's height as the room it
    // takes from the top of the page.
    if (&block == rpt.findControl("lblHeader")) need += top;
    // Text that already fits changes nothing.
    if (need <= block.height()) continue;
    // The text fits in the free room, so the block takes all of it and nothing moves. For example,
    // top 100 and room 900 give height 800.
    if (top + need <= room) {
      block.setHeight(room - top);
      continue;
    }
    // With top 100, need 1000 and below 1000, room is 950 and push = ceil(150) = 150. The block
    // becomes 1000 tall and ends at 1100.
    const float push = std::ceil(top + need - room), bottom = top + block.height();
    block.setHeight(need);
    for (const auto& cp : sec.controls()) {
      Control& c = *cp;
      const auto [ctop, cbottom] = span(c);
      // A control moves when it starts at or below the block's old bottom, unless it lies wholly
      // inside the free room above below. One that starts in that room but ends past below moves
      // too.
      if (&c == &block || ctop < bottom || (ctop < below && cbottom <= below)) continue;
      if (c.kind() == platform::report::ControlKind::Line) {
        c.setY1(c.y1() + push);
        c.setY2(c.y2() + push);
      } else {
        c.setTop(c.top() + push);
      }
    }
    // The section grows by the same push, so the moved controls stay inside it.
    sec.setHeight(sec.height() + push);
  }
}

}  // namespace talvik::reports

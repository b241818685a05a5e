#pragma once

// Header and footer blocks laid out for a line or two whose texts can be longer (a long dealer or customer
// name, an address line, a company name): each grows to hold its text once every text and font of the section
// is final, moving what lies below it down, as a growing text box does.

#include <initializer_list>
#include <string_view>

#include "platform/report/report.h"

namespace talvik::reports {

// A listed block (absent or hidden ones are passed over) whose text needs more height first takes the free
// room below it, down to 50 twips above the next shown control in its columns or the next line; what still
// does not fit makes the block taller and moves it and everything below it down (with any control below the
// block that reaches past that line, so rows stay whole), the section growing with them. A block named
// lblHeader also counts its Top, which the page events read as the room the header line takes.
void fitBlocks(platform::report::Report& rpt, std::string_view sectionName,
               std::initializer_list<const char*> names);

}  // namespace talvik::reports

// Bands of a page: the text each control shows, measuring, fitting and growing them.
#include <algorithm>
#include <cmath>

#include "platform/report/formats.h"
#include "platform/report/internal/engine.h"

// Band layout: binding, growth of text and sub-reports, capture into slices that pages take whole.

namespace platform::report::internal {

void itemSpan(const Item& item, Twips* top, Twips* bottom) {
  std::visit(
      [&](const auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, LineItem>) {
          *top = std::min(it.y1, it.y2);
          *bottom = std::max(it.y1, it.y2);
        } else {
          *top = it.box.top;
          *bottom = it.box.bottom();
        }
      },
      item);
}

namespace {

// Designed vertical extent of a control (lines by their end points).
void controlSpan(const ControlState& s, Twips* top, Twips* height) {
  if (s.kind == ControlKind::Line) {
    *top = std::min(s.y1, s.y2);
    *height = std::fabs(s.y2 - s.y1);
  } else {
    *top = s.top;
    *height = s.height;
  }
}

}  // namespace

void translateItem(Item& item, Twips dx, Twips dy) {
  std::visit(
      [&](auto& it) {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, LineItem>) {
          it.x1 += dx;
          it.x2 += dx;
          it.y1 += dy;
          it.y2 += dy;
        } else {
          it.box.left += dx;
          it.box.top += dy;
        }
      },
      item);
}

std::string displayText(const ControlState& s) {
  if (s.kind == ControlKind::TextField && !s.outputFormat.empty())
    return applyOutputFormat(s.text, s.outputFormat);
  return s.text;
}

namespace {

// The smallest face a text is shrunk to before a number gives way to kNoRoom and any other text grows.
constexpr double kSmallestFittedSize = 6.0;
constexpr const char* kNoRoom = "****";

bool showsAmount(const ControlState& s) {
  return s.kind == ControlKind::TextField && (s.amount || isMoneyFormat(s.outputFormat));
}

// Whether a text prints whole in a box of the given size: its lines (wrapped, with word wrap) no wider than
// the box, and every line after the first within its height (the first line always prints; empty lines at
// the end print nothing).
bool printsWhole(const std::string& text, const FontMeasure& m, Twips width, Twips height, bool wrap) {
  std::vector<std::string> lines;
  breakLines(text, m, width, wrap, &lines);
  while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  for (const std::string& line : lines) {
    if (m.width(line) > width + kSlack) return false;
  }
  return lines.size() <= 1 || static_cast<Twips>(lines.size()) * m.lineHeight() <= height + 1;
}

}  // namespace

Engine::ShownText Engine::shownText(const ControlState& s) {
  ShownText out{displayText(s), s.font, s.wordWrap, false};
  if (out.text.empty()) return out;
  Measurer& measure = root_->ownMeasurer_;
  // Codes, quantities and part numbers are text even when they are all digits: only amounts become kNoRoom.
  const bool amount = showsAmount(s) && out.text.find_first_of("\r\n") == std::string::npos &&
                      measure.of(out.font).width(out.text) > s.width && readAmount(out.text);
  if (amount) {
    // A cut number reads as another number: it prints whole in a smaller face, or not at all.
    for (double size = std::floor(s.font.size * 2 - 1) / 2; size >= kSmallestFittedSize; size -= 0.5) {
      out.font.size = size;
      if (measure.of(out.font).width(out.text) <= s.width) return out;
    }
    out.font = s.font;
    out.text = kNoRoom;
    return out;
  }
  // A text that can grow takes the lines it needs; any other prints whole in its box at the largest size that
  // fits, and past the smallest size wraps and grows its row.
  if (s.canGrow || printsWhole(out.text, measure.of(out.font), s.width, s.height, s.wordWrap)) return out;
  for (double size = std::floor(s.font.size * 2 - 1) / 2; size >= kSmallestFittedSize; size -= 0.5) {
    out.font.size = size;
    if (printsWhole(out.text, measure.of(out.font), s.width, s.height, s.wordWrap)) return out;
  }
  out.font.size = std::min(s.font.size, kSmallestFittedSize);
  out.wrap = true;
  out.grows = true;
  return out;
}

Engine::MeasuredText Engine::measureText(const ControlState& s) {
  MeasuredText out{shownText(s)};
  out.ready = true;
  const std::string& text = out.shown.text;
  if (text.empty()) return out;
  const FontMeasure& m = root_->ownMeasurer_.of(out.shown.font);
  const bool wrap = out.shown.wrap;
  out.breaks = text.find_first_of("\r\n") != std::string::npos || (wrap && m.width(text) > s.width);
  out.height = out.breaks ? wrappedHeight(text, m, s.width, wrap) : m.lineHeight();
  return out;
}

void Engine::bind(Section& s, bool previous) {
  Fields& f = report_.fields_;
  for (auto& cp : s.controls_) {
    ControlState& c = cp->s_;
    if (c.kind != ControlKind::TextField || c.dataField.empty()) continue;
    std::size_t i = f.indexOf(c.dataField);
    if (i == f.names_.size()) continue;
    const Value& v = (previous && i < previous_.size()) ? previous_[i] : f.values_[i];
    c.text = v.toString();
  }
}

bool Engine::formatBand(Section& s, bool previous, Band* band) {
  undoGrowth(s);
  bind(s, previous);
  raiseSection(s, SectionEvent::Format);
  if (!s.visible()) return false;
  layoutBand(s, band);
  return true;
}

void Engine::captureControl(const Control& control, Twips dx, Twips dy, Slice* slice,
                            const MeasuredText* measured) {
  const ControlState& s = control.s_;
  if (!s.visible) return;
  switch (s.kind) {
    case ControlKind::Label:
    case ControlKind::TextField: {
      MeasuredText own;
      if (!measured) {
        own = s.summary == Summary::None ? measureText(s) : MeasuredText{ShownText{{}, s.font}};
        measured = &own;
      }
      const std::string& text = measured->shown.text;
      if (text.empty() && !s.backColor && s.summary == Summary::None) return;
      TextItem t;
      t.box = RectF{s.left + dx, s.top + dy, s.width, s.height};
      t.font = fontIndex(measured->shown.font);
      t.color = s.foreColor;
      t.alignment = s.alignment;
      t.backColor = s.backColor;
      const FontMeasure& m = root_->ownMeasurer_.of(measured->shown.font);
      t.lineHeight = m.lineHeight();
      t.text = measured->breaks ? wrappedText(text, m, s.width, measured->shown.wrap) : text;
      if (s.summary != Summary::None) slice->summaries.emplace_back(slice->items.size(), s.summary);
      slice->items.emplace_back(std::move(t));
      break;
    }
    case ControlKind::Line: {
      // A section starts at the printable area's left edge: what lies wholly left of it (in the margin) is
      // outside the section and prints nothing. A rule that reaches the edge (a table's left border at x 0)
      // is inside.
      if (std::max(s.x1, s.x2) + dx < 0) return;
      LineItem l;
      l.x1 = s.x1 + dx;
      l.y1 = s.y1 + dy;
      l.x2 = s.x2 + dx;
      l.y2 = s.y2 + dy;
      l.color = s.foreColor;
      l.width = s.lineWidth;
      slice->items.emplace_back(l);
      break;
    }
    case ControlKind::Shape: {
      if (s.left + s.width + dx < 0) return;  // wholly left of the printable area, as a line above
      RectItem r;
      r.box = RectF{s.left + dx, s.top + dy, s.width, s.height};
      r.color = s.foreColor;
      r.lineWidth = s.lineWidth;
      r.fill = s.backColor;
      slice->items.emplace_back(r);
      break;
    }
    case ControlKind::Image: {
      if (!s.picture) return;
      ImageItem im;
      im.box = RectF{s.left + dx, s.top + dy, s.width, s.height};
      im.picture = s.picture;
      slice->items.emplace_back(im);
      break;
    }
    case ControlKind::SubReport:
      break;  // laid out by layoutBand
  }
}

void Engine::layoutBand(Section& s, Band* band) {
  band->section = &s;
  const auto& controls = s.controls_;
  const std::size_t n = controls.size();
  // Each text is measured once, for the growth and for the capture. A band grows only for a text that can
  // grow and needs more height than its box, or for a sub-report; any other band is captured as designed.
  if (measured_.size() < n) measured_.resize(n);
  bool growth = false;
  for (std::size_t i = 0; i < n; ++i) {
    const ControlState& st = controls[i]->s_;
    measured_[i].ready = false;
    if (!st.visible) continue;
    if (st.kind == ControlKind::SubReport) {
      growth = growth || controls[i]->sub_;
    } else if (isTextKind(st.kind) && st.summary == Summary::None) {
      measured_[i] = measureText(st);
      growth = growth || ((st.canGrow || measured_[i].shown.grows) && measured_[i].height > st.height);
    }
  }
  auto measuredAt = [&](std::size_t i) { return measured_[i].ready ? &measured_[i] : nullptr; };
  if (!growth) {
    Slice sl;
    sl.height = s.height();
    for (std::size_t i = 0; i < n; ++i) captureControl(*controls[i], 0, 0, &sl, measuredAt(i));
    band->height = sl.height;
    band->slices.push_back(std::move(sl));
    return;
  }

  // Growth: text that needs more lines and sub-reports taller than their controls push later controls down.
  BandGrowth g = measureGrowth(s);
  shiftBelowGrowth(s, &g);
  applyGrowth(s, g, band);
  sliceBand(s, g, band);
}

Engine::BandGrowth Engine::measureGrowth(Section& s) {
  const auto& controls = s.controls_;
  const std::size_t n = controls.size();
  BandGrowth g;
  g.top0.resize(n);
  g.h0.resize(n);
  g.grow.assign(n, 0);
  g.shift.assign(n, 0);
  g.child.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    Control& c = *controls[i];
    const ControlState& st = c.s_;
    controlSpan(st, &g.top0[i], &g.h0[i]);
    if (!st.visible) continue;
    if (isTextKind(st.kind) && measured_[i].ready && (st.canGrow || measured_[i].shown.grows)) {
      g.grow[i] = std::max<Twips>(0, measured_[i].height - st.height);
    } else if (st.kind == ControlKind::SubReport && c.sub_) {
      Report& sub = *c.sub_;
      if (sub.engine_)
        throw Failure{errors::kInvalidValue, "Sub-report " + st.name + " contains its own report"};
      Engine ce(sub, root_);
      ce.runChild(&g.child[i]);
      Twips content = 0;
      for (const Slice& sl : g.child[i]) content += sl.height;
      g.grow[i] = std::max<Twips>(0, content - st.height);
    }
  }
  return g;
}

void Engine::shiftBelowGrowth(const Section& s, BandGrowth* g) {
  // A visible control that grows or moves pushes down every control that starts below its designed bottom.
  const auto& controls = s.controls_;
  const std::size_t n = controls.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return g->top0[a] < g->top0[b]; });
  for (std::size_t oi = 0; oi < n; ++oi) {
    std::size_t i = order[oi];
    for (std::size_t oj = 0; oj < oi; ++oj) {
      std::size_t j = order[oj];
      if (g->grow[j] + g->shift[j] > 0 && g->top0[j] + g->h0[j] <= g->top0[i] + kSlack &&
          controls[j]->s_.visible) {
        g->shift[i] = std::max(g->shift[i], g->shift[j] + g->grow[j]);
      }
    }
  }
}

void Engine::applyGrowth(Section& s, const BandGrowth& g, Band* band) {
  const auto& controls = s.controls_;
  const std::size_t n = controls.size();
  Twips extra = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!controls[i]->s_.visible) continue;
    Twips newBottom = g.top0[i] + g.h0[i] + g.shift[i] + g.grow[i];
    extra = std::max(extra, newBottom - std::max(s.height(), g.top0[i] + g.h0[i]));
  }
  band->height = s.height() + extra;
  // The designed geometry is kept in band->grown, to be restored once the band has printed.
  for (std::size_t i = 0; i < n; ++i) {
    if (g.shift[i] == 0 && g.grow[i] == 0) continue;
    ControlState& st = controls[i]->s_;
    band->grown.push_back({controls[i].get(), st.top, st.height, st.y1, st.y2});
    if (st.kind == ControlKind::Line) {
      st.y1 += g.shift[i];
      st.y2 += g.shift[i];
    } else {
      st.top += g.shift[i];
      st.height += g.grow[i];
    }
  }
  // A rule down the whole section (a table's column border) runs down the whole grown band.
  for (std::size_t i = 0; i < n && extra > 0; ++i) {
    ControlState& st = controls[i]->s_;
    if (!st.visible || st.kind != ControlKind::Line || st.x1 != st.x2 || g.shift[i] != 0) continue;
    Twips& low = st.y1 > st.y2 ? st.y1 : st.y2;
    if (std::min(st.y1, st.y2) > kSlack || low < s.height() - kSlack) continue;
    band->grown.push_back({controls[i].get(), st.top, st.height, st.y1, st.y2});
    low += extra;
  }
  band->hasChildren = false;
  for (const auto& ch : g.child) band->hasChildren = band->hasChildren || !ch.empty();
}

void Engine::sliceBand(const Section& s, const BandGrowth& g, Band* band) {
  const auto& controls = s.controls_;
  const std::size_t n = controls.size();
  Slice whole;
  whole.height = band->height;
  for (std::size_t i = 0; i < n; ++i)
    captureControl(*controls[i], 0, 0, &whole, measured_[i].ready ? &measured_[i] : nullptr);
  if (!band->hasChildren) {
    band->slices.push_back(std::move(whole));
    return;
  }

  // Child rows may end up on different pages: cut the band between them where no other item straddles.
  struct Placed {
    const Slice* slice;
    Twips left, top;
  };
  std::vector<Placed> rows;
  std::vector<Twips> cuts;
  for (std::size_t i = 0; i < n; ++i) {
    Twips y = controls[i]->s_.top;
    for (const Slice& sl : g.child[i]) {
      cuts.push_back(y);
      rows.push_back({&sl, controls[i]->s_.left, y});
      y += sl.height;
    }
    if (!g.child[i].empty()) cuts.push_back(y);
  }
  auto straddles = [&](Twips y) {
    for (const Item& it : whole.items) {
      Twips t, b;
      itemSpan(it, &t, &b);
      if (t < y - kSlack && b > y + kSlack) return true;
    }
    for (const Placed& r : rows) {
      if (r.top < y - kSlack && r.top + r.slice->height > y + kSlack) return true;
    }
    return false;
  };
  std::vector<Twips> bounds{0};
  std::sort(cuts.begin(), cuts.end());
  for (Twips y : cuts) {
    if (y > bounds.back() + kSlack && y < band->height - kSlack && !straddles(y)) bounds.push_back(y);
  }
  bounds.push_back(band->height);
  std::vector<Slice> slices(bounds.size() - 1);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) slices[k].height = bounds[k + 1] - bounds[k];
  auto sliceAt = [&](Twips y) {
    std::size_t k = static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end() - 1, y + kSlack) -
                                             bounds.begin());
    return k == 0 ? 0 : k - 1;
  };
  auto put = [&](Item item, Twips dx, Twips dy, std::optional<Summary> summary) {
    translateItem(item, dx, dy);
    Twips t, b;
    itemSpan(item, &t, &b);
    std::size_t k = sliceAt(t);
    translateItem(item, 0, -bounds[k]);
    if (summary) slices[k].summaries.emplace_back(slices[k].items.size(), *summary);
    slices[k].items.push_back(std::move(item));
  };
  for (std::size_t i = 0; i < whole.items.size(); ++i) {
    std::optional<Summary> sum;
    for (auto [idx, kind] : whole.summaries) {
      if (idx == i) sum = kind;
    }
    put(whole.items[i], 0, 0, sum);
  }
  for (const Placed& r : rows) {
    for (std::size_t i = 0; i < r.slice->items.size(); ++i) {
      std::optional<Summary> sum;
      for (auto [idx, kind] : r.slice->summaries) {
        if (idx == i) sum = kind;
      }
      put(r.slice->items[i], r.left, r.top, sum);
    }
  }
  for (const Placed& r : rows) {
    if (!r.slice->repeat) continue;
    std::size_t k = sliceAt(r.top);
    if (std::fabs(bounds[k] - r.top) <= kSlack) {
      slices[k].repeat = r.slice->repeat;
      slices[k].repeatDx = r.left + r.slice->repeatDx;
    }
  }
  band->slices = std::move(slices);
}

void Engine::restoreBand(Band* band) {
  if (band->grown.empty()) return;
  undoGrowth(*band->section);
  printedGrowth_.emplace_back(band->section, std::move(band->grown));
  band->grown.clear();
}

void Engine::undoGrowth(const Section& s) {
  for (auto p = printedGrowth_.begin(); p != printedGrowth_.end(); ++p) {
    if (p->first != &s) continue;
    for (auto it = p->second.rbegin(); it != p->second.rend(); ++it) {
      ControlState& st = it->control->s_;
      st.top = it->top;
      st.height = it->height;
      st.y1 = it->y1;
      st.y2 = it->y2;
    }
    printedGrowth_.erase(p);
    return;
  }
}

}  // namespace platform::report::internal

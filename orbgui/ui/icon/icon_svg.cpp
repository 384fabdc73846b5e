/*
 * Turns the text of an icon into coverage bytes in three stages: expat callbacks collect raw
 * attribute strings, small parsers turn those into numbers and absolute path segments, and cairo
 * paints the segments onto an 8-bit alpha surface whose rows are appended to the caller's vector.
 * Attributes stay unparsed strings until the drawing stage needs them, so a bad value is reported
 * there with its own message. The view box width sets the one scale used for both axes, and a
 * single segment budget is shared by the icon's paths in document order. Errors in the document, a
 * path or a stroke width fail the icon, while a path that merely cannot be drawn is logged and
 * skipped.
 */
#include "orbgui/ui/icon/icon_svg.h"

#include <cairo.h>
#include <expat.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>

#include "orblib/common/try.h"
#include "orblib/common/utf8.h"
#include "orblib/macros/logger.h"
#include "orblib/utils/map_utils/fnv1a.h"

namespace orbgui::ui {

namespace {

constexpr std::string_view kLogTarget = "orbgui::ui::icon::icon_svg";

// ---- the document ----

struct IconStrokeAttrs {
  // Absent and empty differ: an absent attribute falls back to the outer element's, while a
  // present one, even an empty string, wins over it.
  std::optional<std::string> stroke, width, cap, join;
};

struct IconSvgPath {
  std::optional<std::string> d, fill_rule;
  IconStrokeAttrs stroke;
};

struct IconSvgDoc {
  std::optional<std::string> width, height, view_box;
  IconStrokeAttrs stroke;
  std::vector<IconSvgPath> paths;
};

// User data of the expat callbacks. The parser handle is borrowed here; read_icon_xml creates and
// frees it.
struct IconXmlReader {
  XML_Parser parser = nullptr;
  IconSvgDoc doc;
  // Open elements so far: 1 inside the root, 2 inside its direct children. The root's own name is
  // not looked at.
  int depth = 0;
  // Set before the parser is stopped on purpose, so that read_icon_xml can report this reason
  // instead of expat's generic abort error.
  std::optional<std::string> refused;

  static bool stroke_attr(IconStrokeAttrs& s, std::string_view name, const char* value) {
    if (name == "stroke") {
      s.stroke = value;
    } else if (name == "stroke-width") {
      s.width = value;
    } else if (name == "stroke-linecap") {
      s.cap = value;
    } else if (name == "stroke-linejoin") {
      s.join = value;
    } else {
      return false;
    }
    return true;
  }

  // Expat passes the attributes as alternating names and values ended by a null, hence the steps
  // of two. Those strings live only during the callback, so the assignments into std::string copy
  // them. Names come with any prefix still on, since the parser does no namespace processing:
  // "svg:path" is not a "path".
  static void start(void* user, const XML_Char* name, const XML_Char** attrs) {
    auto* r = static_cast<IconXmlReader*>(user);
    ++r->depth;
    if (r->depth == 1) {
      for (size_t i = 0; attrs[i]; i += 2) {
        const std::string_view n = attrs[i];
        if (n == "width") {
          r->doc.width = attrs[i + 1];
        } else if (n == "height") {
          r->doc.height = attrs[i + 1];
        } else if (n == "viewBox") {
          r->doc.view_box = attrs[i + 1];
        } else {
          stroke_attr(r->doc.stroke, n, attrs[i + 1]);
        }
      }
    } else if (r->depth == 2 && std::string_view(name) == "path") {
      // The entry is added before its attributes are seen, so a path without `d` still counts and
      // fails later with its own message rather than vanishing.
      IconSvgPath& p = r->doc.paths.emplace_back();
      for (size_t i = 0; attrs[i]; i += 2) {
        const std::string_view n = attrs[i];
        if (n == "d") {
          p.d = attrs[i + 1];
        } else if (n == "fill-rule") {
          p.fill_rule = attrs[i + 1];
        } else {
          stroke_attr(p.stroke, n, attrs[i + 1]);
        }
      }
    }
  }
  // Runs for elements that start ignores too; without that, a path following a skipped group would
  // be seen at the wrong depth.
  static void end(void* user, const XML_Char*) { --static_cast<IconXmlReader*>(user)->depth; }
  // No DTD is read: its entities could expand without bound.
  static void doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    auto* r = static_cast<IconXmlReader*>(user);
    r->refused = "a DOCTYPE is not allowed";
    // XML_FALSE makes the stop final: XML_Parse returns an error instead of a state that could be
    // resumed.
    XML_StopParser(r->parser, XML_FALSE);
  }
};

orblib::Result<IconSvgDoc> read_icon_xml(std::string_view text) {
  // XML_Parse takes an int length; this bound keeps the cast below from changing the value.
  if (text.size() > INT_MAX) return orblib::make_error("svg text too large");
  IconXmlReader r;
  // Naming the encoding here overrides the one in the document's XML declaration, which matches
  // the UTF-8 check the callers make first.
  r.parser = XML_ParserCreate("UTF-8");
  if (!r.parser) return orblib::make_error("out of memory");
  // Frees the parser on each return below. It is declared after the reader, so the parser goes
  // first and never outlives its user data.
  struct Freer {
    XML_Parser p;
    ~Freer() { XML_ParserFree(p); }
  } freer{r.parser};
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, &IconXmlReader::start, &IconXmlReader::end);
  XML_SetStartDoctypeDeclHandler(r.parser, &IconXmlReader::doctype);
  XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole text goes in as one final chunk, so a document that ends with elements still open is
  // an error.
  if (XML_Parse(r.parser, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK) {
    if (r.refused) return orblib::make_error("{}", *r.refused);
    return orblib::make_error("xml error at line {}: {}", XML_GetCurrentLineNumber(r.parser),
                              XML_ErrorString(XML_GetErrorCode(r.parser)));
  }
  return std::move(r.doc);
}

// ---- numbers ----

// An optional sign, digits, an optional fraction and an optional exponent, at `pos`.
std::optional<double> icon_number(std::string_view s, size_t& pos) {
  // Works on a copy of the position: on failure `pos` stays where it was. Reading stops at the
  // first character that cannot continue the number, so packed data splits by itself: "10-5" gives
  // 10 then -5, and "1.5.5" gives 1.5 then .5.
  size_t i = pos;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const size_t digits_at = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  // One digit on either side of the point is enough: ".5" and "5." are numbers, "." and "-" are
  // not.
  bool any = i > digits_at;
  if (i < s.size() && s[i] == '.') {
    const size_t frac = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    any |= i > frac;
  }
  if (!any) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    // The exponent is tried on a second index and taken only when a digit follows, so "2em" reads
    // as 2 and leaves "em" in place.
    size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const size_t exp = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j > exp) i = j;
  }
  // from_chars takes no '+'.
  const size_t from = s[pos] == '+' ? pos + 1 : pos;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data() + from, s.data() + i, v);
  // from_chars leaves `v` unchanged on a range error. An overflowing 1e999 becomes an infinity of
  // its sign, which parse_attrs then catches in the view box width and in coordinates.
  if (ec == std::errc::result_out_of_range) {
    v = s[pos] == '-' ? -HUGE_VAL : HUGE_VAL;
  } else if (ec != std::errc() || end != s.data() + i) {
    return std::nullopt;
  }
  pos = i;
  return v;
}

// Returns a view into the caller's string, so that string must outlive the result.
std::string_view icon_trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The whole string must be one unsigned decimal: "24px" stops early, an empty string has no
// digits, and a value past 4294967295 is a range error; all are refused, as is surrounding space.
orblib::Result<uint32_t> icon_u32_attr(const std::optional<std::string>& v, const char* name) {
  if (!v) return orblib::make_error("missing field `{}`", name);
  uint32_t out = 0;
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc() || end != v->data() + v->size() || v->empty() || (*v)[0] == '-')
    return orblib::make_error("invalid `{}`: \"{}\"", name, *v);
  return out;
}

// The third of four numbers separated by commas and spaces; the rest is ignored.
orblib::Result<double> icon_view_box_width(const std::optional<std::string>& v) {
  if (!v) return orblib::make_error("missing field `viewBox`");
  size_t pos = 0;
  double w = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      // Each number after the first needs at least one separator before it, so a sign alone does
      // not split two numbers here as it does in path data.
      const size_t sep = pos;
      while (pos < v->size() && ((*v)[pos] == ' ' || (*v)[pos] == ',')) ++pos;
      if (pos == sep) return orblib::make_error("invalid viewBox \"{}\"", *v);
    }
    auto n = icon_number(*v, pos);
    if (!n) return orblib::make_error("invalid viewBox \"{}\"", *v);
    // The loop still goes on to the fourth number, so "0 0 24" is refused although its width is
    // already known.
    if (i == 2) w = *n;
  }
  return w;
}

// ---- path data ----

struct IconSeg {
  enum Kind : uint8_t { Move, Line, Cubic, Close } kind;
  // Move and Line use the first pair, Cubic all three with the end point last, Close none. Unused
  // slots are zero from the aggregate initialisation, which lets parse_attrs test all six for
  // finiteness whatever the kind.
  float pts[6];
};

// Collects absolute segments while tracking the current point and the start of the subpath. Both
// are kept in double and only the stored segments are narrowed to float, so rounding does not
// build up along a chain of relative commands.
class IconPathBuilder {
 public:
  std::vector<IconSeg> segs;
  // Becomes true with the first line or curve. Data made only of moves and closes leaves it false,
  // and parse_attrs refuses such a path.
  bool drawable = false;

  // Also marks the start of a new subpath, the point that close returns to.
  void move(double x, double y) {
    segs.push_back({IconSeg::Move, {f(x), f(y)}});
    cx_ = sx_ = x, cy_ = sy_ = y;
  }
  void line(double x, double y) {
    segs.push_back({IconSeg::Line, {f(x), f(y)}});
    cx_ = x, cy_ = y, drawable = true;
  }
  void cubic(double x1, double y1, double x2, double y2, double x, double y) {
    segs.push_back({IconSeg::Cubic, {f(x1), f(y1), f(x2), f(y2), f(x), f(y)}});
    cx_ = x, cy_ = y, drawable = true;
  }
  // The current point goes back to the subpath's start, so a relative command after it counts from
  // there: "m4 4 h16 z l1 1" ends at 5,5.
  void close() {
    segs.push_back({IconSeg::Close, {}});
    cx_ = sx_, cy_ = sy_;
  }
  double cx() const { return cx_; }
  double cy() const { return cy_; }

  // An elliptical arc from the current point, as cubics of at most a quarter turn each.
  void arc(double rx, double ry, double angle_deg, bool large, bool sweep, double x, double y) {
    const double x0 = cx_, y0 = cy_;
    // An arc to its own start draws nothing. Going on would give a zero half chord and no defined
    // centre.
    if (x0 == x && y0 == y) return;
    // The signs of the radii are dropped, and a zero radius degenerates to a straight line, which
    // also avoids dividing by it below.
    rx = std::fabs(rx), ry = std::fabs(ry);
    if (rx == 0 || ry == 0) return line(x, y);
    const double phi = angle_deg * std::numbers::pi / 180.0;
    const double cp = std::cos(phi), sp = std::sin(phi);
    const double dx = (x0 - x) / 2, dy = (y0 - y) / 2;
    // Half the chord, turned into the ellipse's own axes, where the centre can be found without
    // the rotation.
    const double x1 = cp * dx + sp * dy, y1 = -sp * dx + cp * dy;
    const double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
    // Above 1 the radii are too short to reach both ends, and both grow by the same factor until
    // they just do. From 0,0 to 20,0 with radii 5, x1 is -10 and lambda 100/25 = 4, so the radii
    // double to 10.
    if (lambda > 1) rx *= std::sqrt(lambda), ry *= std::sqrt(lambda);
    const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
    const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
    // After the radii have been enlarged the numerator should be zero, but rounding can leave it
    // slightly negative; the clamp keeps the square root from giving NaN.
    double coef = den > 0 ? std::sqrt(std::max(0.0, num / den)) : 0;
    // Two ellipses of these radii pass through both ends. The sign of the factor chooses between
    // their centres, and the two flags together decide it.
    if (large == sweep) coef = -coef;
    const double cxp = coef * rx * y1 / ry, cyp = -coef * ry * x1 / rx;
    const double ccx = cp * cxp - sp * cyp + (x0 + x) / 2;
    const double ccy = sp * cxp + cp * cyp + (y0 + y) / 2;
    // Signed angle from u to v, from their cross and dot products, between minus and plus pi.
    const auto angle = [](double ux, double uy, double vx, double vy) {
      return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const double ux = (x1 - cxp) / rx, uy = (y1 - cyp) / ry;
    const double vx = (-x1 - cxp) / rx, vy = (-y1 - cyp) / ry;
    const double t1 = angle(1, 0, ux, uy);
    double dt = angle(ux, uy, vx, vy);
    // The angle between the ends is the short way round; a full turn is added or removed when its
    // direction disagrees with the sweep flag. With sweep set, -90 degrees becomes 270.
    if (!sweep && dt > 0) dt -= 2 * std::numbers::pi;
    if (sweep && dt < 0) dt += 2 * std::numbers::pi;
    // Must come before the cast to int below, which is undefined for NaN or infinity.
    if (!std::isfinite(dt) || !std::isfinite(t1)) return line(x, y);
    // The small subtraction keeps a quarter turn that rounding made a hair too long from becoming
    // two pieces; a half turn gives 2. A tiny arc can give 0, hence the max with 1 wherever `n` is
    // used.
    const int n = static_cast<int>(std::ceil(std::fabs(dt) / (std::numbers::pi / 2) - 1e-9));
    const double step = dt / std::max(n, 1);
    // Handle length that makes a cubic follow a unit circle over `step`; about 0.5523 for a
    // quarter turn.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    double t = t1;
    for (int i = 0; i < std::max(n, 1); ++i) {
      const double c1 = std::cos(t), s1 = std::sin(t);
      const double c2 = std::cos(t + step), s2 = std::sin(t + step);
      // Points on the unit circle, then scaled, rotated and moved to the centre.
      const auto map = [&](double px, double py, double& ox, double& oy) {
        ox = ccx + cp * rx * px - sp * ry * py;
        oy = ccy + sp * rx * px + cp * ry * py;
      };
      double ax, ay, bx, by, ex, ey;
      map(c1 - k * s1, s1 + k * c1, ax, ay);
      map(c2 + k * s2, s2 - k * c2, bx, by);
      // The last piece ends on the exact point requested instead of a computed one, so
      // trigonometric error does not shift the current point for what follows.
      if (i + 1 == std::max(n, 1)) {
        ex = x, ey = y;
      } else {
        map(c2, s2, ex, ey);
      }
      cubic(ax, ay, bx, by, ex, ey);
      t += step;
    }
  }

 private:
  static float f(double v) { return static_cast<float>(v); }
  double cx_ = 0, cy_ = 0, sx_ = 0, sy_ = 0;
};

// Segments an icon may have in all: pictograms have tens; the bound keeps a hostile text
// from costing seconds of rasterising.
constexpr size_t kIconMaxSegments = 100000;

// SVG 1.1 path data into absolute segments. As SVG renders a path up to its first error, the
// segments before one are kept. `budget` is what the icon's earlier paths left.
orblib::Result<IconPathBuilder> icon_parse_path(std::string_view d, size_t& budget) {
  IconPathBuilder b;
  size_t pos = 0;
  // The command in force. It stays set after its arguments are read, so further numbers repeat it
  // without a new letter; 0 means none has been seen.
  char cmd = 0;
  // Absolute control point of the latest curve, for the smooth forms. It is meaningful only when
  // `prev` names a curve of the same family.
  double last_ctrl_x = 0, last_ctrl_y = 0;
  char prev = 0;
  const auto skip = [&] {
    while (pos < d.size() &&
           (d[pos] == ' ' || d[pos] == '\t' || d[pos] == '\n' || d[pos] == '\r' || d[pos] == ','))
      ++pos;
  };
  const auto num = [&]() -> std::optional<double> {
    skip();
    return icon_number(d, pos);
  };
  // A flag is exactly one character, not a number, so packed arcs work: in "a8 8 0 1116 0" the
  // flags are 1 and 1 and x is 16.
  const auto flag = [&]() -> std::optional<bool> {
    skip();
    if (pos < d.size() && (d[pos] == '0' || d[pos] == '1')) return d[pos++] == '1';
    return std::nullopt;
  };
  bool started = false;
  while (true) {
    skip();
    if (pos >= d.size()) break;
    const char c = d[pos];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      cmd = c;
      ++pos;
    } else if (cmd == 0 || cmd == 'Z' || cmd == 'z') {
      // A number with no command, or after a close, ends the path. Close takes no arguments, so
      // repeating it here would add segments without moving `pos`.
      break;
    }
    const bool rel = cmd >= 'a';
    const char up = static_cast<char>(rel ? cmd - 32 : cmd);
    // Data that does not begin with a move yields no segments, so the path is then refused as not
    // drawable.
    if (!started && up != 'M') break;
    started = true;
    // Taken once before the command runs, so all points of one relative curve count from the same
    // starting point.
    const double ox = rel ? b.cx() : 0, oy = rel ? b.cy() : 0;
    bool ok = true;
    switch (up) {
      case 'Z':
        b.close();
        break;
      case 'M': {
        // Separate declarators are evaluated left to right, which keeps the numbers in text order.
        // As arguments of one call their order would be unspecified.
        auto x = num(), y = num();
        // This break leaves only the switch; `ok` then ends the loop. Nothing has been added for
        // the incomplete command, while the earlier segments remain.
        if (!(ok = x && y)) break;
        b.move(*x + ox, *y + oy);
        cmd = rel ? 'l' : 'L';  // later pairs are lines
        break;
      }
      case 'L': {
        auto x = num(), y = num();
        if (!(ok = x && y)) break;
        b.line(*x + ox, *y + oy);
        break;
      }
      case 'H': {
        auto x = num();
        if (!(ok = x.has_value())) break;
        b.line(*x + ox, b.cy());
        break;
      }
      case 'V': {
        auto y = num();
        if (!(ok = y.has_value())) break;
        b.line(b.cx(), *y + oy);
        break;
      }
      case 'C': {
        auto x1 = num(), y1 = num(), x2 = num(), y2 = num(), x = num(), y = num();
        if (!(ok = x1 && y1 && x2 && y2 && x && y)) break;
        last_ctrl_x = *x2 + ox, last_ctrl_y = *y2 + oy;
        b.cubic(*x1 + ox, *y1 + oy, last_ctrl_x, last_ctrl_y, *x + ox, *y + oy);
        break;
      }
      case 'S': {
        auto x2 = num(), y2 = num(), x = num(), y = num();
        if (!(ok = x2 && y2 && x && y)) break;
        // The first control point is the previous second one mirrored through the current point,
        // or the current point itself after anything but C or S. After "C4 4 20 4 20 12" the
        // mirror of 20,4 through 20,12 is 20,20.
        double x1 = b.cx(), y1 = b.cy();
        if (prev == 'C' || prev == 'S')
          x1 = 2 * b.cx() - last_ctrl_x, y1 = 2 * b.cy() - last_ctrl_y;
        last_ctrl_x = *x2 + ox, last_ctrl_y = *y2 + oy;
        b.cubic(x1, y1, last_ctrl_x, last_ctrl_y, *x + ox, *y + oy);
        break;
      }
      case 'Q':
      case 'T': {
        // The saved control is the quadratic's own point, not one of the cubic's, so a chain of T
        // commands keeps mirroring correctly. A T with no quadratic before it uses the current
        // point and becomes a straight line.
        double qx = b.cx(), qy = b.cy();
        if (up == 'Q') {
          auto x1 = num(), y1 = num();
          if (!(ok = x1 && y1)) break;
          qx = *x1 + ox, qy = *y1 + oy;
        } else if (prev == 'Q' || prev == 'T') {
          qx = 2 * b.cx() - last_ctrl_x, qy = 2 * b.cy() - last_ctrl_y;
        }
        auto x = num(), y = num();
        if (!(ok = x && y)) break;
        const double x0 = b.cx(), y0 = b.cy(), ex = *x + ox, ey = *y + oy;
        last_ctrl_x = qx, last_ctrl_y = qy;
        // The same curve as a cubic: each control lies two thirds of the way from an end to the
        // quadratic's point. "M4 12 Q12 4 20 12" gives controls 9.333,6.667 and 14.667,6.667.
        b.cubic(x0 + 2.0 / 3 * (qx - x0), y0 + 2.0 / 3 * (qy - y0), ex + 2.0 / 3 * (qx - ex),
                ey + 2.0 / 3 * (qy - ey), ex, ey);
        break;
      }
      case 'A': {
        auto rx = num(), ry = num(), rot = num();
        auto large = flag(), sweep = flag();
        auto x = num(), y = num();
        if (!(ok = rx && ry && rot && large && sweep && x && y)) break;
        b.arc(*rx, *ry, *rot, *large, *sweep, *x + ox, *y + oy);
        break;
      }
      default:
        ok = false;
    }
    if (!ok) break;
    prev = up;
    // Unlike a syntax error, going over the budget fails the whole icon. Checking after each
    // command is enough, because one command adds only a handful of segments.
    if (b.segs.size() > budget) return orblib::make_error("too many path segments");
  }
  // Cannot wrap below zero: the check above passed after the last command that added anything.
  budget -= b.segs.size();
  return b;
}

// ---- drawing ----

struct IconStroke {
  double width;
  cairo_line_cap_t cap;
  cairo_line_join_t join;
};

// An empty optional means the path is to be filled. Each attribute is looked up separately, so a
// path can set its own width and still inherit the outer cap and join.
orblib::Result<std::optional<IconStroke>> icon_stroke_of(const IconStrokeAttrs& path,
                                                         const IconStrokeAttrs& outer, double w) {
  const auto pick = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a ? a : b;
  };
  const auto stroke = pick(path.stroke, outer.stroke);
  const auto width = pick(path.width, outer.width);
  if (!stroke && !width) return std::nullopt;
  IconStroke s{1.0, CAIRO_LINE_CAP_BUTT, CAIRO_LINE_JOIN_MITER};
  if (width) {
    const std::string_view t = icon_trim(*width);
    size_t pos = 0;
    auto n = icon_number(t, pos);
    if (!n) return orblib::make_error("invalid stroke-width \"{}\"", *width);
    s.width = *n;
    // Other text after the number is ignored, so "2px" is 2.
    if (t.substr(pos).find('%') != std::string_view::npos) s.width *= w;
  }
  if (const auto cap = pick(path.cap, outer.cap)) {
    const std::string_view t = icon_trim(*cap);
    // Unrecognised words keep the default instead of failing, unlike an unreadable width.
    s.cap = t == "round" ? CAIRO_LINE_CAP_ROUND : t == "square" ? CAIRO_LINE_CAP_SQUARE : s.cap;
  }
  if (const auto join = pick(path.join, outer.join)) {
    const std::string_view t = icon_trim(*join);
    s.join = t == "bevel" ? CAIRO_LINE_JOIN_BEVEL : t == "round" ? CAIRO_LINE_JOIN_ROUND : s.join;
  }
  return s;
}

}  // namespace

// Needs only well-formed XML and a view box: width, height and paths are not checked here, so a
// success does not mean that parse_attrs will accept the text.
orblib::Result<double> IconSvg::view_box_width(std::span<const uint8_t> svg) {
  if (auto v = orblib::utf8::validate(svg); !v) return orblib::make_error("svg is not UTF-8");
  const IconSvgDoc doc = ORB_TRY(
      read_icon_xml(std::string_view(reinterpret_cast<const char*>(svg.data()), svg.size())));
  return icon_view_box_width(doc.view_box);
}

uint32_t IconSvg::pixel_edge(double scale, float size) {
  const double v = std::round(scale * static_cast<double>(size));
  uint32_t p = 0;
  // The upper bound is tested before the cast, since converting a double outside the target's
  // range is undefined. NaN fails both comparisons and, like a negative product, ends as 8. The
  // result may exceed kMaxEdge, which parse_attrs refuses.
  if (v >= 4294967295.0) {
    p = UINT32_MAX;
  } else if (v > 0) {
    p = static_cast<uint32_t>(v);
  }
  return p == 0 ? 8 : p;
}

uint64_t IconSvg::raster_hash(uint32_t edge, std::span<const uint8_t> svg) {
  orblib::Fnv1a64 h;
  // The bytes are taken by shifts, so the hash does not depend on the machine's byte order.
  const uint8_t le[4] = {static_cast<uint8_t>(edge), static_cast<uint8_t>(edge >> 8),
                         static_cast<uint8_t>(edge >> 16), static_cast<uint8_t>(edge >> 24)};
  h.write(le);
  h.write_u64(svg.size());
  h.write(svg);
  return h.finish();
}

orblib::Result<void> IconSvg::parse_attrs(std::span<const uint8_t> svg, uint32_t edge,
                                          std::vector<uint8_t>& out) {
  if (auto v = orblib::utf8::validate(svg); !v) return orblib::make_error("svg is not UTF-8");
  const std::string_view text(reinterpret_cast<const char*>(svg.data()), svg.size());
  const IconSvgDoc doc = ORB_TRY(read_icon_xml(text));
  // Only the check matters: ORB_TRY returns the error and the value is dropped.
  ORB_TRY(icon_u32_attr(doc.width, "width"));
  ORB_TRY(icon_u32_attr(doc.height, "height"));
  const double w = ORB_TRY(icon_view_box_width(doc.view_box));
  if (doc.paths.empty()) return orblib::make_error("missing field `path`");
  // Bounds the edge before it is cast to int and used to allocate the surface.
  if (edge == 0 || edge > kMaxEdge) return orblib::make_error("icon edge {} out of range", edge);
  // Written as a negation so that NaN is refused too; a zero width would make the scale below
  // infinite.
  if (!(w > 0) || !std::isfinite(w)) return orblib::make_error("viewBox width {} unusable", w);

  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_A8, static_cast<int>(edge), static_cast<int>(edge));
  // Set up before the status check because cairo reports failure through an error surface, not a
  // null, and destroying that is allowed.
  struct SurfaceFreer {
    cairo_surface_t* s;
    ~SurfaceFreer() { cairo_surface_destroy(s); }
  } surface_freer{surface};
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS)
    return orblib::make_error("cannot make a {0}x{0} mask", edge);
  // In a 24-wide box at edge 32 this is 1.333, which puts coordinate 4 at pixel 5.33.
  const double scale = edge / w;
  size_t budget = kIconMaxSegments;
  for (const IconSvgPath& path : doc.paths) {
    if (!path.d) return orblib::make_error("missing field `d`");
    const IconPathBuilder built = ORB_TRY(icon_parse_path(*path.d, budget));
    if (!built.drawable) return orblib::make_error("Failed to build svg path: {}", *path.d);
    const auto stroke = ORB_TRY(icon_stroke_of(path.stroke, doc.stroke, w));
    // Skips this path only: the others still draw and the call can succeed.
    if (stroke && stroke->width < 0) {
      ORB_WARN("negative stroke width isn't allowed");
      continue;
    }
    // Checked before cairo sees the path. Infinities arrive here from overflowing numbers or from
    // values too large for a float.
    bool finite = true;
    for (const IconSeg& s : built.segs)
      for (float v : s.pts) finite &= std::isfinite(v);
    if (!finite) {
      ORB_WARN("path transformation failed");
      continue;
    }
    // A context a path: an error state (a coordinate cairo cannot hold) stays with it.
    cairo_t* cr = cairo_create(surface);
    // Set before the path is built and kept for the stroke, so coordinates and line width are both
    // in view box units. Cairo's default source is opaque black, which on an alpha-only surface
    // leaves just the coverage, and later paths add to earlier ones.
    cairo_scale(cr, scale, scale);
    for (const IconSeg& s : built.segs) {
      switch (s.kind) {
        case IconSeg::Move:
          cairo_move_to(cr, s.pts[0], s.pts[1]);
          break;
        case IconSeg::Line:
          cairo_line_to(cr, s.pts[0], s.pts[1]);
          break;
        case IconSeg::Cubic:
          cairo_curve_to(cr, s.pts[0], s.pts[1], s.pts[2], s.pts[3], s.pts[4], s.pts[5]);
          break;
        case IconSeg::Close:
          cairo_close_path(cr);
          break;
      }
    }
    if (stroke) {
      cairo_set_line_width(cr, stroke->width);
      cairo_set_line_cap(cr, stroke->cap);
      cairo_set_line_join(cr, stroke->join);
      cairo_set_miter_limit(cr, 4.0);  // SVG's default
      cairo_stroke(cr);
    } else {
      cairo_set_fill_rule(cr, path.fill_rule && *path.fill_rule == "evenodd"
                                  ? CAIRO_FILL_RULE_EVEN_ODD
                                  : CAIRO_FILL_RULE_WINDING);
      cairo_fill(cr);
    }
    // Cairo contexts keep their first error and ignore later calls, so one check at the end covers
    // the whole path.
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
      if (stroke) {
        ORB_WARN("path stroking failed");
      } else {
        ORB_WARN("path transformation failed");
      }
    }
    cairo_destroy(cr);
  }
  // Cairo requires a flush before its pixels are read directly.
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // Cairo pads rows to its own alignment, so an edge of 30 has a stride of 32; the rows are copied
  // one by one to leave the padding out.
  const int stride = cairo_image_surface_get_stride(surface);
  // The vector grows only here, after the last return that can fail, so a failure leaves `out` as
  // it was and a success keeps the bytes already in it.
  const size_t at = out.size();
  out.resize(at + size_t{edge} * edge);
  for (uint32_t y = 0; y < edge; ++y)
    std::memcpy(out.data() + at + size_t{y} * edge, data + static_cast<size_t>(y) * stride, edge);
  return {};
}

}  // namespace orbgui::ui

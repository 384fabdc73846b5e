// Our stroker of closed paths: cubic segments are flattened within a tolerance, both sides
// of the polyline are offset by half the line width with miter joins (bevels beyond the
// miter limit), and the result is an indexed triangle mesh with 16-bit indices.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orbgui/ui/ui_geometry/common.h"

namespace orbgui {

// A closed path of line and cubic segments, started by `move_to`.
class ClosedPath {
 public:
  void move_to(Offset p);
  void line_to(Offset p);
  void cubic_to(Offset c1, Offset c2, Offset p);
  // The polyline through the path, cubics flattened within `tolerance`; consecutive
  // points closer than a tiny epsilon are merged, and the closing point is not repeated.
  std::vector<Offset> flatten(float tolerance) const;

 private:
  struct Seg {
    bool cubic;
    Offset c1, c2, p;
  };
  Offset start_;
  std::vector<Seg> segs_;
};

struct StrokeOptions {
  float line_width = 1;
  float tolerance = 0.25f;
  float miter_limit = 4;
};

struct IndexedMesh {
  std::vector<Offset> vertices;
  std::vector<uint16_t> indices;
};

enum class StrokeError : uint8_t {
  NonFinite,        // a coordinate, width or tolerance is not a finite number
  TooManyVertices,  // more than 65,535 vertices
};

// Strokes the closed polyline; butt caps do not arise on a closed path.
std::optional<StrokeError> stroke_closed_path(const ClosedPath& path, const StrokeOptions& opts,
                                              IndexedMesh& out);

}  // namespace orbgui

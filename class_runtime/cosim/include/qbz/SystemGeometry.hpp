// The geometry of a system in a system-structure description: its placement rectangle.
#pragma once

namespace qbz::ssd {

class SystemGeometry {
 public:
  SystemGeometry() = default;
  SystemGeometry(const SystemGeometry& other) = default;
  SystemGeometry& operator=(const SystemGeometry& other) = default;
  ~SystemGeometry() = default;

  double x1 = 0.0;
  double y1 = 0.0;
  double x2 = 0.0;
  double y2 = 0.0;
};

}  // namespace qbz::ssd

// Small statistics shared by the benches that repeat their rows.
#pragma once

#include <algorithm>
#include <vector>

// The median of the values (0 for none): the figure a row of several
// rounds reports.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

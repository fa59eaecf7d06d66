"use strict";

// The p-th percentile of `values` by nearest rank: the smallest value that at least p % of
// them do not exceed (NaN for no values).
function percentile(values, p) {
  if (values.length === 0) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.max(0, Math.ceil((p / 100) * sorted.length) - 1)];
}

module.exports = { percentile };

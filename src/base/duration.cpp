// Duration texts: parsing and the compact printed form.
#include "base/duration.hpp"

#include <cstdint>
#include <limits>

namespace inkfold {

namespace {
// Links one accepted suffix to its length in nanoseconds; `ns` must stay above zero because
// parseDuration divides by it.
struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1000},
    {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},  // U+03BC Greek mu
    {"ms", 1000000},
    {"s", 1000000000},
    {"m", 60ull * 1000000000},
    {"h", 3600ull * 1000000000},
};
}  // namespace

// Takes number and unit pairs off the front of `s` and sums them unsigned, applying the sign last:
// "-1m30s" adds 60000000000 and 30000000000, then negates. Units may repeat or come in any order.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return fail("time: invalid duration " + quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Stands before the loop because there a number without a unit fails; "-0" passes here, "00"
  // does not.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Past this bound another digit could exceed int64. The loop still consumes the digits;
      // `overflow` gets the wrapped value rejected below.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    bool preDigits = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t frac = 0;
    double scale = 1;
    bool postDigits = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits past what `frac` can hold are read but dropped, and `scale` stops with them so
        // the ratio stays right.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
          scale *= 10;
        }
      }
      postDigits = j > 0;
      s.remove_prefix(j);
    }
    if (!preDigits && !postDigits) return invalid();
    if (overflow) return invalid();
    // Unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return fail("time: missing unit in duration " + quote(orig));
    std::string_view unitName = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (unit == nullptr) return fail("time: unknown unit " + quote(unitName) + " in duration " + quote(orig));
    s.remove_prefix(u);
    if (whole > kMax / unit->ns) return invalid();
    uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // For "1.5s", 5 * (1000000000 / 10) adds 500000000. The cast truncates, so "0.5ns" adds 0.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return invalid();
    }
    // Both terms are at most kMax, so the uint64 sum cannot wrap before the test that follows.
    total += v;
    if (total > kMax) return invalid();
  }
  auto signedTotal = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -signedTotal : signedTotal);
}

namespace {
// Writes v/10^prec with the fraction's trailing zeros (and an empty fraction) left out.
std::string fmtFrac(uint64_t v, int prec, uint64_t* rest) {
  // Digits come off the low end and go in at the front; what remains is the whole part: 1050000
  // with `prec` 6 gives ".05" and rest 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  *rest = v;
  return digits;
}
}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the lowest int64 would overflow, so 1 is added before the negation and again after
  // it, unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ull) {
    // Below one second: ns, µs or ms with a fraction.
    int prec;
    std::string unit;
    if (u < 1000) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t rest;
    std::string frac = fmtFrac(u, prec, &rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    std::string frac = fmtFrac(u, 9, &rest);
    out = std::to_string(rest % 60) + frac + "s";
    rest /= 60;
    // Minutes are written even at zero once there are hours: 3600 seconds become "1h0m0s".
    if (rest > 0) {
      out = std::to_string(rest % 60) + "m" + out;
      rest /= 60;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace inkfold

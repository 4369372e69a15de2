/*
 * Finds the known name closest to a misspelled one so that error messages can offer a hint.
 * editDistance counts single-character insertions, deletions and substitutions. closestName first
 * takes a match that differs only in case, and otherwise takes the candidate with the smallest
 * distance below a threshold. suggestionText adds that hint and the full list of known names to a
 * message.
 */
#include "name_suggestion.hpp"

#include <algorithm>
#include <cctype>
#include <numeric>

namespace korvan::pack {

// A single row stands in for the full table: diagonal carries the previous row's value at j-1
// before it is overwritten. "relu" against "reLU" gives 2.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

namespace {

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string closestName(const std::string& name, const std::vector<std::string>& candidates) {
  // A name that differs in case only ("TMK" for "tmk") is meant, however
  // many letters differ.
  for (const auto& candidate : candidates)
    if (equalIgnoringCase(name, candidate)) return candidate;
  std::string best;
  // Only distances strictly below half the name's length plus one count, so a 4-letter name
  // accepts at most 2 edits. On a tie, the first candidate is kept.
  std::size_t bestDistance = name.size() / 2 + 1;
  for (const auto& candidate : candidates) {
    const std::size_t d = editDistance(name, candidate);
    if (d < bestDistance) {
      bestDistance = d;
      best = candidate;
    }
  }
  return best;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

std::string suggestionText(const std::string& name, const std::vector<std::string>& candidates) {
  std::string text;
  const std::string closest = closestName(name, candidates);
  if (!closest.empty()) text += "; did you mean \"" + closest + "\"?";
  // The known names are listed even when no candidate was close enough to suggest.
  if (!candidates.empty()) text += " (known: " + joinNames(candidates) + ")";
  return text;
}

}  // namespace korvan::pack

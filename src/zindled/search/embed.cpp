/*
 * Turns text into a fixed-size vector and compares or stores such vectors. Embed splits the text
 * into words, hashes them and their three-byte pieces into buckets, then normalises. Cosine relies
 * on that normalisation, since it computes just the dot product.
 */
#include "zindled/search/embed.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zindle::zindled::search {

namespace {

std::uint32_t fnv1a(std::string_view s, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

// Words: runs of ASCII letters and digits (folded) or of bytes of other
// UTF-8 characters, which are kept as they are.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    auto u = static_cast<unsigned char>(ch);
    if ((u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u >= 0x80) {
      cur += ch;
    } else if (u >= 'A' && u <= 'Z') {
      cur += static_cast<char>(u - 'A' + 'a');
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is cleared before the next word.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

Vec Embed(std::string_view text) {
  Vec v{};
  for (const std::string& w : words(text)) {
    // The seed differs from that of the trigrams, so the word "cat" and the piece "cat" inside
    // "cats" hash differently. "cat" adds 2 here, then 1 each for " ca", "cat" and "at ".
    v[fnv1a(w, 0x9e3779b9u) % kDims] += 2.0f;
    std::string padded = " " + w + " ";
    for (std::size_t i = 0; i + 3 <= padded.size(); ++i) {
      v[fnv1a(std::string_view(padded).substr(i, 3), 0) % kDims] += 1.0f;
    }
  }
  float norm = 0;
  for (float x : v) norm += x * x;
  // Text without words keeps the zero vector, which scores 0 against everything.
  if (norm > 0) {
    float inv = 1.0f / std::sqrt(norm);
    for (float& x : v) x *= inv;
  }
  return v;
}

float Cosine(const Vec& a, const Vec& b) {
  float sum = 0;
  for (std::size_t i = 0; i < kDims; ++i) sum += a[i] * b[i];
  return sum;
}

std::string Pack(const Vec& v) {
  std::string out(sizeof(float) * kDims, '\0');
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

Vec Unpack(std::string_view bytes) {
  Vec v{};
  if (bytes.size() == sizeof(float) * kDims) std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

}  // namespace zindle::zindled::search

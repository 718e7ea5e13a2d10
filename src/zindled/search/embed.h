// A deterministic local text vector: no language model, only hashed
// character n-grams. Each word (letters and digits, folded to lower case)
// adds its padded trigrams and the whole word into a fixed number of
// buckets; the vector is scaled to length 1, so the cosine of two vectors is
// their dot product and lies between 0 and 1 (all weights are positive).
// Texts that share words and word pieces come out close; nothing here
// understands meaning.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zindle::zindled::search {

inline constexpr std::size_t kDims = 128;
using Vec = std::array<float, kDims>;

Vec Embed(std::string_view text);
float Cosine(const Vec& a, const Vec& b);
// The vector as bytes for storage, and back (a wrong size gives zeros).
std::string Pack(const Vec& v);
Vec Unpack(std::string_view bytes);

}  // namespace zindle::zindled::search

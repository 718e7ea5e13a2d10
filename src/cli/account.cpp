/*
 * Turns the organisation list answer into records, matches them against what the user typed, and
 * prepares text for comparing, sorting and printing. Folding and lower-casing share one walk over
 * the code points, which passes undecodable bytes through. Name matching folds both sides with it.
 */
#include "cli/account.h"

#include <utf8proc.h>

#include "cli/jsontext.h"
#include "cli/record.h"
#include "util/strings.h"

namespace zindle::cli {

std::vector<orgListing> decodeOrgListings(const api::Response& resp) {
  std::vector<orgListing> orgs;
  for (const record& r : listRecords(decodeList(resp))) {
    // Filled by position, so the order here must follow the fields of orgListing.
    orgs.push_back(
        {r.text("org_id"), r.text("name"), r.text("org_type"), r.text("role"), r.flag("active")});
  }
  return orgs;
}

std::vector<orgListing> matchOrgs(const std::vector<orgListing>& orgs, std::string_view org) {
  const std::string folded = foldCase(org);
  std::vector<orgListing> found;
  for (const orgListing& o : orgs) {
    // One test joined by "or", so a listing that matches by name and by id is added a single time.
    if (foldCase(o.Name) == folded || util::StartsWith(o.OrgID, org)) found.push_back(o);
  }
  return found;
}

bool isUUID(std::string_view text) {
  // Checked by hand: the pattern is fixed, and std::regex is slow to build,
  // depends on the locale and recurses on long input.
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    // At indices 8, 13, 18 and 23 the shape has a dash and the text must have one too; the other
    // places take a hex digit.
    if (kShape[i] == '-' ? c != '-' : !hex) return false;
  }
  return true;
}

namespace {

// The text with each code point replaced by what `map` appends for it;
// bytes that are not UTF-8 are kept as they are.
template <class Map>
std::string mapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const util::Rune r = util::DecodeRune(text, i);
    if (r.valid) {
      map(r.cp, out);
    } else {
      out.append(text.substr(i, r.size));
    }
    // Undecodable bytes must report a size of at least 1 as well, or the loop would not advance.
    i += r.size;
  }
  return out;
}

}  // namespace

std::string foldCase(std::string_view text) {
  // The output can have more code points than the input: "ß" appends two, "s" and "s".
  return mapRunes(text, [](char32_t cp, std::string& out) {
    // No full folding is longer than three code points.
    utf8proc_int32_t folded[8];
    int boundclass = 0;
    const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), folded, 8,
                                                       UTF8PROC_CASEFOLD, &boundclass);
    // utf8proc gives a negative number for an error and the needed length when the buffer is too
    // small. The code point is then kept unfolded rather than lost.
    if (n < 1 || n > 8) {
      util::AppendRune(out, cp);
      return;
    }
    for (utf8proc_ssize_t k = 0; k < n; ++k)
      util::AppendRune(out, static_cast<char32_t>(folded[k]));
  });
}

std::string lowerCase(std::string_view text) {
  return mapRunes(text, [](char32_t cp, std::string& out) {
    util::AppendRune(out,
                     static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  });
}

std::string trimUnicodeSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const util::Rune r = util::DecodeRune(text, begin);
    if (!r.valid || !util::IsUnicodeSpace(r.cp)) break;
    begin += r.size;
  }
  std::size_t end = begin;
  // The end moves up after a rune that is not white space, so inner spaces stay: for "a b " it
  // goes to 1, then 3, and the last space is cut. Text of white space alone gives an empty string.
  for (std::size_t i = begin; i < text.size();) {
    const util::Rune r = util::DecodeRune(text, i);
    i += r.size;
    if (!r.valid || !util::IsUnicodeSpace(r.cp)) end = i;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string visible(std::string_view serviceText) {
  return util::VisibleControls(serviceText, util::LineBreaks::kEscape);
}

std::string visibleLines(std::string_view serviceText) {
  return util::VisibleControls(serviceText, util::LineBreaks::kKeep);
}

Error failShown(const api::Response& resp, const std::string& what) {
  // A copy with the status and the cleaned body goes to api::Fail; the caller's response keeps its
  // raw bytes.
  api::Response shown;
  shown.Status = resp.Status;
  shown.Body = visibleLines(resp.Body);
  return api::Fail(shown, what);
}

}  // namespace zindle::cli

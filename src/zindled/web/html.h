// Small HTML helpers for the service's own pages (the sign-in approval page
// and the read-only dashboard): escaping and one page frame.
#pragma once

#include <string>
#include <string_view>

namespace zindle::zindled::web {

// Text made safe inside HTML elements and double-quoted attributes.
std::string Escape(std::string_view text);
// A whole page with the title and the body (already HTML).
std::string Page(std::string_view title, std::string_view body);

}  // namespace zindle::zindled::web

// Opening a sign-in page in the system's browser.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zindle::auth {

// Opens an http(s) URL with the system's URL handler, without waiting for
// it. The URL comes from the identity provider, so anything that is not an
// absolute http(s) URL with a host is refused with "refusing to open %q:
// not an http(s) URL"; the handler gets the URL re-serialised from its
// parsed form as one argument, never through a shell. Throws zindle::Error
// when the handler cannot be started.
void openBrowser(const std::string& url);

// The process starter used by openBrowser; by default
// platform::StartDetached. Tests replace it so no real handler starts. An
// empty function restores the default.
void SetBrowserStarter(std::function<void(const std::vector<std::string>& argv)> start);

namespace detail {
// The system's URL handler started with `url` as one argument: xdg-open on
// POSIX systems (browser_posix.cpp); on Windows rundll32 with
// "url.dll,FileProtocolHandler" (browser_win32.cpp).
std::vector<std::string> HandlerCommand(const std::string& url);
}  // namespace detail

}  // namespace zindle::auth

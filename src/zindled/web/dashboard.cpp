/*
 * Serves the owner's vault as one HTML page, built afresh for each request. A request first passes
 * the Host check, then the link sign-in, then the owner check, and only then does render read the
 * storage. One reading connection covers the whole page, with organisations in the order OrgsOf
 * gives them. The service and the sessions are captured by reference, so both must outlive the
 * server's handlers.
 */
#include "zindled/web/dashboard.h"

#include "util/strings.h"
#include "zindled/api/routes.h"
#include "zindled/store/memories.h"
#include "zindled/web/html.h"
#include "zindled/web/owner_gate.h"

namespace zindle::zindled::web {

namespace {

// The port is cut off before comparing: "localhost:8080" gives "localhost", and "[::1]:8080" keeps
// its brackets and gives "[::1]". A missing header, or a bracket never closed, gives an empty name
// and is refused.
bool loopbackHost(const httplib::Request& req) {
  std::string host = util::ToLower(req.get_header_value("Host"));
  std::string name = !host.empty() && host.front() == '[' ? host.substr(0, host.find(']') + 1)
                                                          : host.substr(0, host.find(':'));
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

std::string render(api::Service& s) {
  double now = store::NowUnix();
  std::string body = "<p>Read-only view of the vault of <b>" + Escape(s.owner().email) +
                     "</b> on this machine (cell <code>" + Escape(s.config().cell) +
                     "</code>). Use <code>zindle</code> to change anything.</p>";
  s.store().Read([&](store::Conn& c) {
    for (const store::Org& org : store::OrgsOf(c, s.owner().id)) {
      store::Viewer v{org.id, s.owner().id, std::nullopt};
      body += "<h2>" + Escape(org.name) + " <span class=\"id\">" + Escape(org.id) + "</span></h2>";
      auto namespaces = store::Namespaces(c, v, now);
      if (namespaces.empty()) {
        body += "<p>No memories yet.</p>";
        continue;
      }
      body +=
          "<h3 "
          "id=\"namespaces\">Namespaces</h3><table><tr><th>Namespace</th><th>Memories</th></tr>";
      for (const auto& n : namespaces) {
        body += "<tr><td>" + Escape(n.ns) + "</td><td>" + std::to_string(n.count) + "</td></tr>";
      }
      body +=
          "</table><h3 id=\"memories\">Latest memories</h3><table><tr><th>When</th>"
          "<th>Namespace</th><th>Content</th><th>ID</th></tr>";
      for (const auto& m : store::ListNewest(c, v, store::Filter{}, 50, 0, now)) {
        std::string content = m.content;
        if (content.size() > 600) {
          // Steps back while the first dropped byte is a continuation byte: if a two-byte
          // character starts at 599, cut moves from 600 to 599 and the whole character goes.
          std::size_t cut = 600;  // never inside a UTF-8 sequence
          while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
          content = content.substr(0, cut) + "…";
        }
        body += "<tr><td>" + Escape(m.createdAt.substr(0, 16)) + "</td><td>" + Escape(m.ns) +
                "</td><td><pre>" + Escape(content) + "</pre></td><td class=\"id\">" + Escape(m.id) +
                "</td></tr>";
      }
      body += "</table>";
    }
  });
  return Page("Zindle (local)", body);
}

}  // namespace

void MountDashboard(server::Server& server, api::Service& s, guard::OwnerSessions& sessions) {
  auto handler = [&s, &sessions](const httplib::Request& req, httplib::Response& res) {
    api::Guard(res, [&] {
      if (!loopbackHost(req)) {
        api::SendJSON(res, 421, {{"detail", "Open the dashboard through localhost or 127.0.0.1."}});
        return;
      }
      // Set before the sign-in branches, so the redirect and the 401 page carry them too. The
      // policy must allow inline styles because Page puts its stylesheet in the document.
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
      res.set_header("Cache-Control", "no-store");
      // Must come before the owner check, since a first visit through the link has no session
      // cookie yet. True means the redirect is already written.
      if (SignInFromLink(sessions, req, res)) return;
      if (!IsOwner(sessions, req)) {
        res.status = 401;
        res.set_content(
            Page("Zindle (local): sign in",
                 "<p id=\"signin\">This dashboard shows the owner's memories. Open it through "
                 "the link <code>zindled</code> printed when it started, or add "
                 "<code>?token=</code> and the secret in the file <code>owner-secret</code> of "
                 "its data folder to this address.</p>"),
            "text/html; charset=utf-8");
        return;
      }
      res.set_content(render(s), "text/html; charset=utf-8");
    });
  };
  server.Get("/", handler);
  server.Get("/memories", handler);
  server.Get("/namespaces", handler);
  // Needs no session and reads no storage.
  server.Get("/health/live", [](const httplib::Request&, httplib::Response& res) {
    api::SendJSON(res, 200, {{"status", "ok"}});
  });
}

}  // namespace zindle::zindled::web

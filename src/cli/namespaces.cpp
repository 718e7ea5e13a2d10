#include <algorithm>
#include <optional>

#include "api/api.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/jsontext.h"
#include "exits/exits.h"
#include "http/http.h"
#include "platform/filewriter.h"
#include "platform/fs.h"
#include "render/render.h"

namespace zindle::cli {

namespace {

using nlohmann::json;

constexpr const char* kExportPath = "/api/v1/memories/export";
constexpr auto kExportTimeout = std::chrono::seconds(300);

std::unique_ptr<Command> newNamespacesSummaryCmd(Globals& g) {
  auto cmd = std::make_unique<Command>("summary <namespace>",
                                       "Print the consolidated summary of one namespace.");
  cmd->args = ExactArgs(1);
  auto asJSON = std::make_shared<bool>(false);
  cmd->BoolFlag(asJSON.get(), "json", 0, "Print the raw response.");
  cmd->run = [&g, asJSON](Command&, const std::vector<std::string>& args) {
    const std::string& ns = args[0];
    config::Credentials creds = api::RequireCreds(g.env);
    const std::string path = "/api/v1/namespaces/" + http::PathEscape(ns) + "/summary";
    const api::Response resp =
        api::Request(creds, "GET", path, std::nullopt, std::chrono::seconds(30));
    if (resp.Status != 200) throw api::Fail(resp, "GET " + path);
    if (wantsJSON(*asJSON)) {
      emitRaw(resp.Body);
      return;
    }
    const json doc = decodeObject(resp);
    const std::string text = firstNonEmpty(
        {api::getString(doc, "summary"), api::getString(doc, "consolidated_summary")});
    if (text.empty()) {
      render::Muted("(" + ns + " has no consolidated summary yet)");
      return;
    }
    render::Echo(shownText(text));
  };
  return cmd;
}

// The error for an output file that cannot be written.
Error cannotWrite(const std::string& path, const std::string& why) {
  return exits::New("cannot write " + path + ": " + why, exits::kFailure);
}

// Feeds the export into the temporary file that replaces the target.
class atomicFileWriter : public platform::Writer {
 public:
  atomicFileWriter(platform::AtomicFile& file, std::string path)
      : file_(file), path_(std::move(path)) {}
  // A failure is thrown rather than reported as false, so the stream's
  // error names the file and the system's reason (a full disk, say).
  bool Write(std::string_view data) override {
    try {
      file_.Write(data);
    } catch (const Error& err) {
      throw cannotWrite(path_, err.message());
    }
    return true;
  }

 private:
  platform::AtomicFile& file_;
  std::string path_;
};

// Streams the export into `typed`, the --out path as the user wrote it,
// and returns the bytes written.
//
// A regular file is replaced only once the whole export has arrived: the
// bytes go to a temporary file in the same folder, renamed over the target
// at the end, so a broken stream leaves the previous export as it was and
// no partial file behind. That needs a folder we may create files in,
// which is checked before the export is requested. A link is followed to
// the file it names (the link stays a link), and a device or pipe (such as
// /dev/stdout) is written in place: renaming a file over it would replace
// the device itself.
std::uint64_t exportToFile(const config::Credentials& creds, const std::string& typed) {
  // Every look at the path goes through the platform layer, which takes the
  // name as UTF-8 on every system (std::filesystem and fopen read a narrow
  // name in the ANSI code page on Windows).
  std::string target = typed;
  // Links followed: /dev/stdout on a pipe is a pipe.
  const platform::PathKind st = platform::StatPath(target);
  if (st.dir) throw cannotWrite(typed, typed + " is a folder");

  if (st.exists && !st.regular) {
    std::optional<platform::FileWriter> out;
    try {
      out.emplace(typed, platform::FileWriter::Open::kTruncate);
    } catch (const Error& err) {
      throw cannotWrite(typed, "open " + typed + ": " + err.message());
    }
    const std::uint64_t written = api::StreamTo(creds, kExportPath, *out, kExportTimeout);
    out->Close();
    return written;
  }

  if (st.exists) {
    // The old export is replaced, never written into; still, a file the
    // user may not write stays refused, as writing it in place would be.
    try {
      platform::FileWriter probe(typed, platform::FileWriter::Open::kExisting);
    } catch (const Error& err) {
      throw cannotWrite(typed, "open " + typed + ": " + err.message());
    }
    target = platform::FinalTarget(target);
  }
  std::string why;
  if (!platform::IsWritableDir(platform::DirName(target), &why)) {
    throw cannotWrite(typed, why);
  }
  platform::AtomicWriteOptions options;
  options.mode = 0666;
  options.applyUmask = true;
  options.keepExistingMode = true;
  std::optional<platform::AtomicFile> file;
  try {
    file.emplace(target, options);
  } catch (const Error& err) {
    throw cannotWrite(typed, err.message());
  }
  atomicFileWriter w(*file, typed);
  const std::uint64_t written = api::StreamTo(creds, kExportPath, w, kExportTimeout);
  file->Commit();
  return written;
}

}  // namespace

std::unique_ptr<Command> newNamespacesCmd(Globals& g) {
  auto cmd =
      std::make_unique<Command>("namespaces", "List your namespaces and how much is in each.");
  cmd->args = NoArgs();
  auto asJSON = std::make_shared<bool>(false);
  cmd->BoolFlag(asJSON.get(), "json", 0, "Print the raw response.");
  cmd->run = [&g, asJSON](Command&, const std::vector<std::string>&) {
    config::Credentials creds = api::RequireCreds(g.env);
    const api::Response resp = api::Get(creds, "/api/v1/namespaces");
    if (resp.Status != 200) throw api::Fail(resp, "GET /api/v1/namespaces");
    if (wantsJSON(*asJSON)) {
      emitRaw(resp.Body);
      return;
    }
    json list = decodeList(resp);
    if (list.empty()) {
      render::Muted("(no namespaces yet — `zindle remember` creates one)");
      return;
    }
    std::vector<json> sorted(list.begin(), list.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const json& a, const json& b) {
      return api::getInt(a, "count") > api::getInt(b, "count");
    });
    std::vector<std::vector<std::string>> rows;
    rows.reserve(sorted.size());
    for (const json& ns : sorted) {
      rows.push_back({api::getString(ns, "namespace"), std::to_string(api::getInt(ns, "count")),
                      std::to_string(api::getInt(ns, "chat_count")),
                      orDefault(oneLine(api::getString(ns, "description"), 80), "-")});
    }
    render::Table("", {"NAMESPACE", "MEMORIES", "CHATS", "DESCRIPTION"},
                  shownCells(std::move(rows)));
  };
  cmd->Add(newNamespacesSummaryCmd(g));
  return cmd;
}

std::unique_ptr<Command> newExportCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "export", "Write every active memory to a JSON array.",
      "Write every active memory to a JSON array, on stdout or with -o to a file.\n"
      "Every namespace is included, synthetic loadtest:/bench: ones too, so the\n"
      "count can exceed the total `zindle ls` reports.");
  cmd->args = NoArgs();
  auto out = std::make_shared<std::string>();
  cmd->StringFlag(out.get(), "out", 'o', "Write to this file instead of stdout.");
  cmd->run = [&g, out](Command&, const std::vector<std::string>&) {
    const config::Credentials creds = api::RequireCreds(g.env);
    if (out->empty()) {
      // The array goes out as the service sends it, in JSON mode too.
      api::StreamTo(creds, kExportPath, render::Stdout(), kExportTimeout);
      return;
    }
    const std::uint64_t written = exportToFile(creds, *out);
    render::Success("Wrote " + std::to_string(written) + " bytes to " + *out);
    render::Muted(
        "  All namespaces included (even synthetic loadtest:/bench:) — may exceed the `ls` "
        "total.");
  };
  return cmd;
}

}  // namespace zindle::cli

// `zindle export` into what only POSIX systems have: a named pipe, and a
// file-size limit standing for a full disk. Built only natively.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_testing.h"
#include "cli/export_testing.h"
#include "cli/root.h"
#include "platform/stream.h"
#include "render/render.h"

namespace zindle::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(ExportTest, WritesIntoAPipeInPlace) {
  const std::string fifo = dir_.file("pipe");
  const std::string link = dir_.file("stdout");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A link to a pipe, as /dev/stdout is when the output is piped.
  fs::create_symlink("pipe", link);
  const std::string body = ExportBody(100000);
  Serves(200, body);
  for (const std::string& path : {fifo, link}) {
    SCOPED_TRACE(path);
    std::string received;
    std::thread reader([&] {
      std::ifstream in(fifo, std::ios::binary);
      received.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });

    const RunResult r = Run({"export", "-o", path});
    reader.join();

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote 100000 bytes to " + path + "\n" + kNote);
    EXPECT_TRUE(received == body);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(DirEntries(dir_.path()), (std::vector<std::string>{"pipe", "stdout"}));
}

TEST_F(ExportTest, AFullDiskIsALocalFailureAndNotAnUnreachableService) {
  Serves(200, ExportBody(200000));
  const std::string path = dir_.file("out.json");
  const std::string redirected = dir_.file("redirected.json");
  // The export of a day before, which a failed export must not touch.
  WriteFile(path, "[\"previous export\"]");
  ScopedFileSizeLimit full(50000);

  const RunResult r = Run({"export", "-o", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: cannot write " + path + ": write ", 0), 0u) << r.err;
  EXPECT_TRUE(r.err.ends_with(": File too large. The output is incomplete.\n")) << r.err;
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"out.json"});
  EXPECT_EQ(ReadFile(path), "[\"previous export\"]");

  // `zindle export > redirected.json`: standard output is the file.
  const int fd = open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  platform::FdWriter out(fd);
  platform::StringWriter err;
  render::Reset();
  render::SetStreams(&out, &err);
  const int status = cli::Execute({"export"});
  render::Reset();
  close(fd);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(), "Error: write the output: File too large. The output is incomplete.\n");
  EXPECT_EQ(fs::file_size(redirected), 50000u);
}

}  // namespace
}  // namespace zindle::testing

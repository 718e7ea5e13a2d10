#!/usr/bin/env python3
"""Prints the Homebrew formula of zindle for the release repository's tap.

Usage: formula.py VERSION DIST

The archives' URLs are the release's download URLs and their SHA-256 come
from DIST/SHA256SUMS; a system with no archive in DIST gets no block. brew
unpacks an archive's one top folder itself.
"""
import os
import sys

REPOSITORY = "https://github.com/TarnwickLabs/homebrew-vyr"

# (archive suffix, the formula's system block, its processor block)
SYSTEMS = [
    ("linux-amd64.tar.gz", "on_linux", "on_intel"),
    ("linux-arm64.tar.gz", "on_linux", "on_arm"),
    ("darwin-amd64.tar.gz", "on_macos", "on_intel"),
    ("darwin-arm64.tar.gz", "on_macos", "on_arm"),
]


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: formula.py VERSION DIST")
    version, dist = sys.argv[1:]
    sums = {}
    with open(os.path.join(dist, "SHA256SUMS"), encoding="utf-8") as f:
        for line in f:
            digest, name = line.split()
            sums[name] = digest
    blocks = {}
    for suffix, system, cpu in SYSTEMS:
        name = f"zindle-{version}-{suffix}"
        if name in sums:
            url = f"{REPOSITORY}/releases/download/cli-v{version}/{name}"
            blocks.setdefault(system, []).append(
                f"    {cpu} do\n      url \"{url}\"\n      sha256 \"{sums[name]}\"\n    end\n")
    if not blocks:
        sys.exit("formula.py: no archive for Homebrew in " + dist)
    body = "".join(f"  {system} do\n{''.join(b)}  end\n\n" for system, b in blocks.items())
    only = ""
    if list(blocks) == ["on_linux"]:
        only = "  depends_on :linux\n\n"
    sys.stdout.write(f'''class Zindle < Formula
  desc "Multi-tenant memory for AI agents: command-line client and MCP bridge"
  homepage "{REPOSITORY}"
  version "{version}"

{only}{body}  def install
    bin.install "zindle"
    bash_completion.install "completions/zindle.bash" => "zindle"
    zsh_completion.install "completions/_zindle"
    fish_completion.install "completions/zindle.fish"
  end

  test do
    assert_equal "zindle, version #{{version}}\\n", shell_output("#{{bin}}/zindle --version")
  end
end
''')


if __name__ == "__main__":
    main()

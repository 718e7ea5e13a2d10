#!/usr/bin/env python3
"""Prints the release record of one release, as GitHub's API lists it.

Usage: release_record.py VERSION DIST

The record is one element of the array that the release list endpoint
returns: the tag "cli-v" + VERSION, not a draft, not a pre-release, and
one asset per line of DIST/SHA256SUMS (its name, size, digest and
download URL on the release repository's web host). `zindle upgrade` and
`doctor` read the tag, the two flags and the asset names; serve
"[" + this record + "]" to stand in for the release list.
"""
import json
import os
import sys

REPOSITORY = "https://github.com/TarnwickLabs/homebrew-vyr"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: release_record.py VERSION DIST")
    version, dist = sys.argv[1:]
    tag = "cli-v" + version
    assets = []
    with open(os.path.join(dist, "SHA256SUMS"), encoding="utf-8") as sums:
        for line in sums:
            digest, name = line.split()
            assets.append({
                "name": name,
                "size": os.path.getsize(os.path.join(dist, name)),
                "digest": "sha256:" + digest,
                "browser_download_url": f"{REPOSITORY}/releases/download/{tag}/{name}",
            })
    record = {
        "tag_name": tag,
        "name": "zindle " + version,
        "draft": False,
        "prerelease": False,
        "html_url": f"{REPOSITORY}/releases/tag/{tag}",
        "assets": assets,
    }
    json.dump(record, sys.stdout, indent=2)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Checks that every include in src/ and proto/ follows the floors of src/README.md.

usage: include_order.py [REPOSITORY]   (default: the repository holding this script)

The floors table of src/README.md is the one statement of the order: a file
may include the files of its own folder and of the folders on lower floors; a
row whose third cell says "only" reaches just the folders named there. Folders
that share a floor never include each other. Every folder with C++ sources
must have a row or lie inside a folder that has one (other than src/ itself),
so that a new folder cannot slip past the check. Prints each include against
the order and exits 1 when there is one.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".cc", ".cu", ".cuh")
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')
ROW = re.compile(r"^\|\s*(\d+)\s*\|([^|]*)\|([^|]*)\|\s*$")
NAME = re.compile(r"`([^`]+/)`")


class Floors:
    """The table: folders (paths relative to the repository) to floor and reach."""

    def __init__(self, repo, readme_text):
        self.floor = {}  # folder -> floor number
        self.only = {}  # folder -> the folders it alone may include
        for line in readme_text.splitlines():
            row = ROW.match(line)
            if not row:
                continue
            number = int(row.group(1))
            folders = [self._folder(repo, n) for n in NAME.findall(row.group(2))]
            reach = None
            if re.search(r"\bonly\b", row.group(3)):
                reach = {self._folder(repo, n) for n in NAME.findall(row.group(3))}
            for folder in folders:
                if folder in self.floor:
                    raise ValueError(f"{folder}/ has two rows")
                self.floor[folder] = number
                if reach is not None:
                    self.only[folder] = reach
        if "src" not in self.floor:
            raise ValueError("no floors table with a row for `src/` itself")

    @staticmethod
    def _folder(repo, name):
        # `src/` is the top level of src/; a name that is not a folder of
        # src/ but one of the repository (proto/) is that folder.
        name = name.rstrip("/")
        if name == "src":
            return "src"
        if not os.path.isdir(os.path.join(repo, "src", name)) and os.path.isdir(
                os.path.join(repo, name)):
            return name
        return "src/" + name

    def owner(self, directory):
        """The listed folder a directory belongs to: itself or its nearest listed parent."""
        while directory not in self.floor:
            if "/" not in directory:
                return None
            directory = directory.rsplit("/", 1)[0]
        return directory


def resolve(repo, including_dir, name):
    """The repository path of a quoted include, as the build finds it; None for a
    generated or outside file. Quoted includes are looked up beside the
    including file, then in src/ and proto/ (the include directories)."""
    for base in (including_dir, "src", "proto"):
        path = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(repo, path)):
            return path
    return None


def check(repo):
    """The list of problems (text lines) of the repository at `repo`."""
    with open(os.path.join(repo, "src", "README.md"), encoding="utf-8") as f:
        floors = Floors(repo, f.read())
    problems = []
    for top in ("src", "proto"):
        for root, dirs, files in os.walk(os.path.join(repo, top)):
            dirs.sort()
            directory = os.path.relpath(root, repo).replace(os.sep, "/")
            sources = sorted(n for n in files if n.endswith(SOURCE_SUFFIXES))
            if not sources:
                continue
            source_folder = floors.owner(directory)
            if source_folder is None or (source_folder == "src" and directory != "src"):
                problems.append(f"{directory}/: a folder with sources and no row in the "
                                "floors table of src/README.md")
                continue
            for name in sources:
                path = f"{directory}/{name}"
                with open(os.path.join(repo, path), encoding="utf-8", errors="replace") as f:
                    lines = f.readlines()
                for number, line in enumerate(lines, 1):
                    include = INCLUDE.match(line)
                    if not include:
                        continue
                    target = resolve(repo, directory, include.group(1))
                    if target is None:
                        continue
                    target_folder = floors.owner(target.rsplit("/", 1)[0])
                    if target_folder == source_folder:
                        continue
                    if target_folder is None:
                        problems.append(f"{path}:{number}: includes {include.group(1)}: "
                                        "a folder with no row in the floors table")
                        continue
                    source_floor = floors.floor[source_folder]
                    target_floor = floors.floor[target_folder]
                    problem = None
                    if target_floor >= source_floor:
                        problem = (f"{target_folder}/ (floor {target_floor}) from "
                                   f"{source_folder}/ (floor {source_floor})")
                    elif (source_folder in floors.only
                          and target_folder not in floors.only[source_folder]):
                        problem = f"{source_folder}/ includes only " + ", ".join(
                            f"{f}/" for f in sorted(floors.only[source_folder]))
                    if problem:
                        problems.append(f"{path}:{number}: includes {include.group(1)}: {problem}")
    return problems


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "..")
    try:
        problems = check(os.path.abspath(repo))
    except (OSError, ValueError) as error:
        print(f"FAIL {error}")
        return 1
    for problem in problems:
        print(problem)
    if problems:
        print(f"FAIL {len(problems)} include(s) against the floors of src/README.md")
        return 1
    print("OK every include follows the floors of src/README.md")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The checked-in magic factors are exactly what tools/magicgen.cc prints."""

import os
import subprocess
import sys

BUILD = os.environ.get("ZQ4_BUILD_DIR", "build")
SOURCE = os.environ.get("ZQ4_SOURCE_DIR", ".")


def main():
    generated = subprocess.run([os.path.join(BUILD, "magicgen")], capture_output=True, text=True,
                               timeout=120, check=True).stdout
    with open(os.path.join(SOURCE, "src/chess/magics.h")) as f:
        checked_in = f.read()
    ok = generated == checked_in
    if not ok:
        print("FAIL src/chess/magics.h differs from build/magicgen output")
    print("%d passed, %d failed" % (int(ok), int(not ok)))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

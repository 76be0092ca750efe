#!/usr/bin/python3
"""Wall time of quarn-check on the example site and on a site of 10,000 sections.

    check_bench.py --build DIR [--sections N] [--runs N]

The large site has 1,000 page directories (ten to a parent, three levels
deep), each with a header and sections of 1 to 3 KB with front matter and
dates and three links each, the template and a sidebar module. Prints the median of the runs for
each site; the check must exit 0 on both.
"""

import argparse
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parent.parent
TEMPLATE = "<!doctype html><title>${title}</title><header>${header}</header><main>${content}</main>" \
           "<aside>${sidebar}</aside>${footer}\n"


def write_site(root, sections, seed=1):
    rng = random.Random(seed)
    words = "field notes river stone window morning paper garden bicycle lantern harbour".split()
    (root / "assets/templates").mkdir(parents=True)
    (root / "assets/templates/page.html").write_text(TEMPLATE)
    (root / "assets/sidebar").mkdir(parents=True)
    (root / "assets/sidebar/links.md").write_text('---toml\ntitle = "links"\n---\n[home](/)\n')
    per_page = 10
    pages = max(1, sections // per_page)
    for page in range(pages):
        parts = [f"p{page // 100}", f"q{page // 10 % 10}", f"r{page % 10}"]
        directory = root.joinpath(*parts)
        directory.mkdir(parents=True, exist_ok=True)
        (directory / "header.md").write_text(f'---toml\ntitle = "Page {page}"\n---\nAbout page {page}.\n')
        for section in range(per_page):
            body = " ".join(rng.choice(words) for _ in range(rng.randint(150, 450)))
            (directory / f"s{section}.md").write_text(
                f'---toml\ntitle = "Section {section}"\ndate_created = "2024-{rng.randint(1, 12)}-{rng.randint(1, 28)}"\n'
                f'index = {section}\n---\n\n{body}\n\nSee [the top](/), [this page]({parts[-1]}) and '
                f'[its feed]({parts[-1]}/feed).\n')


def timed(command, runs):
    times = []
    for _ in range(runs):
        start = time.monotonic()
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        times.append(time.monotonic() - start)
        if result.returncode != 0:
            sys.exit(f"{' '.join(map(str, command))}: status {result.returncode}\n{result.stdout[-2000:]}")
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", type=pathlib.Path, default=REPO / "build/bench")
    parser.add_argument("--sections", type=int, default=10000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    checker = args.build / "quarn-check"
    if not checker.exists():
        sys.exit(f"no {checker}: build it first")
    with tempfile.TemporaryDirectory(prefix="quarn-check-bench-") as scratch:
        site = pathlib.Path(scratch) / "site"
        write_site(site, args.sections)
        example = timed([checker, REPO / "examples/site"], args.runs)
        large = timed([checker, site], args.runs)
    print("| site | quarn-check, median of %d runs |" % args.runs)
    print("|---|---|")
    print(f"| examples/site | {example * 1000:.0f} ms |")
    print(f"| {args.sections:,} sections | {large * 1000:.0f} ms |")


if __name__ == "__main__":
    main()
